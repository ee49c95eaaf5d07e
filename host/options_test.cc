/*
 * Drives parse_options with argument lists and checks either the resulting Options or a part of
 * the refusal message. The accepting tests cover defaults, both ways to write a value, repeated
 * options and empty values. The file tests create their inputs under the test temporary directory
 * and remove them afterwards, and the last test walks a table of bad inputs. Matching messages by
 * substring leaves their remaining wording free to change.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

namespace pelmo::host {
namespace {

// The views may point into temporaries: they live until the end of the calling expression, and the
// returned Options holds its own strings and vectors.
std::expected<Options, std::string> parse(std::initializer_list<std::string_view> args) {
  return parse_options(std::vector<std::string_view>(args));
}

// The help texts in declare repeat some of these defaults in words, such as the fuel of
// 1000000000, so a changed default has to be changed there too.
TEST(PelmoRunOptions, DefaultsWhenNothingIsGiven) {
  auto options = parse({});
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->seed, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(options->track, "num_queries=10");
  EXPECT_EQ(options->fuel, 1000000000);
  EXPECT_FALSE(options->hyperparameters.has_value());
  EXPECT_FALSE(options->device_fuel.has_value());
  EXPECT_FALSE(options->memory_limit.has_value());
  EXPECT_FALSE(options->solution || options->solution_indexes);
  EXPECT_FALSE(options->platform.has_value());
  EXPECT_FALSE(options->json || options->digest || options->help_text || options->usage);
}

TEST(PelmoRunOptions, ReadsEveryOptionInBothSpellings) {
  // The second half is in upper case, so seed[31], taken from the last two digits, shows that both
  // cases are read.
  const std::string seed = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  auto options =
      parse({"--plugin", "p.so", "--kernels=k.so", "--seed", seed, "--track", "num_queries=3",
             "--fuel=-5", "--hyperparameters", "{\"a\":1}", "--device-fuel", "18446744073709551615",
             "--memory-limit=0", "--solution-indexes", "4,0,18446744073709551615", "--digest",
             "--platform=nvidia", "--json", "--help-text"});
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->plugin, "p.so");
  EXPECT_EQ(options->kernels, "k.so");
  EXPECT_EQ(options->seed[1], 0x11);
  EXPECT_EQ(options->seed[31], 0xFF);
  EXPECT_EQ(options->track, "num_queries=3");
  // The "--fuel=-5" spelling keeps the minus sign inside the value, where it cannot be taken for
  // the start of an option.
  EXPECT_EQ(options->fuel, -5);
  EXPECT_EQ(options->hyperparameters, "{\"a\":1}");
  // The largest unsigned 64-bit value, which would not survive a detour through a signed type.
  EXPECT_EQ(options->device_fuel, UINT64_MAX);
  // Compares the optional with a number, so this also fails if 0 were turned into an absent value.
  EXPECT_EQ(options->memory_limit, 0u);
  EXPECT_EQ(options->solution_indexes, (std::vector<std::uint64_t>{4, 0, UINT64_MAX}));
  EXPECT_EQ(options->platform, Platform::kNvidia);
  EXPECT_TRUE(options->digest && options->json && options->help_text);

  // One rule for every repeated option: the last one counts (scripts/run passes --platform sim
  // first, so a later --platform overrides it).
  auto overridden = parse({"--platform", "sim", "--platform=nvidia", "--fuel", "1", "--fuel", "2",
                           "--solution", "a", "--solution", "b", "--hyperparameters", "x",
                           "--hyperparameters", "y", "--seed", std::string_view(seed), "--seed",
                           std::string_view(std::string(64, '0'))});
  ASSERT_TRUE(overridden.has_value()) << overridden.error();
  EXPECT_EQ(overridden->platform, Platform::kNvidia);
  EXPECT_EQ(overridden->fuel, 2);
  EXPECT_EQ(overridden->solution, "b");
  EXPECT_EQ(overridden->hyperparameters, "y");
  EXPECT_EQ(overridden->seed, (std::array<std::uint8_t, 32>{}));

  // An empty value after '=' is that value, never the next argument.
  auto empty = parse({"--solution-indexes=", "--json"});
  ASSERT_TRUE(empty.has_value()) << empty.error();
  // An absent list would fail here, since an empty optional is not equal to an empty vector. The
  // check of json below shows that "--json" was not swallowed as the value.
  EXPECT_EQ(empty->solution_indexes, std::vector<std::uint64_t>{});
  EXPECT_TRUE(empty->json);

  // Help and version come back as successful parses with a flag set, not as refusals.
  for (std::string_view flag : {"-h", "--help"}) EXPECT_TRUE(parse({flag})->usage) << flag;
  EXPECT_TRUE(parse({"--version"})->version);
}

TEST(PelmoRunOptions, HyperparametersFileIsReadWhole) {
  const std::string path = testing::TempDir() + "pelmo_run_options_hyperparameters";
  {
    // The inner block closes the stream, so the bytes are on disk before parse reads them. Binary
    // mode and the stray blanks and line endings show that nothing is trimmed or translated.
    std::ofstream out(path, std::ios::binary);
    out << " {\"k\":\n[1]}\r\n";
  }
  auto options = parse({"--hyperparameters-file", path});
  // Removed before the assertions, so a failing one leaves no file behind; the content is already
  // in options by then.
  std::remove(path.c_str());
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->hyperparameters, " {\"k\":\n[1]}\r\n");
}

TEST(PelmoRunOptions, HyperparametersFileBadPathsAreRefusedOrReadAsTheyAre) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::string dir = testing::TempDir() + "pelmo_run_options_paths_" + std::to_string(getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string empty = dir + "/empty", unreadable = dir + "/unreadable";
  std::ofstream(empty).close();
  std::ofstream(unreadable) << "{}";
  ::chmod(unreadable.c_str(), 0);
  const std::string large = dir + "/large";  // sparse: one byte over the limit
  // The comma operator creates and closes the file first, because resize_file needs an existing
  // one. The size is 16777217 bytes, one past the limit, and the extra byte is noticed only after
  // the full 16 MiB have been read.
  std::filesystem::resize_file((std::ofstream(large).close(), large), (std::size_t{16} << 20) + 1);
  // A user with root's rights can read a file of mode 0, so the "Permission denied" case cannot
  // occur then and is skipped in the loop.
  const bool can_read_anything = ::access(unreadable.c_str(), R_OK) == 0;  // root
  // The two devices differ in kind: /dev/null would end at once and /dev/zero would not end, yet
  // both are refused for not being regular files.
  const struct {
    std::string path;
    std::optional<std::string_view> refusal;  // none: read, as the empty text
  } kCases[] = {
      {dir, "is a directory"},
      {dir + "/missing", "No such file or directory"},
      {unreadable, "Permission denied"},
      {empty, std::nullopt},
      {"/dev/null", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {large, "larger than the limit of 16777216 bytes"},
  };
  for (const auto& c : kCases) {
    if (c.path == unreadable && can_read_anything) continue;
    auto options = parse({"--hyperparameters-file", c.path});
    if (!c.refusal) {
      ASSERT_TRUE(options.has_value()) << c.path << ": " << options.error();
      // The field must hold an empty text; an absent one would not compare equal.
      EXPECT_EQ(options->hyperparameters, "") << c.path;
      continue;
    }
    ASSERT_FALSE(options.has_value()) << c.path;
    EXPECT_NE(options.error().find("--hyperparameters-file: '" + c.path + "'"), std::string::npos)
        << options.error();
    EXPECT_NE(options.error().find(*c.refusal), std::string::npos) << options.error();
  }
  // Deleting needs write permission on the directory, not on the file, so the file of mode 0 goes
  // too.
  std::filesystem::remove_all(dir);
}

TEST(PelmoRunOptions, RefusesBadInputWithAMessageNamingTheOption) {
  // The cases fail at different stages: "--fuel" without a value inside CLI11, "--frobnicate" and
  // "stray" as leftovers, the others in convert. 9223372036854775808 is one more than a signed
  // 64-bit integer can hold.
  const struct {
    std::vector<std::string_view> args;
    std::string_view names;
  } kCases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"--frobnicate", "x"}, "unknown option '--frobnicate'"},
      {{"--fuel"}, "--fuel"},
      {{"--fuel", "12x"}, "--fuel: not a signed 64-bit decimal integer"},
      {{"--fuel", "9223372036854775808"}, "--fuel"},
      {{"--device-fuel", "-1"}, "--device-fuel: not an unsigned 64-bit decimal integer"},
      {{"--memory-limit", ""}, "--memory-limit"},
      {{"--sim-device-memory", "16G"}, "--sim-device-memory"},
      {{"--sim-threads", "four"}, "--sim-threads"},
      {{"--seed", "00"}, "--seed: expected 64 hex digits"},
      {{"--seed",
        std::string_view("zz00000000000000000000000000000000000000000000000000000000000000")},
       "--seed: not a hex digit pair at position 0"},
      {{"--solution-indexes", "1,,2"}, "--solution-indexes"},
      {{"--solution-indexes", "1,-2"}, "--solution-indexes"},
      {{"--solution", "x", "--solution-indexes", "1"}, "only one of --solution"},
      {{"--hyperparameters", "{}", "--hyperparameters-file", "f"}, "only one of --hyperparameters"},
      {{"--platform", "cpu"}, "--platform"},
  };
  for (const auto& c : kCases) {
    // Calls parse_options directly because the table already stores vectors.
    auto options = parse_options(c.args);
    ASSERT_FALSE(options.has_value()) << c.args[0];
    EXPECT_NE(options.error().find(c.names), std::string::npos) << options.error();
  }
}

}  // namespace
}  // namespace pelmo::host
