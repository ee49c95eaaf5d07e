// A simulator module carried inside a PTX text: what the simulated NVRTC hands out for a program
// it compiled (the PTX a solver gets and loads with cuModuleLoadData), and what the simulated
// driver loads from it. The module's bytes follow the PTX as comment lines of base64 between two
// marker lines, so the text stays PTX to anything that reads it as such.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo_simdev {

inline constexpr std::string_view kEmbeddedModuleBegin = "// pelmo-simdev-module-begin\n";
inline constexpr std::string_view kEmbeddedModuleEnd = "// pelmo-simdev-module-end\n";

inline std::string embed_module(std::string_view module) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(kEmbeddedModuleBegin);
  std::string line;
  for (std::size_t at = 0; at < module.size(); at += 3) {
    std::uint32_t group = 0;
    const std::size_t n = module.size() - at < 3 ? module.size() - at : 3;
    for (std::size_t i = 0; i < 3; ++i) {
      group = (group << 8) | (i < n ? static_cast<unsigned char>(module[at + i]) : 0u);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      line += i <= n ? kDigits[(group >> (18 - 6 * i)) & 63] : '=';
    }
    if (line.size() >= 96) {
      text += "// " + line + "\n";
      line.clear();
    }
  }
  if (!line.empty()) text += "// " + line + "\n";
  text += kEmbeddedModuleEnd;
  return text;
}

// The module a PTX text carries; none when it carries none or the block is damaged.
inline std::optional<std::string> embedded_module(std::string_view text) {
  const std::size_t begin = text.find(kEmbeddedModuleBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t first = begin + kEmbeddedModuleBegin.size();
  const std::size_t end = text.find(kEmbeddedModuleEnd, first);
  if (end == std::string_view::npos) return std::nullopt;
  std::string module;
  std::uint32_t group = 0;
  int bits = 0;
  std::string_view body = text.substr(first, end - first);
  while (!body.empty()) {
    const std::size_t newline = body.find('\n');
    std::string_view line = body.substr(0, newline);
    body = newline == std::string_view::npos ? std::string_view() : body.substr(newline + 1);
    if (!line.starts_with("// ")) return std::nullopt;
    for (char c : line.substr(3)) {
      int v;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
      else if (c >= '0' && c <= '9') v = c - '0' + 52;
      else if (c == '+') v = 62;
      else if (c == '/') v = 63;
      else if (c == '=') continue;
      else return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        module += static_cast<char>((group >> bits) & 0xFF);
      }
    }
  }
  return module;
}

}  // namespace pelmo_simdev
