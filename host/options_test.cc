#include "options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace pelmo::host {
namespace {

std::expected<Options, std::string> parse(std::initializer_list<std::string_view> args) {
  return parse_options(std::vector<std::string_view>(args));
}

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
  EXPECT_EQ(options->fuel, -5);
  EXPECT_EQ(options->hyperparameters, "{\"a\":1}");
  EXPECT_EQ(options->device_fuel, UINT64_MAX);
  EXPECT_EQ(options->memory_limit, 0u);
  EXPECT_EQ(options->solution_indexes, (std::vector<std::uint64_t>{4, 0, UINT64_MAX}));
  EXPECT_EQ(options->platform, Platform::kNvidia);
  EXPECT_TRUE(options->digest && options->json && options->help_text);

  // A later --platform overrides an earlier one (scripts/run passes --platform sim first).
  auto overridden = parse({"--platform", "sim", "--platform=nvidia"});
  ASSERT_TRUE(overridden.has_value()) << overridden.error();
  EXPECT_EQ(overridden->platform, Platform::kNvidia);
}

TEST(PelmoRunOptions, HyperparametersFileIsReadWhole) {
  const std::string path = testing::TempDir() + "pelmo_run_options_hyperparameters";
  {
    std::ofstream out(path, std::ios::binary);
    out << " {\"k\":\n[1]}\r\n";
  }
  auto options = parse({"--hyperparameters-file", path});
  std::remove(path.c_str());
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->hyperparameters, " {\"k\":\n[1]}\r\n");
}

TEST(PelmoRunOptions, RefusesBadInputWithAMessageNamingTheOption) {
  const struct {
    std::vector<std::string_view> args;
    std::string_view names;
  } kCases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"stray"}, "unknown option 'stray'"},
      {{"--frobnicate", "x"}, "unknown option '--frobnicate'"},
      {{"--fuel"}, "--fuel needs a value"},
      {{"--fuel", "12x"}, "--fuel"},
      {{"--fuel", "9223372036854775808"}, "--fuel"},
      {{"--device-fuel", "-1"}, "--device-fuel"},
      {{"--memory-limit", ""}, "--memory-limit"},
      {{"--seed", "00"}, "--seed: expected 64 hex digits"},
      {{"--seed",
        std::string_view("zz00000000000000000000000000000000000000000000000000000000000000")},
       "--seed: not a hex digit pair at position 0"},
      {{"--solution-indexes", "1,,2"}, "--solution-indexes"},
      {{"--solution-indexes", "1,-2"}, "--solution-indexes"},
      {{"--solution", "x", "--solution-indexes", "1"}, "only one of --solution"},
      {{"--hyperparameters", "{}", "--hyperparameters-file", "f"}, "only one of --hyperparameters"},
      {{"--hyperparameters", "{}", "--hyperparameters", "{}"}, "only one of --hyperparameters"},
      {{"--hyperparameters-file", "/nonexistent/pelmo"}, "cannot read '/nonexistent/pelmo'"},
      {{"--platform", "cpu"}, "--platform"},
      {{"--json=1"}, "--json takes no value"},
  };
  for (const auto& c : kCases) {
    auto options = parse_options(c.args);
    ASSERT_FALSE(options.has_value()) << c.args[0];
    EXPECT_NE(options.error().find(c.names), std::string::npos) << options.error();
  }
}

}  // namespace
}  // namespace pelmo::host
