// pelmo-bench over real pelmo-run processes: every ending recorded as a row of its own, a killed
// batch completed by a rerun, shards merged, and the summary recomputed from the results file.
#include <fcntl.h>
#include <pty.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

// The batch's time limit: what the hung plug-in takes, and what the others stay well under (a
// sanitizer build runs pelmo-run several times slower).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELMO_BENCH_TEST_SANITIZED 1
#endif
#endif
#if defined(PELMO_BENCH_TEST_SANITIZED)
constexpr bool kSanitized = true;
// Kept as text because it is passed to --time-limit as it stands; the endings test converts it
// back to get the least wall time of a hung run.
constexpr const char* kTimeLimit = "30";
#else
constexpr bool kSanitized = false;
constexpr const char* kTimeLimit = "3";
#endif



using nlohmann::json;

// The process id keeps test processes that run at the same time apart. Within one process a name
// gives the same path each time, so tests remove an old results file before they start a new
// batch.
std::string temp_path(const std::string& name) {
  return testing::TempDir() + "pelmo_bench_" + std::to_string(getpid()) + "_" + name;
}

// Binary mode keeps the bytes of the PNG as they are. A file that cannot be opened reads as an
// empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Starts the bench without waiting for it: standard output is discarded and standard error goes to
// err_path. The caller has to reap the returned process, and gets -1 if the fork failed.
pid_t start_bench(const std::vector<std::string>& args, const std::string& err_path) {
  std::vector<std::string> command{PELMO_BENCH_PATH};
  command.insert(command.end(), args.begin(), args.end());
  const pid_t child = fork();
  if (child == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int out = open("/dev/null", O_WRONLY);
    // 126 marks a failed redirection and 127 a failed exec, so neither passes for a status the
    // tests expect. _exit also leaves alone the stdio buffers copied from the parent.
    if (err < 0 || out < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    std::vector<char*> argv;
    // The pointers refer to the strings in command, which stay in place until execv replaces the
    // process.
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

struct Outcome {
  // Stays -1 when the process could not be started or did not exit by itself, for example when a
  // signal ended it.
  int status = -1;
  std::string err;
};

// Runs the bench to its end. Every call writes to the same error file, which is truncated at each
// start, so err holds this run's output only and calls must not overlap.
Outcome bench(const std::vector<std::string>& args) {
  const std::string err_path = temp_path("stderr");
  const pid_t child = start_bench(args, err_path);
  int wstatus = 0;
  Outcome outcome;
  if (child > 0 && waitpid(child, &wstatus, 0) == child && WIFEXITED(wstatus)) {
    outcome.status = WEXITSTATUS(wstatus);
  }
  outcome.err = slurp(err_path);
  return outcome;
}

// One JSON value per line: the header at index 0, then the rows. A line that is not complete JSON
// makes json::parse throw.
std::vector<json> lines_of(const std::string& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// The file without what differs between two runs of the same batch: the wall times.
std::vector<json> comparable(const std::string& path) {
  auto lines = lines_of(path);
  // Erasing a key that is absent does nothing, so the header passes through unchanged.
  for (auto& line : lines) line.erase("wall_time_seconds");
  return lines;
}

// Reports carry their counts as decimal strings; a plain JSON number here would make the get
// throw.
std::int64_t figure(const json& value) { return std::stoll(value.get<std::string>()); }

// Two solvers that answer and give distances, over a few seeds and two hyperparameter sets.
const std::vector<std::string> kGoodBatch = {"run",
                                             "--plugin",
                                             PELMO_EXAMPLE_PLUGIN,
                                             "--plugin",
                                             PELMO_RETIRED_PLUGIN,
                                             "--with-absent-hyperparameters",
                                             "--hyperparameters",
                                             R"({"batch_size": 3})",
                                             "--jobs",
                                             "3"};

// Takes args by value, so kGoodBatch stays unchanged when a test adds its own options.
std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(PelmoBench, EveryEndingIsARowAndTheBatchGoesOn) {
  const std::string out = temp_path("endings.jsonl");
  std::remove(out.c_str());
  // An empty exit_status or a null signal stands for a JSON null in the row. A timed-out run has
  // neither.
  struct Expected {
    const char* plugin;
    const char* ending;
    std::optional<int> exit_status;
    const char* signal;
  };
  // The order counts: the plug-ins are passed to the bench in this order, and the rows are matched
  // to the entries by position.
  const Expected expected[] = {
      {PELMO_RETIRED_PLUGIN, "report", 0, nullptr},
      {PELMO_EXHAUSTS_PLUGIN, "out_of_fuel", 87, nullptr},
      {PELMO_EXAMPLE_PLUGIN, "report", 0, nullptr},
      {PELMO_OVER_LIMIT_PLUGIN, "memory_limit", 82, nullptr},
      // A sanitizer reports the fault itself and exits with 1 instead of dying of the signal.
      kSanitized ? Expected{PELMO_CRASHES_PLUGIN, "exited_early", 3, nullptr}
                 : Expected{PELMO_CRASHES_PLUGIN, "crashed", std::nullopt, "SIGSEGV"},
      {PELMO_HANGS_PLUGIN, "timed_out", std::nullopt, nullptr},
  };
  // Four jobs run at once, yet the rows are expected in run order, whichever process finishes
  // first.
  std::vector<std::string> args = {
      "run",      "-o",           out, "--seeds", "2", "--fuel", "5000000", "--memory-limit",
      "16777216", "--time-limit", kTimeLimit, "--jobs",  "4"};
  for (const auto& e : expected) args.insert(args.end(), {"--plugin", e.plugin});
  const auto first = bench(args);
  EXPECT_EQ(first.status, 3) << first.err;  // recorded, some to retry
  EXPECT_EQ(first.err.find('\r'), std::string::npos) << "a progress bar off a terminal";
  const auto lines = lines_of(out);
  // One header and two seeds for each of the six plug-ins: 13 lines.
  ASSERT_EQ(lines.size(), 1 + std::size(expected) * 2) << slurp(out);
  EXPECT_EQ(lines[0]["pelmo_bench_results"], 1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const json& row = lines[i];
    const Expected& e = expected[(i - 1) / 2];
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["run"], i - 1);
    EXPECT_EQ(row["plugin"], e.plugin);
    EXPECT_EQ(row["seed_index"], (i - 1) % 2);
    EXPECT_EQ(row["ending"], e.ending);
    EXPECT_EQ(row["exit_status"], e.exit_status ? json(*e.exit_status) : json(nullptr));
    EXPECT_EQ(row["signal"], e.signal ? json(e.signal) : json(nullptr));
    EXPECT_EQ(row["report"].is_object(), std::string(e.ending) == "report");
  }
  // The figures a run leaves: the example's distance, the exhausted run's signature.
  EXPECT_TRUE(lines[5]["distance"].is_number());
  EXPECT_GT(figure(lines[5]["report"]["fuel"]["consumed"]), 0);
  EXPECT_TRUE(lines[3]["runtime_signature"].is_string());
  EXPECT_GE(lines[11]["wall_time_seconds"].get<double>(), std::stod(kTimeLimit));

  // A rerun runs nothing; with --retry-failed only the crashed and hung runs run again.
  const std::string before = slurp(out);
  const auto again = bench(args);
  // The status is still 3 although nothing ran, because the rows to retry are still in the file.
  // The byte comparison that follows includes the wall times, so a row run again would show.
  EXPECT_EQ(again.status, 3) << again.err;
  EXPECT_EQ(slurp(out), before);
  EXPECT_NE(again.err.find("ran 0 in"), std::string::npos) << again.err;
  const auto retried = bench(with(args, {"--retry-failed"}));
  EXPECT_EQ(retried.status, 3) << retried.err;
  // (Under a sanitizer the crash is an exit, which is final: only the hung runs.)
  const std::string ran = kSanitized ? "ran 2 in" : "ran 4 in";
  // Two seeds each of the crashed and the hung plug-in make four. Runs that ended out of fuel or
  // over the memory limit are final and are not repeated.
  EXPECT_NE(retried.err.find(ran), std::string::npos) << retried.err;
  // A retried run replaces its old row, so the file does not grow.
  EXPECT_EQ(lines_of(out).size(), lines.size());
}

TEST(PelmoBench, AKilledBatchIsCompletedToTheSameFile) {
  // Dozens of pelmo-run processes, killed and resumed: too slow under a sanitizer's run time.
  if (kSanitized) GTEST_SKIP() << "not under a sanitizer";
  const std::string whole = temp_path("whole.jsonl");
  const std::string resumed = temp_path("resumed.jsonl");
  for (const auto& p : {whole, resumed}) std::remove(p.c_str());
  const auto args = with(kGoodBatch, {"--seeds", "24"});
  // The uninterrupted batch is the reference for the resumed and the merged files: 24 seeds, two
  // plug-ins and two hyperparameter settings, 96 runs in all.
  ASSERT_EQ(bench(with(args, {"-o", whole})).status, 0);

  const pid_t child = start_bench(with(args, {"-o", resumed}), temp_path("killed.err"));
  ASSERT_GT(child, 0);
  // Killed outright once some rows are in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reads the file afresh at each poll and counts line feeds; ten of them mean the header and nine
  // rows. A file that does not exist yet counts as zero. The temporary stream lives until the
  // whole condition is evaluated, so the iterators stay valid.
  while (std::count(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(resumed)),
                    std::istreambuf_iterator<char>(), '\n') < 10 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // SIGKILL cannot be caught, so the bench gets no chance to tidy up its file. The wait makes sure
  // the process is gone before the file is read.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const std::size_t rows_at_kill = lines_of(resumed).size() - 1;
  EXPECT_LT(rows_at_kill, 2u * 2 * 24) << "the batch ended before it was killed";
  // Has no closing quote, brace or line feed, as an interrupted write would leave it. The
  // comparison after the rerun can hold only if this fragment is dropped and run 3 appears once
  // and complete.
  std::ofstream(resumed, std::ios::app) << R"({"run":3,"ending":"rep)";  // a line cut short

  const auto rerun = bench(with(args, {"-o", resumed}));
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(comparable(resumed), comparable(whole));

  // Shards of the same batch merge into the same file.
  std::vector<std::string> merge_args = {"merge", "-o", temp_path("merged.jsonl")};
  for (int i = 0; i < 3; ++i) {
    const std::string shard = temp_path("shard" + std::to_string(i) + ".jsonl");
    std::remove(shard.c_str());
    // Shards are numbered from 0, so the three are 0/3, 1/3 and 2/3. Each is a finished batch of
    // its own and must exit with 0.
    ASSERT_EQ(bench(with(args, {"-o", shard, "--shard", std::to_string(i) + "/3"})).status, 0);
    merge_args.push_back(shard);
  }
  const auto merged = bench(merge_args);
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(comparable(temp_path("merged.jsonl")), comparable(whole));

  // Files of another configuration are refused, by merge and by a batch completing one.
  const std::string other = temp_path("other.jsonl");
  std::remove(other.c_str());
  // Same plug-ins and hyperparameters, but one seed instead of 24; that alone makes it another
  // configuration.
  ASSERT_EQ(bench(with(kGoodBatch, {"--seeds", "1", "-o", other})).status, 0);
  const auto mixed = bench({"merge", "-o", temp_path("mixed.jsonl"), whole, other});
  // A refusal exits with 2, distinct from the 3 of a batch that was recorded with runs left to
  // retry.
  EXPECT_EQ(mixed.status, 2);
  EXPECT_NE(mixed.err.find("another configuration"), std::string::npos) << mixed.err;
  const auto reused = bench(with(args, {"-o", other}));
  EXPECT_EQ(reused.status, 2);
  EXPECT_NE(reused.err.find("another configuration"), std::string::npos) << reused.err;
}

TEST(PelmoBench, AProgressBarOnATerminal) {
  const std::string out = temp_path("progress.jsonl");
  std::remove(out.c_str());
  int terminal = -1;
  // The child gets a pseudo-terminal as its standard input, output and error, which is what brings
  // out the progress bar. Under start_bench standard error is a file, and the endings test
  // requires that no carriage return appears there.
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(PELMO_BENCH_PATH, PELMO_BENCH_PATH, "run", "--seeds", "3", "-o", out.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string shown;
  char buffer[4096];
  // The output is drained before the wait, since a child facing a full terminal buffer would block
  // and never exit. Once the child's side closes, read returns 0 or, on Linux, an error, and
  // either ends the loop.
  for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  close(terminal);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << shown;
  EXPECT_NE(shown.find("] 3/3 runs, 0 to retry"), std::string::npos) << shown;
  // Carriage return and erase to the end of the line: the bar is redrawn in place.
  EXPECT_NE(shown.find("\r\033[K"), std::string::npos) << shown;
}

// The percentile the summary documents: linear between the nearest ranks.
double percentile(std::vector<double> v, double p) {
  // v is a copy, so sorting leaves the caller's values in order. It must not be empty, because
  // size() - 1 would wrap around; the lists passed in are created by their first value.
  std::sort(v.begin(), v.end());
  // For six values and p = 90 the rank is 0.9 * 5 = 4.5, so the result lies halfway between v[4]
  // and v[5].
  const double rank = p / 100 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(rank);
  // Capped for the case where lo is already the last index, as with a single value.
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

TEST(PelmoBench, SummaryFiguresAreThoseOfTheRowsAndTheChartPlotsThem) {
  const std::string out = temp_path("summary.jsonl");
  std::remove(out.c_str());
  ASSERT_EQ(bench(with(kGoodBatch, {"--seeds", "6", "-o", out})).status, 0);
  const std::string png = temp_path("chart.png");
  const std::string summary_path = temp_path("summary.json");
  {
    // The summary's JSON goes to a file through the shell-free start above: run it by hand here.
    const pid_t child = fork();
    if (child == 0) {
      // Standard output becomes the summary file, which bench() cannot offer because it discards
      // that stream.
      const int fd = open(summary_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      execl(PELMO_BENCH_PATH, PELMO_BENCH_PATH, "summary", out.c_str(), "--json", "--chart",
            png.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    const bool gnuplot = access("/usr/bin/gnuplot", X_OK) == 0;
    ASSERT_TRUE(WIFEXITED(wstatus));
    // Without gnuplot the chart cannot be drawn and the bench must say so with status 1. This is
    // checked before the skip, so that path is tested too.
    ASSERT_EQ(WEXITSTATUS(wstatus), gnuplot ? 0 : 1);
    if (!gnuplot) GTEST_SKIP() << "gnuplot is not installed (scripts/bootstrap installs it)";
  }
  const json summary = json::parse(slurp(summary_path));

  // Recomputed from the rows, grouped by plug-in, track and hyperparameters.
  std::map<std::string, std::map<std::string, std::vector<double>>> values;
  std::map<std::string, std::map<std::string, int>> endings;
  const auto lines = lines_of(out);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const json& row = lines[i];
    // dump() writes object keys in sorted order, so equal settings give equal text, and the same
    // key can be rebuilt from a summary group below.
    const std::string key = row["plugin"].get<std::string>() + "|" + row["track"].dump() + "|" +
                            row["hyperparameters"].dump();
    ++endings[key][row["ending"]];
    auto& v = values[key];
    // A row without a numeric distance adds no entry, so a plug-in that gives none has no distance
    // list for the loop below to check.
    if (row["distance"].is_number()) v["distance"].push_back(row["distance"]);
    v["fuel"].push_back(std::stod(row["report"]["fuel"]["consumed"].get<std::string>()));
    v["device_fuel"].push_back(std::stod(row["report"]["gpu"]["fuel_used"].get<std::string>()));
    v["host_memory_peak"].push_back(
        std::stod(row["report"]["host_memory"]["peak"].get<std::string>()));
    v["wall_time_seconds"].push_back(row["wall_time_seconds"]);
  }
  // Two plug-ins times two hyperparameter settings, absent and given.
  ASSERT_EQ(summary["groups"].size(), 4u);
  for (const json& g : summary["groups"]) {
    const std::string key = g["plugin"].get<std::string>() + "|" + g["track"].dump() + "|" +
                            g["hyperparameters"].dump();
    SCOPED_TRACE(key);
    // Checked first because operator[] on the maps would quietly create an empty group for an
    // unknown key.
    ASSERT_TRUE(values.contains(key));
    EXPECT_EQ(g["endings"], json(endings[key]));
    for (const auto& [metric, v] : values[key]) {
      double sum = 0;
      for (double x : v) sum += x;
      const double mean = sum / static_cast<double>(v.size());
      double squares = 0;
      for (double x : v) squares += (x - mean) * (x - mean);
      const json& s = g[metric];
      EXPECT_EQ(s["count"], v.size()) << metric;
      EXPECT_NEAR(s["mean"].get<double>(), mean, 1e-9 * std::abs(mean)) << metric;
      // The sample deviation, divided by n - 1, here 5 for the six seeds of a group. The added
      // 1e-12 keeps the tolerance above zero when the mean is zero.
      EXPECT_NEAR(s["stddev"].get<double>(), std::sqrt(squares / (v.size() - 1)),
                  1e-9 * std::abs(mean) + 1e-12)
          << metric;
      for (auto [name, p] : {std::pair{"p50", 50.0}, {"p90", 90.0}, {"p99", 99.0}}) {
        EXPECT_NEAR(s[name].get<double>(), percentile(v, p), 1e-9 * std::abs(mean)) << metric;
      }
    }
    if (g["plugin"] == PELMO_RETIRED_PLUGIN) EXPECT_EQ(g["distance"]["count"], 0);
  }

  // The chart: a PNG of the drawn size, and its data one series (the example's: the retired
  // solver gives no distance) with a point per hyperparameter set at the summary's means.
  const std::string image = slurp(png);
  // The 8-byte signature is followed by the first chunk: 4 bytes of length, the type IHDR at 12,
  // the width at 16 and the height at 20. 24 bytes therefore cover all that is read.
  ASSERT_GE(image.size(), 24u);
  EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(image.substr(12, 4), "IHDR");
  // PNG numbers are big-endian. Each char goes through uint8_t first, because a signed char would
  // extend its sign: 650 is 0x028A, and 0x8A would otherwise fill the upper bytes with ones.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(image[at])) << 24) |
           (std::uint32_t(std::uint8_t(image[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(image[at + 2])) << 8) | std::uint8_t(image[at + 3]);
  };
  EXPECT_EQ(be32(16), 1000u);
  EXPECT_EQ(be32(20), 650u);
  // The chart's data file lies next to the image, with .png replaced by .dat.
  std::ifstream data(std::string(png).replace(png.size() - 4, 4, ".dat"));
  std::vector<std::string> series;
  std::vector<std::vector<double>> points;
  for (std::string line; std::getline(data, line);) {
    // The prefix is 10 characters long, so the rest of the line is the series name.
    if (line.starts_with("# series: ")) series.push_back(line.substr(10));
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    // The columns are mean fuel, mean distance, and then the deviation of each in the same order.
    std::vector<double> point(4);
    for (double& x : point) fields >> x;
    points.push_back(point);
  }
  EXPECT_EQ(series, std::vector<std::string>{"libexact_search.so"});
  ASSERT_EQ(points.size(), 2u);
  // The example plug-in comes first in the batch, so its two groups are expected first in the
  // summary; the next line verifies that.
  std::vector<json> example{summary["groups"][0], summary["groups"][1]};
  for (const json& g : example) ASSERT_EQ(g["plugin"], PELMO_EXAMPLE_PLUGIN);
  // The points are expected in order of mean fuel, while the groups may come in another order, so
  // they are sorted before being compared by index.
  std::sort(example.begin(), example.end(), [](const json& a, const json& b) {
    return a["fuel"]["mean"].get<double>() < b["fuel"]["mean"].get<double>();
  });
  for (std::size_t i = 0; i < 2; ++i) {
    const json& g = example[i];
    EXPECT_DOUBLE_EQ(points[i][0], g["fuel"]["mean"].get<double>());
    EXPECT_DOUBLE_EQ(points[i][1], g["distance"]["mean"].get<double>());
    EXPECT_DOUBLE_EQ(points[i][2], g["fuel"]["stddev"].get<double>());
    EXPECT_DOUBLE_EQ(points[i][3], g["distance"]["stddev"].get<double>());
  }
}

}  // namespace
