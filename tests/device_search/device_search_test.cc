// examples/device_search, a solver whose work is a kernel of its own, run by pelmo-run with the
// kernel module built for it: exact like exact_search, metered on the device by the work it does,
// and held to the device budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "support/target_command.h"

namespace {

// As in the exact_search test: under an emulator pelmo-run starts with the environment its
// restart gives.
std::vector<std::string> run_environment() {
  if (pelmo::tests::target_emulator().empty()) return {};
  return {"LD_LIBRARY_PATH=" PELMO_SIMDEV_LIB_DIR, "PELMO_RUN_SIMULATOR_PATH_SET=1"};
}

nlohmann::json run(const char* plugin, std::vector<std::string> extra) {
  std::vector<std::string> command = {PELMO_RUN_PATH, "--plugin", plugin, "--json",
                                      "--kernels", DEVICE_SEARCH_KERNELS, "--fuel", "20000000000"};
  command.insert(command.end(), extra.begin(), extra.end());
  const auto outcome = pelmo::tests::run_child(command, run_environment());
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  return nlohmann::json::parse(outcome.out, nullptr, false);
}

std::uint64_t device_fuel(const nlohmann::json& report) {
  return std::stoull(report["device"]["fuel_used"].get<std::string>());
}

TEST(DeviceSearchTest, ScoresWhatExactSearchScoresWithDeviceFuelGrowingWithTheWork) {
  const struct {
    const char* seed;
    std::uint32_t num_queries;
  } kCases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", 10},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 10},
      {"ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100", 10},
      {"0000000000000000000000000000000000000000000000000000000000000000", 100},
  };
  std::map<std::uint32_t, std::uint64_t> fuel_of_first_seed;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.seed) + " num_queries=" + std::to_string(c.num_queries));
    // 100 queries are 2.5e7 metered inner rounds of the simulated kernel: too slow emulated.
    if (c.num_queries > 10 && !pelmo::tests::target_emulator().empty()) continue;
    const std::vector<std::string> instance = {"--seed", c.seed, "--track",
                                               "num_queries=" + std::to_string(c.num_queries)};
    const auto ours = run(DEVICE_SEARCH_PLUGIN, instance);
    const auto exact = run(EXACT_SEARCH_PLUGIN, instance);
    ASSERT_EQ(ours["result"]["ok"], true) << ours;
    ASSERT_EQ(ours["evaluation"]["ok"], true) << ours;
    EXPECT_EQ(ours["evaluation"]["solution"], "submitted");
    EXPECT_EQ(ours["evaluation"]["average_distance"], exact["evaluation"]["average_distance"]);
    // The kernel's work is on the device: device fuel beyond the cuBLAS fuel (none here).
    EXPECT_EQ(ours["gpu"]["fuel_used"], "0");
    EXPECT_GT(device_fuel(ours), 0u);
    if (c.seed[1] == '0') fuel_of_first_seed[c.num_queries] = device_fuel(ours);
  }
  if (fuel_of_first_seed.contains(100)) {
    EXPECT_GE(fuel_of_first_seed[100], 5 * fuel_of_first_seed[10]);
  }
}

TEST(DeviceSearchTest, ASmallDeviceBudgetIsOutOfFuelInItsResult) {
  const auto report = run(DEVICE_SEARCH_PLUGIN, {"--device-fuel", "1000"});
  EXPECT_EQ(report["result"]["ok"], false);
  EXPECT_EQ(report["result"]["error"],
            "nearest_index failed: DriverError(PELMO_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
  EXPECT_EQ(report["device"]["fuel_budget"], "1000");
  EXPECT_TRUE(report.contains("evaluation") && report["evaluation"].is_null());
}

}  // namespace
