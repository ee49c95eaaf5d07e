// pelmo-run against hostile input: options, files of every kind, truncated and byte-flipped
// plug-ins and kernel modules, and a plug-in that misbehaves on request. Whatever happens, the
// process ends by itself (no hang), with a documented exit status, never killed by a signal, and
// a failure is one line on standard error.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitizers.h"
#include "support/target_command.h"

namespace {

using namespace std::literals;

// Where the report goes.
enum class Out { kFile, kClosed, kFull, kPipeWithoutReader };

struct Outcome {
  bool exited = false;  // false: killed by a signal, or stopped at the time limit
  int status = -1;      // exit status, or the signal
  bool timed_out = false;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spill(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string temp_path(const std::string& name) {
  return testing::TempDir() + "pelmo_hostile_" + std::to_string(getpid()) + "_" + name;
}

// Runs pelmo-run with `args` and without LD_LIBRARY_PATH; under an emulator it starts with the
// environment that its restart gives (the emulated execv cannot run a foreign executable).
Outcome pelmo_run(const std::vector<std::string>& args, Out out_mode = Out::kFile) {
  static int serial = 0;
  const std::string base = temp_path(std::to_string(serial++));
  const std::string out_path = base + ".out", err_path = base + ".err";
  std::vector<std::string> command{PELMO_RUN_PATH};
  command.insert(command.end(), args.begin(), args.end());
  // The hostile plug-ins are the host's own checks' to catch (its audit refuses most of them
  // before they load, which the integrity tests show).
  if (std::find(args.begin(), args.end(), "--plugin") != args.end()) {
    command.push_back("--allow-unaudited");
  }
  command = pelmo::tests::target_command(command);
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  const bool emulated = !pelmo::tests::target_emulator().empty();
  int pipe_fds[2] = {-1, -1};
  if (out_mode == Out::kPipeWithoutReader && pipe(pipe_fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(err, 2) < 0) _exit(126);
    switch (out_mode) {
      case Out::kFile: {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, 1) < 0) _exit(126);
        break;
      }
      case Out::kClosed: close(1); break;
      case Out::kFull: {
        const int out = open("/dev/full", O_WRONLY);
        if (out < 0 || dup2(out, 1) < 0) _exit(126);
        break;
      }
      case Out::kPipeWithoutReader:
        close(pipe_fds[0]);
        if (dup2(pipe_fds[1], 1) < 0) _exit(126);
        break;
    }
    signal(SIGPIPE, SIG_DFL);  // as a shell starts it
    // Under AddressSanitizer a signal stays a signal and an early exit is not turned into a leak
    // report: the table is about the host's endings.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") +
                                ":detect_leaks=0:handle_segv=0:handle_abort=0:handle_sigbus=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("PELMO_RUN_SIMULATOR_PATH_SET");
    if (emulated) {
      setenv("LD_LIBRARY_PATH", PELMO_SIMDEV_LIB_DIR, 1);
      setenv("PELMO_RUN_SIMULATOR_PATH_SET", "1", 1);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pipe_fds[0] >= 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
  }
  Outcome run;
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (true) {
    const pid_t done = waitpid(child, &wstatus, WNOHANG);
    if (done == child) break;
    if (done < 0) return run;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &wstatus, 0);
      run.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  run.exited = !run.timed_out && WIFEXITED(wstatus);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  // An emulator reports a guest's fatal signal itself; that line is the emulator's, not the host's.
  if (emulated) {
    std::string kept;
    std::size_t start = 0;
    while (start < run.err.size()) {
      std::size_t end = run.err.find('\n', start);
      end = end == std::string::npos ? run.err.size() : end + 1;
      const std::string line = run.err.substr(start, end - start);
      if (!line.starts_with("qemu: uncaught target signal")) kept += line;
      start = end;
    }
    run.err = kept;
  }
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return run;
}

// The statuses that pelmo-run's --help documents: 0, 1, 2, 3, 82, 87, 124, and 128 + N for a
// run ended by signal N.
bool documented(int status) {
  return status == 0 || status == 1 || status == 2 || status == 3 || status == 82 ||
         status == 87 || status == 124 || (status > 128 && status < 128 + 65);
}

// What every run must show: it ended by itself with a documented status; a failure is one line
// of pelmo-run's on standard error, with no raw control character in it.
void expect_one_ending(const Outcome& run, const std::string& what) {
  ASSERT_FALSE(run.timed_out) << what << ": still running after the time limit";
  ASSERT_TRUE(run.exited) << what << ": pelmo-run was killed by signal " << run.status << "\n"
                          << run.err;
  EXPECT_TRUE(documented(run.status)) << what << ": exit status " << run.status << "\n" << run.err;
  if (run.status == 0) {
    EXPECT_EQ(run.err, "") << what;
    return;
  }
  EXPECT_TRUE(run.err.starts_with("pelmo-run: ")) << what << ":\n" << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << what << ":\n" << run.err;
  EXPECT_TRUE(run.err.ends_with('\n')) << what << ":\n" << run.err;
  for (char c : run.err.substr(0, run.err.size() - 1)) {
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        << what << ": control character " << int(c) << " in\n" << run.err;
  }
}

struct Case {
  std::string what;
  std::vector<std::string> args;
  int status;           // -1: any documented status
  std::string message;  // part of the line on standard error ("" for status 0)
  Out out = Out::kFile;
};

void run_table(const std::vector<Case>& cases) {
  const bool emulated = !pelmo::tests::target_emulator().empty();
  for (const Case& c : cases) {
    // Under the emulator the simulated platform is on the library path from the start, where it
    // stands in for NVIDIA's driver.
    if (emulated && c.what == "nvidia without a driver") continue;
    // AddressSanitizer pads a small global's symbol to 32 bytes, so a one-byte counter has the
    // size of an eight-byte one there.
    if (pelmo::tests::kAddressSanitizer && c.what == "one-byte counters") continue;
    const Outcome run = pelmo_run(c.args, c.out);
    expect_one_ending(run, c.what);
    if (c.status >= 0) EXPECT_EQ(run.status, c.status) << c.what << ":\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ":\n" << run.err;
  }
}

class HostileInput : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = temp_path("files");
    std::filesystem::create_directories(dir_);
    fifo_ = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // Where the loadable segments of an ELF file end (what follows, such as debug information and
  // the section headers, is never mapped).
  static std::size_t segments_end(const std::string& bytes) {
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    std::size_t end = 0;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
      Elf64_Phdr p;
      std::memcpy(&p, bytes.data() + header.e_phoff + i * sizeof p, sizeof p);
      if (p.p_type == PT_LOAD) end = std::max<std::size_t>(end, p.p_offset + p.p_filesz);
    }
    return end;
  }

  // Copies of `bytes` cut at, and with one byte flipped at, a few points across the file; every
  // cut lies within the loadable segments.
  static std::vector<std::pair<std::string, std::string>> damaged(const std::string& name,
                                                                  const std::string& bytes) {
    std::vector<std::pair<std::string, std::string>> files;
    const std::size_t n = bytes.size();
    const std::size_t mapped = segments_end(bytes);
    for (std::size_t cut : {std::size_t{20}, mapped / 3, mapped - 1}) {
      const std::string path = dir_ + "/" + name + ".cut" + std::to_string(cut);
      spill(path, bytes.substr(0, cut));
      files.emplace_back("cut at " + std::to_string(cut), path);
    }
    // The ELF header's fields, the program headers, and points inside the segments.
    for (std::size_t at : {std::size_t{5}, std::size_t{18}, std::size_t{0x22}, std::size_t{0x40},
                           n / 2}) {
      std::string flipped = bytes;
      flipped[at] = static_cast<char>(flipped[at] ^ 0xff);
      const std::string path = dir_ + "/" + name + ".flip" + std::to_string(at);
      spill(path, flipped);
      files.emplace_back("byte " + std::to_string(at) + " flipped", path);
    }
    return files;
  }

  static inline std::string dir_, fifo_;
};

TEST_F(HostileInput, OptionsAndFiles) {
  const std::string hostile = PELMO_HOSTILE_PLUGIN;
  run_table({
      {"empty --plugin", {"--plugin", ""}, 2, "--plugin"},
      {"missing bare name", {"--plugin", "libno_such_solver.so"}, 2, "./libno_such_solver.so"},
      {"--sim-device-memory 0", {"--sim-device-memory", "0"}, 2, "--sim-device-memory"},
      {"--time-limit 0", {"--time-limit", "0"}, 2, "--time-limit"},
      {"control characters in a value", {"--track", "num\x1b[2J\r_queries=1"}, 2, "\\x1b[2J"},
      {"FIFO hyperparameters", {"--hyperparameters-file", fifo_}, 2, "not a regular file"},
      {"FIFO plug-in", {"--plugin", fifo_}, 2, "not a regular file"},
      {"FIFO kernels", {"--kernels", fifo_}, 2, "not a regular file"},
      {"device kernels", {"--kernels", "/dev/null"}, 2, "not a regular file"},
      {"device plug-in", {"--plugin", "/dev/zero"}, 2, "not a regular file"},
      {"one-byte counters", {"--plugin", PELMO_SMALL_COUNTERS_PLUGIN}, 1, "__fuel_remaining"},
      {"entry_point as data", {"--plugin", PELMO_DATA_ENTRY_POINT_PLUGIN}, 1, "entry_point"},
      {"nvidia without a driver",
       {"--platform", "nvidia", "--kernels", PELMO_KERNEL_MODULE_PATH}, 1, "pelmo-run: "},
      {"standard output closed", {}, 1, "cannot write the report", Out::kClosed},
      {"standard output full", {}, 1, "cannot write the report", Out::kFull},
      {"reader of the report gone", {}, 1, "cannot write the report", Out::kPipeWithoutReader},
      // The report has a descriptor of its own: a plug-in closing descriptor 1 cannot lose it.
      {"plug-in closes standard output", {"--plugin", hostile, "--hyperparameters",
       "close-stdout"}, 0, ""},
  });
}

TEST_F(HostileInput, APluginsWaysToEndTheProcess) {
  const std::string hostile = PELMO_HOSTILE_PLUGIN;
  auto mode = [&](const std::string& text) {
    return std::vector<std::string>{"--plugin", hostile, "--hyperparameters", text};
  };
  auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  run_table({
      {"exit(0)", mode("exit:0"), 3, "exited with status 0 before the report"},
      {"_exit(0)", mode("_exit:0"), 3, "exited with status 0 before the report"},
      {"forged facts, then _exit(0)", mode("forge-report"), 3,
       "exited with status 0 before the report"},
      {"exit(87)", mode("exit:87"), 3, "exited with status 87 before the report"},
      {"_exit(82)", mode("_exit:82"), 3, "exited with status 82 before the report"},
      {"out of fuel", mode("exhaust"), 87, "out of fuel: budget 1000000000, consumed "},
      {"shipped plug-in out of fuel", {"--fuel", "20"}, 87, "out of fuel: budget 20, consumed "},
      // A reset destroys the module whose device counters the host reads after the call.
      {"primary context reset", mode("reset-context"), 1,
       "cannot read the kernel module's finalize_fuel_used"},
      {"abort", mode("abort"), 128 + SIGABRT, "killed by signal SIGABRT"},
      {"spinning", with(mode("spin"), {"--time-limit", "5"}), 124,
       "over --time-limit 5 s and was killed while the plug-in ran"},
      {"SIGSEGV", mode("signal:11"), 128 + SIGSEGV, "killed by signal SIGSEGV"},
      {"SIGKILL", mode("signal:9"), 128 + SIGKILL, "killed by signal SIGKILL"},
      {"host allocation failure", mode("host-alloc-failure"), 128 + SIGABRT,
       "the plug-in's host allocation of 1099511627776 bytes (alignment 8) failed"},
      {"plug-in over --memory-limit", with(mode("hold-and-submit:4096"), {"--memory-limit", "4095"}),
       82, "over --memory-limit 4095: the plug-in asked for 4096 bytes"},
      {"evaluation over --memory-limit",
       with(mode("hold-and-submit:4096"), {"--memory-limit", "4096"}), 82,
       "over --memory-limit 4096: the host's evaluation of the solution asked for "},
  });
}

TEST_F(HostileInput, WhatAPluginReturnsIsReportedFaithfully) {
  const std::string hostile = PELMO_HOSTILE_PLUGIN;
  const Outcome none = pelmo_run({"--json", "--plugin", hostile, "--hyperparameters", "no-solution"});
  expect_one_ending(none, "no solution, JSON");
  ASSERT_EQ(none.status, 0);
  const auto report = nlohmann::json::parse(none.out);
  EXPECT_TRUE(report.contains("evaluation") && report["evaluation"].is_null()) << none.out;
  const Outcome none_text = pelmo_run({"--plugin", hostile, "--hyperparameters", "no-solution"});
  ASSERT_EQ(none_text.status, 0) << none_text.err;
  EXPECT_NE(none_text.out.find("\nevaluation  "), std::string::npos) << none_text.out;
  EXPECT_NE(none_text.out.find("no solution submitted\n"), std::string::npos) << none_text.out;

  // An empty or malformed text is refused at the plug-in's boundary; the report says how to read
  // that, and the boundary's own report names the reader's error.
  for (const std::string text : {""s, "{\"k\": 1"s}) {
    const Outcome refused = pelmo_run({"--hyperparameters", text});
    ASSERT_EQ(refused.status, 0) << refused.err;
    EXPECT_NE(refused.out.find("error: Panic occurred calling solve_challenge\n"), std::string::npos)
        << refused.out;
    std::string notes = refused.out;  // the notes' lines joined again
    for (std::size_t at; (at = notes.find("\n      ")) != std::string::npos;) {
      notes.replace(at, 7, " ");
    }
    EXPECT_NE(notes.find("an empty text included (leave out --hyperparameters for none)"),
              std::string::npos)
        << refused.out;
    EXPECT_NE(refused.err.find("line 1, column"), std::string::npos) << refused.err;
  }

  // An error text that is not UTF-8 and holds control characters: valid JSON, and an escaped
  // table.
  const Outcome bytes_json =
      pelmo_run({"--json", "--plugin", hostile, "--hyperparameters", "error-bytes"});
  expect_one_ending(bytes_json, "error bytes, JSON");
  ASSERT_EQ(bytes_json.status, 0);
  const auto parsed = nlohmann::json::parse(bytes_json.out, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << bytes_json.out;
  EXPECT_EQ(parsed["result"]["error"],
            "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes \x1b[31mred\x1b[0m\r\nnext line\x07");
  const Outcome bytes_text = pelmo_run({"--plugin", hostile, "--hyperparameters", "error-bytes"});
  ASSERT_EQ(bytes_text.status, 0) << bytes_text.err;
  EXPECT_NE(bytes_text.out.find("error: bad \\xff\\xfe bytes \\x1b[31mred\\x1b[0m\\r\\nnext "
                                "line\\x07\n"),
            std::string::npos)
      << bytes_text.out;
}

TEST_F(HostileInput, TruncatedAndFlippedPluginsAndModules) {
  std::vector<Case> cases;
  for (const auto& [what, path] : damaged("plugin", slurp(PELMO_SHIPPED_PLUGIN))) {
    cases.push_back({"plug-in " + what, {"--plugin", path}, -1, ""});
  }
  for (const auto& [what, path] : damaged("module", slurp(PELMO_KERNEL_MODULE_PATH))) {
    // A damaged kernel may spin: the time limit ends it.
    cases.push_back({"module " + what,
                     {"--kernels", path, "--plugin", PELMO_HOSTILE_PLUGIN, "--hyperparameters",
                      "submit", "--time-limit", "60"},
                     -1, ""});
  }
  // A cut file is never run: it is refused as a setup failure.
  for (Case& c : cases) {
    if (c.what.find(" cut at ") != std::string::npos) c.status = 1;
  }
  run_table(cases);
}

}  // namespace
