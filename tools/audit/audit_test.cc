// The audit on the shipped plug-in, which passes, and on damaged copies of a small library.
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

// A damaged file is refused as unreadable, or audited without a read outside it (which the
// sanitizer build would catch); the fixture is a small library, not a plug-in, so its damaged
// copies are refused either way.
TEST(PluginAudit, DamagedFilesAreRefusedWithoutReadingOutsideThem) {
  const std::vector<char> original = read_file(PELMO_AUDIT_FIXTURE);
  ASSERT_GT(original.size(), 1024u);
  const auto section_table = get<std::uint64_t>(original, 40);
  const auto section_count = get<std::uint16_t>(original, 60);
  enum class Expect { kUnreadable, kOutsideTheFile, kAnything };
  struct Damage {
    std::string name;
    std::function<void(std::vector<char>&)> apply;
    Expect expect;
  };
  std::vector<Damage> damage = {
      {"empty", [](auto& b) { b.clear(); }, Expect::kUnreadable},
      {"header_only", [](auto& b) { b.resize(64); }, Expect::kUnreadable},
      {"no_magic", [](auto& b) { b[1] = 'X'; }, Expect::kUnreadable},
      {"32_bit", [](auto& b) { b[4] = 1; }, Expect::kUnreadable},
      {"table_past_end", [](auto& b) { put<std::uint64_t>(b, 40, b.size()); }, Expect::kUnreadable},
      {"huge_count", [](auto& b) { put<std::uint16_t>(b, 60, 0xffff); }, Expect::kUnreadable},
      {"bad_names", [](auto& b) { put<std::uint16_t>(b, 62, 0xfff0); }, Expect::kUnreadable},
      {"half", [](auto& b) { b.resize(b.size() / 2); }, Expect::kAnything},
  };
  // Each section header's offset and size made to reach past the file (a NOBITS section has no
  // bytes in the file to reach), its link made to name no section, its type made NOBITS.
  for (std::uint16_t i = 1; i < section_count; ++i) {
    const std::size_t header = section_table + std::size_t{64} * i;
    const bool nobits = get<std::uint32_t>(original, header + 4) == 8;
    const Expect outside = nobits ? Expect::kAnything : Expect::kOutsideTheFile;
    const std::string n = std::to_string(i);
    damage.push_back({"offset_" + n,
                      [=](auto& b) { put<std::uint64_t>(b, header + 24, ~std::uint64_t{0} - 8); },
                      outside});
    damage.push_back({"size_" + n, [=](auto& b) { put<std::uint64_t>(b, header + 32, b.size()); },
                      outside});
    damage.push_back({"link_" + n, [=](auto& b) { put<std::uint32_t>(b, header + 40, 0xffffu); },
                      Expect::kAnything});
    damage.push_back({"nobits_" + n, [=](auto& b) { put<std::uint32_t>(b, header + 4, 8u); },
                      Expect::kAnything});
  }
  for (const Damage& d : damage) {
    std::vector<char> bytes = original;
    d.apply(bytes);
    const std::string path = write_file(d.name, bytes);
    const auto violations = pelmo::audit::audit_plugin(path);
    std::filesystem::remove(path);
    ASSERT_FALSE(violations.empty()) << d.name;
    if (d.expect == Expect::kAnything) continue;
    ASSERT_EQ(violations.size(), 1u) << d.name << ": " << violations.front();
    EXPECT_TRUE(violations.front().starts_with(path + ": ")) << d.name << ": " << violations.front();
    if (d.expect == Expect::kOutsideTheFile) {
      EXPECT_NE(violations.front().find("outside the file"), std::string::npos)
          << d.name << ": " << violations.front();
    }
  }
}

}  // namespace
