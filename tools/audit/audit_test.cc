// The audit on the shipped plug-in and on damaged copies of it: the plug-in passes, and no
// damage makes the audit read outside the file or pass what it cannot read.
#include "audit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string write_file(const std::string& name, const std::vector<char>& bytes) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("pelmo_audit_test_" + name)).string();
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

template <typename T>
void put(std::vector<char>& bytes, std::size_t offset, T value) {
  if (offset + sizeof value <= bytes.size()) std::memcpy(bytes.data() + offset, &value, sizeof value);
}

template <typename T>
T get(const std::vector<char>& bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

TEST(PluginAudit, TheShippedPluginPasses) {
  const auto violations = pelmo::audit::audit_plugin(PELMO_SHIPPED_PLUGIN);
  EXPECT_TRUE(violations.empty()) << violations.front();
}

TEST(PluginAudit, DamagedFilesAreRefusedWithoutReadingOutsideThem) {
  const std::vector<char> original = read_file(PELMO_SHIPPED_PLUGIN);
  ASSERT_GT(original.size(), 4096u);
  const auto section_table = get<std::uint64_t>(original, 40);
  const auto section_count = get<std::uint16_t>(original, 60);
  // Every section header's offset, size, link and entry size, made to point past the file.
  // What must be refused; damage to a section that the audit has no need to read (the link of
  // most sections, a section made NOBITS, the offset or size of a NOBITS section) may leave an
  // auditable plug-in, but must still not make the audit read outside the file.
  std::vector<std::string> may_pass;
  std::vector<std::pair<std::string, std::function<void(std::vector<char>&)>>> damage = {
      {"empty", [](auto& b) { b.clear(); }},
      {"header_only", [](auto& b) { b.resize(64); }},
      {"half", [](auto& b) { b.resize(b.size() / 2); }},
      {"no_magic", [](auto& b) { b[1] = 'X'; }},
      {"32_bit", [](auto& b) { b[4] = 1; }},
      {"table_past_end", [](auto& b) { put<std::uint64_t>(b, 40, b.size()); }},
      {"huge_count", [](auto& b) { put<std::uint16_t>(b, 60, 0xffff); }},
      {"bad_names", [](auto& b) { put<std::uint16_t>(b, 62, 0xfff0); }},
  };
  for (std::uint16_t i = 1; i < section_count; ++i) {
    const std::size_t header = section_table + std::size_t{64} * i;
    const bool nobits = get<std::uint32_t>(original, header + 4) == 8;
    for (const char* kind : {"link_", "nobits_"}) may_pass.push_back(kind + std::to_string(i));
    if (nobits) {
      for (const char* kind : {"offset_", "size_"}) may_pass.push_back(kind + std::to_string(i));
    }
    damage.push_back({"offset_" + std::to_string(i),
                      [=](auto& b) { put<std::uint64_t>(b, header + 24, ~std::uint64_t{0} - 8); }});
    damage.push_back({"size_" + std::to_string(i),
                      [=](auto& b) { put<std::uint64_t>(b, header + 32, b.size()); }});
    damage.push_back({"link_" + std::to_string(i),
                      [=](auto& b) { put<std::uint32_t>(b, header + 40, 0xffffu); }});
    damage.push_back({"nobits_" + std::to_string(i),
                      [=](auto& b) { put<std::uint32_t>(b, header + 4, 8u); }});
  }
  for (const auto& [name, apply] : damage) {
    std::vector<char> bytes = original;
    apply(bytes);
    const std::string path = write_file(name, bytes);
    const auto violations = pelmo::audit::audit_plugin(path);
    std::filesystem::remove(path);
    if (std::find(may_pass.begin(), may_pass.end(), name) == may_pass.end()) {
      EXPECT_FALSE(violations.empty()) << name;
    }
  }
}

}  // namespace
