// pelmo-run as a process: its report, its exit statuses and the plug-in's own exits through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "challenges/vector_search/solution.h"

namespace {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;

  nlohmann::json report() const {
    auto parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(parsed.is_object()) << out << err;
    return parsed;
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs pelmo-run with `args` and without LD_LIBRARY_PATH, so that it has to find the simulated
// platform itself.
Outcome pelmo_run(const std::vector<std::string>& args) {
  static int serial = 0;
  const std::string base =
      testing::TempDir() + "pelmo_run_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  const std::string out_path = base + ".out";
  const std::string err_path = base + ".err";
  std::vector<char*> argv{const_cast<char*>(PELMO_RUN_PATH)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("PELMO_RUN_SIMULATOR_PATH_SET");
    execv(PELMO_RUN_PATH, argv.data());
    _exit(127);
  }
  Outcome run;
  int wstatus = 0;
  if (child > 0 && waitpid(child, &wstatus, 0) == child) {
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return run;
}

TEST(PelmoRun, ReportsARealRunOnTheSimulatedGpu) {
  const Outcome run = pelmo_run({"--json", "--digest"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = run.report();
  EXPECT_EQ(report["result"]["ok"], false);
  EXPECT_EQ(report["result"]["error"], "This algorithm is no longer compatible.");
  EXPECT_EQ(report["fuel"]["budget"], 1000000000);
  EXPECT_GT(report["fuel"]["consumed"].get<std::int64_t>(), 0);
  EXPECT_EQ(
      report["fuel"]["budget"].get<std::int64_t>() - report["fuel"]["consumed"].get<std::int64_t>(),
      report["fuel"]["remaining"].get<std::int64_t>());
  EXPECT_TRUE(report["runtime_signature"].is_number_unsigned());
  for (const char* key : {"current", "peak", "total"}) {
    EXPECT_TRUE(report["host_memory"][key].is_number_integer()) << key;
  }
  for (const char* key :
       {"fuel_used", "runtime_signature", "device_memory_used", "host_memory_used"}) {
    EXPECT_TRUE(report["gpu"][key].is_number_unsigned()) << key;
  }
  EXPECT_EQ(report["instance"]["num_queries"], 10);
  EXPECT_EQ(report["instance"]["database_size"], 1000);
  EXPECT_EQ(report["instance"]["vector_dims"], 250);
  EXPECT_TRUE(std::regex_match(report["instance"]["digest"].get<std::string>(),
                               std::regex("[0-9a-f]{64}")));
  EXPECT_FALSE(report.contains("evaluation"));

  // The table carries the same facts.
  const Outcome table = pelmo_run({});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("runtime signature       " +
                           std::to_string(report["runtime_signature"].get<std::uint64_t>()) + "\n"),
            std::string::npos)
      << table.out;
  EXPECT_NE(
      table.out.find("result                  error: This algorithm is no longer compatible.\n"),
      std::string::npos)
      << table.out;
}

TEST(PelmoRun, SameInputsGiveTheSameFuelSignatureAndInstance) {
  const std::vector<std::string> args = {
      "--json",         "--digest", "--hyperparameters", "{\"b\":[1,2,{\"c\":null}],\"a\":1}",
      "--memory-limit", "0",        "--device-fuel",     "5"};
  const Outcome first = pelmo_run(args);
  const Outcome second = pelmo_run(args);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(first.report()["fuel"], second.report()["fuel"]);
  EXPECT_EQ(first.report()["runtime_signature"], second.report()["runtime_signature"]);
  EXPECT_EQ(first.report()["instance"], second.report()["instance"]);

  std::vector<std::string> other_seed = args;
  other_seed.insert(other_seed.end(), {"--seed", std::string(63, '0') + "1"});
  const Outcome third = pelmo_run(other_seed);
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_NE(first.report()["instance"]["digest"], third.report()["instance"]["digest"]);
}

TEST(PelmoRun, ExactBudgetCompletesAndOneLessExits87WithTheSignatureLine) {
  const std::vector<std::string> text = {"--hyperparameters", "{\"k\":[1,2,3]}"};
  std::vector<std::string> args = text;
  args.push_back("--json");
  const Outcome measured = pelmo_run(args);
  ASSERT_EQ(measured.status, 0) << measured.err;
  const std::int64_t consumed = measured.report()["fuel"]["consumed"];
  ASSERT_GT(consumed, 0);

  args.insert(args.end(), {"--fuel", std::to_string(consumed)});
  const Outcome exact = pelmo_run(args);
  ASSERT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(exact.report()["fuel"]["remaining"], 0);

  std::vector<std::string> short_args = text;
  short_args.insert(short_args.end(), {"--json", "--fuel", std::to_string(consumed - 1)});
  const Outcome exhausted = pelmo_run(short_args);
  EXPECT_EQ(exhausted.status, 87) << exhausted.err;
  EXPECT_TRUE(std::regex_match(exhausted.out, std::regex("\nRuntime signature: [0-9]+\n")))
      << '"' << exhausted.out << '"';

  // A budget already spent ends the process at the first commit.
  const Outcome overdrawn = pelmo_run({"--json", "--fuel", "-1"});
  EXPECT_EQ(overdrawn.status, 87) << overdrawn.err;
  EXPECT_TRUE(std::regex_match(overdrawn.out, std::regex("\nRuntime signature: [0-9]+\n")));
}

TEST(PelmoRun, MemoryLimitEndsTheProcessDuringGeneration) {
  const Outcome run = pelmo_run({"--json", "--memory-limit", "1000"});
  EXPECT_EQ(run.status, 82) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(PelmoRun, EvaluatesAGivenSolution) {
  std::string ten, nine;
  for (int q = 0; q < 10; ++q) {
    (q ? ten += "," : ten) += std::to_string(q * 100);
    if (q < 9) (q ? nine += "," : nine) += std::to_string(q * 100);
  }
  const Outcome right = pelmo_run({"--json", "--solution-indexes", ten});
  ASSERT_EQ(right.status, 0) << right.err;
  const auto evaluation = right.report()["evaluation"];
  EXPECT_EQ(evaluation["ok"], true);
  EXPECT_TRUE(evaluation["average_distance"].is_number_float());
  EXPECT_GT(evaluation["average_distance"].get<double>(), 0.0);
  EXPECT_TRUE(evaluation["error"].is_null());

  // The Base64 text form of the same solution scores the same.
  std::vector<std::uint64_t> indexes;
  for (std::uint64_t q = 0; q < 10; ++q) indexes.push_back(q * 100);
  const std::string text = pelmo::challenges::vector_search::Solution{indexes}.to_text();
  const Outcome encoded = pelmo_run({"--json", "--solution", text});
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  EXPECT_EQ(encoded.report()["evaluation"], evaluation);

  const Outcome short_one = pelmo_run({"--json", "--solution-indexes", nine});
  ASSERT_EQ(short_one.status, 0) << short_one.err;
  EXPECT_EQ(short_one.report()["evaluation"],
            (nlohmann::json{{"ok", false},
                            {"average_distance", nullptr},
                            {"error", "Invalid number of indexes. Expected: 10, Actual: 9"},
                            {"solution", "given"}}));
}

TEST(PelmoRun, HelpTextIsThePluginsOwnAndHelpIsTheUsage) {
  const Outcome run = pelmo_run({"--help-text"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "No help information available.\n");

  const Outcome usage = pelmo_run({"--help"});
  EXPECT_EQ(usage.status, 0) << usage.err;
  EXPECT_TRUE(usage.out.starts_with("Usage: pelmo-run [OPTIONS]\n")) << usage.out;
  for (const char* option :
       {"--plugin", "--kernels", "--seed", "--track", "--fuel", "--hyperparameters-file",
        "--device-fuel", "--memory-limit", "--solution-indexes", "--digest", "--platform", "--json",
        "--help-text"}) {
    EXPECT_NE(usage.out.find(option), std::string::npos) << option;
  }
}

TEST(PelmoRun, BadInvocationsExitWithAClearMessage) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } kCases[] = {
      {{"--bogus"}, 2, "unknown option '--bogus'"},
      {{"--fuel", "many"}, 2, "--fuel"},
      {{"--seed", "abc"}, 2, "--seed"},
      {{"--track", "queries=10"}, 2, "--track"},
      {{"--solution", "%%%"}, 2, "--solution"},
      {{"--hyperparameters-file", "/nonexistent/hyperparameters.json"},
       2,
       "cannot read '/nonexistent/hyperparameters.json'"},
      {{"--plugin", "/nonexistent/libsolver.so"}, 1, "/nonexistent/libsolver.so"},
      {{"--kernels", "/nonexistent/kernels.so"}, 1, "cannot load the kernel module"},
      // Without NVIDIA's driver its library cannot be found; with it, the module cannot load.
      {{"--platform", "nvidia", "--kernels", "/nonexistent/kernels.ptx"}, 1, "pelmo-run: "},
  };
  for (const auto& c : kCases) {
    const Outcome run = pelmo_run(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << c.args[0];
  }
}

}  // namespace
