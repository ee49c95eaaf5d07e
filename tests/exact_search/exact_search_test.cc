// The example solver exact_search run by pelmo-run: the solution it submits scores the average
// distance of the true nearest neighbours, found here by brute force on the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "challenges/vector_search/challenge.h"
#include "child_process.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/stream.h"
#include "support/sanitizers.h"
#include "support/target_command.h"

namespace {

// pelmo-run finds the simulated platform by running itself again, which an emulated program cannot
// do (the kernel would have to run a foreign executable): under an emulator it starts with the
// environment that restart gives.
std::vector<std::string> run_environment() {
  if (pelmo::tests::target_emulator().empty()) return {};
  return {"LD_LIBRARY_PATH=" PELMO_SIMDEV_LIB_DIR, "PELMO_RUN_SIMULATOR_PATH_SET=1"};
}

// pelmo-run's arguments for the fuel budget of a run. Fuel counts the instructions of the plug-in
// as compiled, and this test is built like the plug-in: an optimised build runs the largest case
// within pelmo-run's default budget (10^9); an unoptimised one (the Debug build of the sanitizer
// preset) meters about 7.4 * 10^9 for it, so it is given 2 * 10^10.
std::vector<std::string> fuel_arguments() {
#if defined(__OPTIMIZE__)
  return {};
#else
  return {"--fuel", "20000000000"};
#endif
}

namespace vs = pelmo::challenges::vector_search;
using pelmo::gpu::driver::safe::CudaContext;
using pelmo::gpu::driver::safe::ModuleFile;

vs::Seed seed_of(const std::string& hex) {
  vs::Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return seed;
}

// Index of the nearest database vector of every query, by comparing all of them.
std::vector<std::uint64_t> brute_force(const std::vector<float>& database,
                                       const std::vector<float>& queries, std::size_t dims) {
  const std::size_t n = database.size() / dims, m = queries.size() / dims;
  std::vector<std::uint64_t> nearest(m);
  auto work = [&](std::size_t first, std::size_t step) {
    for (std::size_t q = first; q < m; q += step) {
      const float* query = &queries[q * dims];
      double best = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const float* candidate = &database[i * dims];
        double distance = 0;
        for (std::size_t c = 0; c < dims; ++c) {
          const double d = double{candidate[c]} - double{query[c]};
          distance += d * d;
        }
        if (i == 0 || distance < best) {
          best = distance;
          nearest[q] = i;
        }
      }
    }
  };
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<std::jthread> pool;
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work, t, threads);
  return nearest;
}

// The average distance of the brute-force solution, scored by the challenge's own evaluation.
float reference_average(const std::string& seed_hex, std::uint32_t num_queries) {
  auto context = CudaContext::create(0);
  EXPECT_TRUE(context.has_value());
  auto stream = (*context)->default_stream();
  auto module = (*context)->load_module(ModuleFile{PELMO_VECTOR_SEARCH_MODULE_PATH});
  EXPECT_TRUE(module.has_value());
  auto challenge = vs::Challenge::generate_instance(seed_of(seed_hex), vs::Track{num_queries},
                                                    *module, stream);
  EXPECT_TRUE(challenge.has_value());
  auto database = stream->memcpy_dtov(challenge->d_database_vectors);
  auto queries = stream->memcpy_dtov(challenge->d_query_vectors);
  EXPECT_TRUE(database && queries);
  const vs::Solution solution{brute_force(*database, *queries, challenge->vector_dims)};
  auto average = challenge->evaluate_average_distance(solution, *module, stream);
  EXPECT_TRUE(average.has_value());
  return *average;
}

TEST(ExactSearchTest, ScoresTheBruteForceAverageDistance) {
  const struct {
    const char* seed;
    std::uint32_t num_queries;
  } kCases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", 10},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 10},
      {"ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100", 10},
      {"0000000000000000000000000000000000000000000000000000000000000000", 100},
      {"5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed", 100},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 1000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.seed) + " num_queries=" + std::to_string(c.num_queries));
    // 1000 queries are 2.5e10 multiply-adds for the simulated sgemm and as many for the brute
    // force, minutes under an instruction-set emulator or a sanitizer; the smaller rows take the
    // same paths there.
    if (c.num_queries > 100 && (!pelmo::tests::target_emulator().empty() || pelmo::tests::kAddressSanitizer)) continue;
    std::vector<std::string> command = {PELMO_RUN_PATH, "--plugin", EXACT_SEARCH_PLUGIN, "--json",
                                        "--seed", c.seed, "--track",
                                        "num_queries=" + std::to_string(c.num_queries)};
    for (std::string& argument : fuel_arguments()) command.push_back(std::move(argument));
    const auto run = pelmo::tests::run_child(command, run_environment());
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const auto report = nlohmann::json::parse(run.out);
    ASSERT_TRUE(report.contains("evaluation")) << run.out;
    const auto& evaluation = report["evaluation"];
    EXPECT_EQ(evaluation["ok"], true) << evaluation;
    EXPECT_EQ(evaluation["solution"], "submitted");
    const float reported = evaluation["average_distance"].get<float>();
    const float reference = reference_average(c.seed, c.num_queries);
    // The same indexes give the same float; a near-tie decided the other way by the rounding of
    // |d|^2 - 2 d.q moves the average by far less than this.
    EXPECT_NEAR(reported, reference, 1e-5F * reference);
    std::printf("num_queries=%u seed=%.8s... reported %.9g brute force %.9g\n", c.num_queries,
                c.seed, reported, reference);
  }
}

// Names a shared object defines in its dynamic symbol table (readelf --dyn-syms -W).
std::set<std::string> defined_dynamic_symbols(const std::string& path) {
  const auto listing = pelmo::tests::run_child({PELMO_TEST_READELF, "--dyn-syms", "-W", path},
                                               {"LC_ALL=C"});
  EXPECT_EQ(listing.exit_status, 0) << listing.err;
  std::set<std::string> names;
  for (const std::string& line : pelmo::tests::lines_of(listing.out)) {
    std::istringstream fields(line);
    std::string number, value, size, type, bind, visibility, section, name;
    // Num: Value Size Type Bind Vis Ndx Name
    if (!(fields >> number >> value >> size >> type >> bind >> visibility >> section >> name) ||
        !number.ends_with(':') || section == "UND") {
      continue;
    }
    names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

// pelmo_add_plugin links a plug-in the way the shipped one is linked: the same dynamic interface.
TEST(ExactSearchTest, ExportsWhatTheShippedPluginExports) {
  const std::set<std::string> shipped = defined_dynamic_symbols(SHIPPED_PLUGIN);
  ASSERT_TRUE(shipped.contains("entry_point") && shipped.contains("__gravik_fuel_used"));
  EXPECT_EQ(defined_dynamic_symbols(EXACT_SEARCH_PLUGIN), shipped);
}

TEST(ExactSearchTest, RefusesABadBatchSizeWithAnErrorValue) {
  const auto run = pelmo::tests::run_child(
      {PELMO_RUN_PATH, "--plugin", EXACT_SEARCH_PLUGIN, "--json", "--hyperparameters",
       R"({"batch_size": 0})"},
      run_environment());
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const auto report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["result"]["error"], "batch_size must be an integer from 1 to 65536, got 0");
  EXPECT_TRUE(report.contains("evaluation") && report["evaluation"].is_null());  // none submitted
}

TEST(ExactSearchTest, AGivenSolutionIsScoredInPlaceOfTheSubmittedOne) {
  const auto run = pelmo::tests::run_child(
      {PELMO_RUN_PATH, "--plugin", EXACT_SEARCH_PLUGIN, "--json", "--hyperparameters",
       R"({"batch_size": 3})", "--solution-indexes", "0,1,2,3,4,5,6,7,8,9"},
      run_environment());
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const auto report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["result"]["ok"], true);
  EXPECT_EQ(report["evaluation"]["solution"], "given");
}

// exact_search launches no kernel: its cuBLAS fuel never reaches the module through a launch, yet
// the report shows it as gpu fuel and device fuel, and the device budget holds it after the call.
TEST(ExactSearchTest, TheDeviceBudgetHoldsAfterTheCallWithoutALaunch) {
  auto run_with = [](std::vector<std::string> extra) {
    std::vector<std::string> command = {PELMO_RUN_PATH, "--plugin", EXACT_SEARCH_PLUGIN, "--json"};
    for (std::string& argument : fuel_arguments()) command.push_back(std::move(argument));
    command.insert(command.end(), extra.begin(), extra.end());
    const auto run = pelmo::tests::run_child(command, run_environment());
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return nlohmann::json::parse(run.out);
  };
  const auto free_run = run_with({});
  const auto& device = free_run["device"];
  const std::uint64_t used = std::stoull(device["fuel_used"].get<std::string>());
  EXPECT_GT(used, 0u);
  EXPECT_EQ(device["fuel_used"], free_run["gpu"]["fuel_used"]);
  EXPECT_EQ(device["fuel_budget"], "18446744073709551615");
  EXPECT_EQ(free_run["evaluation"]["ok"], true);

  const struct {
    std::uint64_t budget;
    bool ok;
  } kBudgets[] = {{used, true}, {used - 1, false}, {5, false}};
  for (const auto& c : kBudgets) {
    SCOPED_TRACE(c.budget);
    const auto report = run_with({"--device-fuel", std::to_string(c.budget)});
    EXPECT_EQ(report["result"]["ok"], c.ok) << report;
    EXPECT_EQ(report["device"]["fuel_used"], device["fuel_used"]);
    EXPECT_EQ(report["device"]["fuel_budget"], std::to_string(c.budget));
    EXPECT_EQ(report["device"]["runtime_signature"], device["runtime_signature"]);
    if (c.ok) {
      EXPECT_EQ(report["evaluation"]["ok"], true);
    } else {
      EXPECT_EQ(report["result"]["error"], "DriverError(PELMO_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
      EXPECT_TRUE(report.contains("evaluation") && report["evaluation"].is_null()) << "a run over its budget scores nothing";
    }
  }
}

}  // namespace
