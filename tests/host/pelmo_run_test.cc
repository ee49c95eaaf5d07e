// pelmo-run as a process: its report, its exit statuses and the plug-in's own exits through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "challenges/vector_search/solution.h"
#include "support/target_command.h"

namespace {

// What one finished run of pelmo-run left behind: its ending and the two captured streams.
// pelmo_run() fills it from a child process, and the tests check it either as text or, for runs
// given --json, through report(). Many tests feed a figure from one run into the next, such as the
// fuel consumed becoming the next run's budget, so they rely on equal inputs giving equal figures.
struct Outcome {
  // Stays -1 when the fork or the wait failed, which no real ending can produce. A child killed by
  // SIGABRT (6) gives 134.
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;

  // Parses without exceptions, so output that is not JSON gives a discarded value and a failed
  // expectation showing both streams. EXPECT is used because ASSERT returns void and cannot stand
  // in a function that returns a value. Callers that hold the result as const must index only keys
  // that exist, because nlohmann's const operator[] does not insert a missing one; hence the
  // contains() checks before a key that might be absent.
  nlohmann::json report() const {
    auto parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(parsed.is_object()) << out << err;
    return parsed;
  }
};

using namespace std::literals;

// A 64-bit figure of the JSON report, written there as a decimal string.
std::int64_t number(const nlohmann::json& value) { return std::stoll(value.get<std::string>()); }

// A file that cannot be opened reads as an empty string, with no error. pelmo_run() relies on this
// when standard output was sent elsewhere and its usual output file was never created.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs pelmo-run with `args` and without LD_LIBRARY_PATH, so that it has to find the simulated
// platform itself. Under an emulator it cannot run itself again (the emulated execv would need the
// kernel to run a foreign executable), so there it starts with the environment that its restart
// gives.
Outcome pelmo_run(const std::vector<std::string>& args, const char* stdout_path = nullptr) {
  // The counter separates the runs of one test process, and the process id separates test
  // processes that share the temporary directory.
  static int serial = 0;
  const std::string base =
      testing::TempDir() + "pelmo_run_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  const std::string out_path = base + ".out";
  const std::string err_path = base + ".err";
  std::vector<std::string> command{PELMO_RUN_PATH};
  command.insert(command.end(), args.begin(), args.end());
  command = pelmo::tests::target_command(command);
  std::vector<char*> argv;
  // The pointers lead into the strings of `command`, so the vector must be complete before this
  // loop and stay unchanged until execv. execv also needs the null pointer that ends the list.
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  const bool emulated = !pelmo::tests::target_emulator().empty();
  const pid_t child = fork();
  if (child == 0) {
    // A given stdout_path must already exist, since it is opened without O_CREAT; the tests use it
    // for /dev/full. In that case nothing is captured and Outcome::out stays empty.
    const int out = stdout_path != nullptr ? open(stdout_path, O_WRONLY)
                                           : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 means that the redirection failed and 127 below that the program could not be started.
    // Both reach the test as ordinary exit statuses. _exit rather than exit keeps the child from
    // running the test process's exit handlers and from flushing its copied stdio buffers a second
    // time.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    // Both variables are cleared first, so that values inherited from the test's own environment
    // cannot decide how the platform is found. Only an emulated run sets them again.
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("PELMO_RUN_SIMULATOR_PATH_SET");
    if (emulated) {
      setenv("LD_LIBRARY_PATH", PELMO_SIMDEV_LIB_DIR, 1);
      setenv("PELMO_RUN_SIMULATOR_PATH_SET", "1", 1);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome run;
  int wstatus = 0;
  // The check on `child` matters: after a failed fork it is -1, and waitpid(-1) would wait for any
  // child of the test process. The wait has no time limit of its own.
  if (child > 0 && waitpid(child, &wstatus, 0) == child) {
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  // Read only after the child has ended, when its output is complete.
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
  // Every 64-bit figure is a decimal string, so that readers with doubles keep every digit.
  EXPECT_EQ(report["fuel"]["budget"], "1000000000");
  EXPECT_GT(number(report["fuel"]["consumed"]), 0);
  // The three figures must agree exactly: with a budget of 1000000000, whatever was not consumed
  // is what remains.
  EXPECT_EQ(number(report["fuel"]["budget"]) - number(report["fuel"]["consumed"]),
            number(report["fuel"]["remaining"]));
  const std::regex decimal("-?[0-9]+");
  EXPECT_TRUE(std::regex_match(report["runtime_signature"].get<std::string>(), decimal));
  // Doubles hold every integer only up to 2^53 = 9007199254740992. A larger signature makes this
  // run a real test of the string form, since a smaller one would survive a reader with doubles as
  // well.
  EXPECT_GT(std::stoull(report["runtime_signature"].get<std::string>()), 1ull << 53)
      << "the signature of this build is a value that a double would round";
  for (const char* key : {"current", "peak", "total"}) {
    EXPECT_TRUE(std::regex_match(report["host_memory"][key].get<std::string>(), decimal)) << key;
  }
  for (const char* key :
       {"fuel_used", "runtime_signature", "device_memory_used", "host_memory_used"}) {
    EXPECT_TRUE(std::regex_match(report["gpu"][key].get<std::string>(), decimal)) << key;
  }
  EXPECT_EQ(report["instance"]["num_queries"], 10);
  EXPECT_EQ(report["instance"]["database_size"], 1000);
  EXPECT_EQ(report["instance"]["vector_dims"], 250);
  EXPECT_TRUE(std::regex_match(report["instance"]["digest"].get<std::string>(),
                               std::regex("[0-9a-f]{64}")));
  // The key has to be present and null; a report that merely left it out would fail here.
  EXPECT_TRUE(report.contains("evaluation") && report["evaluation"].is_null());

  // The table carries the same facts, with their units, and says that the retired solver's
  // error is the expected answer. Without a terminal on standard error there is no progress.
  const Outcome table = pelmo_run({});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.err, "");
  // The expected signature and host memory peak come from the JSON run above, while the text comes
  // from a second process. The check therefore also needs both figures to repeat between runs and
  // not to depend on --json or --digest. The s suffixes give all the elements one type, which the
  // braced list needs in a range-for.
  for (const std::string line :
       {"runtime signature       " + report["runtime_signature"].get<std::string>() + "\n",
        "fuel budget             1000000000 units\n"s, "gpu device memory used  0 bytes\n"s,
        "host memory peak        " + report["host_memory"]["peak"].get<std::string>() + " bytes\n",
        "note: The shipped solver is retired: this error is its expected answer"s}) {
    EXPECT_NE(table.out.find(line), std::string::npos) << line << "\n" << table.out;
  }
  EXPECT_NE(
      table.out.find("result                  error: This algorithm is no longer compatible.\n"),
      std::string::npos)
      << table.out;
}

TEST(PelmoRun, SameInputsGiveTheSameFuelSignatureAndInstance) {
  // --digest is needed here because the last check compares the instance digests of two seeds.
  const std::vector<std::string> args = {
      "--json",         "--digest", "--hyperparameters", "{\"b\":[1,2,{\"c\":null}],\"a\":1}",
      "--memory-limit", "0",        "--device-fuel",     "5"};
  const Outcome first = pelmo_run(args);
  const Outcome second = pelmo_run(args);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  // Whole objects are compared, so a new field under "fuel" or "instance" must also repeat from
  // run to run. The host_memory and gpu objects are not compared.
  EXPECT_EQ(first.report()["fuel"], second.report()["fuel"]);
  EXPECT_EQ(first.report()["runtime_signature"], second.report()["runtime_signature"]);
  EXPECT_EQ(first.report()["instance"], second.report()["instance"]);

  std::vector<std::string> other_seed = args;
  // The seed is 64 digits long: 63 zeros and a final 1.
  other_seed.insert(other_seed.end(), {"--seed", std::string(63, '0') + "1"});
  const Outcome third = pelmo_run(other_seed);
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_NE(first.report()["instance"]["digest"], third.report()["instance"]["digest"]);
}

// Measures the consumption under the default budget, then repeats the run with exactly that budget
// and with one unit less. This works only while the budget itself does not change what is
// consumed.
TEST(PelmoRun, ExactBudgetCompletesAndOneLessExits87WithTheSignatureLine) {
  const std::vector<std::string> text = {"--hyperparameters", "{\"k\":[1,2,3]}"};
  std::vector<std::string> args = text;
  args.push_back("--json");
  const Outcome measured = pelmo_run(args);
  ASSERT_EQ(measured.status, 0) << measured.err;
  const std::int64_t consumed = number(measured.report()["fuel"]["consumed"]);
  ASSERT_GT(consumed, 0);

  args.insert(args.end(), {"--fuel", std::to_string(consumed)});
  const Outcome exact = pelmo_run(args);
  ASSERT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(exact.report()["fuel"]["remaining"], "0");

  // Built from `text` rather than `args`, which by now already carries a --fuel option.
  std::vector<std::string> short_args = text;
  short_args.insert(short_args.end(), {"--json", "--fuel", std::to_string(consumed - 1)});
  const Outcome exhausted = pelmo_run(short_args);
  EXPECT_EQ(exhausted.status, 87) << exhausted.err;
  // regex_match covers the whole output, so even with --json an exhausted run must print this one
  // line, with its leading newline, and no report.
  EXPECT_TRUE(std::regex_match(exhausted.out, std::regex("\nRuntime signature: [0-9]+\n")))
      << '"' << exhausted.out << '"';

  // A budget already spent ends the process at the first commit.
  const Outcome overdrawn = pelmo_run({"--json", "--fuel", "-1"});
  EXPECT_EQ(overdrawn.status, 87) << overdrawn.err;
  EXPECT_TRUE(std::regex_match(overdrawn.out, std::regex("\nRuntime signature: [0-9]+\n")));
}

TEST(PelmoRun, MemoryLimitBoundsThePluginsRunNotTheHostsInstance) {
  // The instance (about 1 MB) is the host's: a limit far below it does not end the run.
  const Outcome shipped = pelmo_run({"--json", "--memory-limit", "1000"});
  ASSERT_EQ(shipped.status, 0) << shipped.err;
  // The instance's own buffers are not charged to the plug-in, which is why a limit of 1000 bytes
  // leaves this run alone.
  EXPECT_EQ(shipped.report()["gpu"]["device_memory_used"], "0");

  // A plug-in that holds 4096 bytes: a limit of exactly that passes, one byte less ends it.
  const std::vector<std::string> holding = {"--json", "--plugin", PELMO_TEST_DEVICE_MEMORY_PLUGIN,
                                            "--hyperparameters", "4096", "--memory-limit"};
  // `holding` ends with the bare --memory-limit option, so each copy only needs its value
  // appended. The 4096 before it is the hyperparameter text that tells the plug-in how much to
  // hold.
  std::vector<std::string> at_limit = holding, below = holding;
  at_limit.push_back("4096");
  below.push_back("4095");
  const Outcome fits = pelmo_run(at_limit);
  ASSERT_EQ(fits.status, 0) << fits.err;
  EXPECT_EQ(fits.report()["result"]["ok"], true) << fits.out;
  EXPECT_EQ(fits.report()["gpu"]["device_memory_used"], "4096");
  EXPECT_EQ(fits.report()["gpu"]["device_memory_peak"], "4096");
  const Outcome exceeds = pelmo_run(below);
  // Passing the limit ends the process before any report: status 82 and nothing on standard
  // output.
  EXPECT_EQ(exceeds.status, 82) << exceeds.err;
  EXPECT_EQ(exceeds.out, "");
}

// The plug-in's entry point returns only once its thread is running, so the count of 1 does not
// depend on timing. The thread submits only when the library's static destructor runs, as the
// process ends, so the solution cannot appear in the evaluation.
TEST(PelmoRun, ASubmissionAfterTheCallIsClosedAndLeftThreadsAreCounted) {
  const Outcome run = pelmo_run({"--json", "--allow-unaudited", "--plugin", PELMO_TEST_LINGERING_PLUGIN});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = run.report();
  EXPECT_EQ(report["threads_left_running"], 1) << run.out;
  EXPECT_TRUE(report.contains("evaluation") && report["evaluation"].is_null()) << run.out;
  // The thread writes the answer to standard error itself, because it gets it too late for the
  // report. 4 is the value the host's callback returned to it.
  EXPECT_NE(run.err.find("late submission answered 4\n"), std::string::npos) << run.err;
  // The shipped plug-in leaves none, and the table says so too.
  const Outcome shipped = pelmo_run({});
  ASSERT_EQ(shipped.status, 0) << shipped.err;
  EXPECT_TRUE(std::regex_search(shipped.out, std::regex("\nthreads left running +0\n")))
      << shipped.out;
}

TEST(PelmoRun, PrintsTheBuildNoteAndChecksExpectedFigures) {
  const Outcome noted = pelmo_run({"--json", "--plugin", PELMO_TEST_NOTED_PLUGIN});
  ASSERT_EQ(noted.status, 0) << noted.err;
  const auto report = noted.report();
  const auto& note = report["build_note"];
  ASSERT_TRUE(note.is_object()) << noted.out;
  EXPECT_TRUE(std::regex_match(note["package_version"].get<std::string>(),
                               std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
  // rfind with position 0 matches only at the start, so this is a prefix test: a result of 0 means
  // that the text begins with "Clang 19.".
  EXPECT_EQ(note["compiler"].get<std::string>().rfind("Clang 19.", 0), 0u) << note;
  EXPECT_NE(note["flags"].get<std::string>().find("-O2"), std::string::npos) << note;
  EXPECT_EQ(note["fuel_seed"].get<std::string>().rfind("0x", 0), 0u) << note;
  const Outcome table = pelmo_run({"--plugin", PELMO_TEST_NOTED_PLUGIN});
  EXPECT_TRUE(std::regex_search(table.out, std::regex("\nbuild compiler +Clang 19\\.")))
      << table.out;
  // A plug-in built without the note says so.
  const Outcome plain = pelmo_run({"--allow-unaudited", "--plugin", PELMO_TEST_LINGERING_PLUGIN});
  EXPECT_NE(plain.out.find("\nbuild note              none\n"), std::string::npos) << plain.out;
  const Outcome shipped = pelmo_run({"--json"});
  ASSERT_EQ(shipped.status, 0) << shipped.err;
  EXPECT_TRUE(shipped.report()["build_note"].is_object()) << shipped.out;

  // A verifier's re-run: status 3 and the differing figure named when a figure differs.
  const std::string fuel = shipped.report()["fuel"]["consumed"];
  const std::string signature = shipped.report()["runtime_signature"];
  // Flipping the lowest bit always gives a different value and cannot overflow: 6 becomes 7 and 7
  // becomes 6. Adding 1 would wrap to 0 at the largest 64-bit signature.
  const std::string other_signature = std::to_string(std::stoull(signature) ^ 1);
  // The expected figures come from the shipped plug-in's run with default options, so the cases
  // add no option that could change them. In the second signature case the fuel is right, which
  // shows that one wrong figure is enough.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--expect-fuel", fuel, "--expect-signature", signature}, 0, ""},
      {{"--expect-fuel", std::to_string(std::stoll(fuel) + 1)}, 4, "fuel consumed is "},
      {{"--expect-signature", other_signature, "--expect-fuel", fuel}, 4, "runtime signature is "},
      {{"--expect-fuel", "many"}, 2, "--expect-fuel"},
  };
  for (const Case& c : cases) {
    const Outcome run = pelmo_run(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << run.err;
    // An empty `says` is found in any text, so the matching case checks only its status and the
    // report.
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // A differing figure still leaves the full report on standard output; only the usage error
    // ends without one being required.
    if (c.status != 2) EXPECT_NE(run.out.find("runtime signature"), std::string::npos);
  }
}

TEST(PelmoRun, AnInstanceTooLargeForTheDeviceSaysWhatItNeedsAndWhatTheDeviceHas) {
  const Outcome refused = pelmo_run({"--track", "num_queries=171798"});
  EXPECT_EQ(refused.status, 1);
  // Each query brings 100 database vectors, and a vector of 250 dimensions takes 1000 bytes. For
  // 171798 queries that is 171798 × 101 × 1000 = 17351598000 bytes, more than the device's
  // 17179869184 (16 GiB).
  EXPECT_NE(refused.err.find("need 17351598000 bytes of device memory and device 0 has "
                             "17179869184 bytes"),
            std::string::npos)
      << refused.err;
  // The simulated device's memory is set from the command line.
  const Outcome small = pelmo_run({"--sim-device-memory", "1000000", "--track", "num_queries=10"});
  EXPECT_EQ(small.status, 1);
  EXPECT_NE(small.err.find("need 1010000 bytes of device memory and device 0 has 1000000 bytes"),
            std::string::npos)
      << small.err;
  const Outcome enough = pelmo_run({"--json", "--sim-device-memory", "2000000"});
  EXPECT_EQ(enough.status, 0) << enough.err;
  // So is its thread count.
  const Outcome one_thread = pelmo_run({"--json", "--sim-device-memory", "2000000",
                                        "--sim-threads", "1"});
  EXPECT_EQ(one_thread.status, 0) << one_thread.err;
}

TEST(PelmoRun, AReportThatCannotBeWrittenSaysSo) {
  // /dev/full opens normally and then fails each write with ENOSPC, so the run gets as far as
  // printing its report before the error shows.
  const Outcome full = pelmo_run({}, "/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("cannot write the report to standard output: No space left on device"),
            std::string::npos)
      << full.err;
}

// Every option that takes a file, with a table of paths that are no such file: what is missing or
// no file at all is a usage error (2); a file whose content its loader refuses is a setup failure
// (1); nothing aborts.
TEST(PelmoRun, BadPathsForEveryFileOptionEndWithAStatusAndAMessage) {
  const std::string dir = testing::TempDir() + "pelmo_run_paths_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  auto write = [&](const std::string& name, const std::string& bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  // The text is 13 bytes long, less than the 64 bytes of a 64-bit ELF header, so as a plug-in it
  // is refused for its length just like the empty file.
  const std::string empty = write("empty", ""), text = write("text", "not a module\n");
  const std::string unreadable = write("unreadable", "{}");
  chmod(unreadable.c_str(), 0);
  // Tries the access instead of comparing user ids: mode 0 does not stop root, and then the rows
  // that expect a permission failure have nothing to show.
  const bool root = access(unreadable.c_str(), R_OK) == 0;
  const std::string module = slurp(PELMO_KERNEL_MODULE_PATH);
  // Makes sure that the cut at 5000 bytes really shortens the module. It also catches a module
  // that could not be read, which slurp() returns as an empty string.
  ASSERT_GT(module.size(), 8192u);
  const std::string truncated = write("truncated.so", module.substr(0, 5000));
  const struct {
    const char* option;
    std::string path;
    int status;
    const char* message;
  } kCases[] = {
      {"--hyperparameters-file", dir, 2, "is a directory"},
      {"--hyperparameters-file", dir + "/missing", 2, "No such file or directory"},
      {"--hyperparameters-file", unreadable, 2, "Permission denied"},
      {"--hyperparameters-file", "/dev/zero", 2, "not a regular file"},
      {"--kernels", dir, 2, "is a directory"},
      {"--kernels", dir + "/missing", 2, "No such file or directory"},
      {"--kernels", unreadable, 1, "cannot load the kernel module"},
      {"--kernels", empty, 1, "CUDA_ERROR_INVALID_IMAGE"},
      {"--kernels", text, 1, "CUDA_ERROR_INVALID_IMAGE"},
      {"--kernels", "/dev/null", 2, "not a regular file"},
      {"--kernels", "/dev/zero", 2, "not a regular file"},
      {"--kernels", truncated, 1, "CUDA_ERROR_INVALID_IMAGE"},
      {"--plugin", dir, 2, "is a directory"},
      {"--plugin", dir + "/missing", 2, "No such file or directory"},
      {"--plugin", unreadable, 1, "Permission denied"},
      {"--plugin", empty, 1, "shorter than an ELF header"},
      {"--plugin", text, 1, "shorter than an ELF header"},
      {"--plugin", "/dev/null", 2, "not a regular file"},
      {"--plugin", "libno_such_solver.so", 2, "write ./libno_such_solver.so"},
  };
  for (const auto& c : kCases) {
    if (c.path == unreadable && root) continue;  // root reads it anyway
    const Outcome run = pelmo_run({c.option, c.path});
    EXPECT_EQ(run.status, c.status) << c.option << " " << c.path << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.option << " " << c.path << ": "
                                                          << run.err;
    // Holds for both kinds of failure: neither a usage error nor a refused file may leave part of
    // a report on standard output.
    EXPECT_EQ(run.out, "") << c.option << " " << c.path;
  }
  // An empty file is an empty hyperparameter text: the plug-in answers it.
  for (const std::string& path : {empty}) {
    const Outcome run = pelmo_run({"--json", "--hyperparameters-file", path});
    EXPECT_EQ(run.status, 0) << path << ": " << run.err;
  }
  // The mode-0 file goes too, since removing a file needs write permission on its directory and
  // not on the file.
  std::filesystem::remove_all(dir);
}

TEST(PelmoRun, EvaluatesAGivenSolution) {
  std::string ten, nine;
  // Builds "0,100,...,900" in `ten` and the same list without its last entry in `nine`. The
  // conditional yields a reference to the string, with a comma added first except at q = 0, and
  // the number is then appended to it. Every index is below the 1000 vectors of the database.
  for (int q = 0; q < 10; ++q) {
    (q ? ten += "," : ten) += std::to_string(q * 100);
    if (q < 9) (q ? nine += "," : nine) += std::to_string(q * 100);
  }
  const Outcome right = pelmo_run({"--json", "--solution-indexes", ten});
  ASSERT_EQ(right.status, 0) << right.err;
  const auto evaluation = right.report()["evaluation"];
  EXPECT_EQ(evaluation["ok"], true);
  // Unlike the 64-bit figures, the distance is a plain JSON number.
  EXPECT_TRUE(evaluation["average_distance"].is_number_float());
  EXPECT_GT(evaluation["average_distance"].get<double>(), 0.0);
  EXPECT_TRUE(evaluation["error"].is_null());

  // The Base64 text form of the same solution scores the same.
  std::vector<std::uint64_t> indexes;
  for (std::uint64_t q = 0; q < 10; ++q) indexes.push_back(q * 100);
  const std::string text = pelmo::challenges::vector_search::Solution{indexes}.to_text();
  const Outcome encoded = pelmo_run({"--json", "--solution", text});
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  // Compares the whole object, so the distance must be the same double and not merely close to it.
  EXPECT_EQ(encoded.report()["evaluation"], evaluation);

  const Outcome short_one = pelmo_run({"--json", "--solution-indexes", nine});
  // A solution that fails its evaluation is still a completed run: the status is 0 and the error
  // stands in the report.
  ASSERT_EQ(short_one.status, 0) << short_one.err;
  // The parentheses keep the preprocessor from splitting the braced list at its commas. The
  // comparison is exact, so a field added to the evaluation has to be added here too.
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
  EXPECT_NE(usage.out.find("Usage: pelmo-run [OPTIONS]\n"), std::string::npos) << usage.out;
  // The short option must print the same text as --help, character for character.
  EXPECT_EQ(pelmo_run({"-h"}).out, usage.out);
  const Outcome version = pelmo_run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("pelmo-run [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
  for (const char* option :
       {"--plugin", "--kernels", "--seed", "--track", "--fuel", "--hyperparameters-file",
        "--device-fuel", "--memory-limit", "--solution-indexes", "--digest", "--platform", "--json",
        "--help-text"}) {
    EXPECT_NE(usage.out.find(option), std::string::npos) << option;
  }
}

TEST(PelmoRun, BadInvocationsExitWithAClearMessage) {
  // Each row gives a command line, its status and a part of the message. The num_queries=171799
  // row marks the edge of what a track accepts: 171798 passes as a track and is refused only for
  // device memory, with status 1, in the test of the too large instance.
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
      // A track is a usage error whether it is malformed or refused for its value.
      {{"--track", "num_queries=0"}, 2, "--track: "},
      {{"--track", "num_queries=171799"}, 2, "--track: "},
      {{"--sim-device-memory", "1", "--platform", "nvidia"}, 2, "--sim-device-memory"},
      {{"--sim-threads", "2", "--platform", "nvidia"}, 2, "--sim-threads needs --platform sim"},
      {{"--sim-threads", "0", "--platform", "sim"}, 2, "--sim-threads: must be from 1 to 4096"},
      // A missing file is refused before any library is looked for, on either platform.
      {{"--platform", "nvidia", "--kernels", "/nonexistent/kernels.ptx"}, 2, "--kernels: "},
  };
  for (const auto& c : kCases) {
    const Outcome run = pelmo_run(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Usage errors go to standard error alone, so a script reading standard output gets nothing it
    // could take for a report.
    EXPECT_EQ(run.out, "") << c.args[0];
  }
}

}  // namespace
