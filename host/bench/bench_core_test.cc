// pelmo-bench's parts without processes: seeds, run order and shards, the configuration's
// identity, the endings table, the results file's reading, and the statistics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "endings.h"
#include "plan.h"
#include "results.h"
#include "summary.h"

namespace pelmo::bench {
namespace {

// Two plug-ins, two tracks, two hyperparameter choices and five seeds make 40 runs, with seed
// indexes 7 to 11. The first hyperparameter choice is none at all, which is distinct from an empty
// text.
Config small_config() {
  Config c;
  c.plugins = {{"a.so", "aa"}, {"b.so", "bb"}};
  c.tracks = {"num_queries=10", "num_queries=20"};
  c.hyperparameters = {std::nullopt, std::string(R"({"k":1})")};
  c.seeds = 5;
  c.first_seed = 7;
  return c;
}

TEST(BenchPlan, SeedsAreTheDocumentedHash) {
  // SHA-256 of 32 zero bytes followed by the index as 8 little-endian bytes.
  const Seed zero{};
  // Index 0 is eight zero bytes in either byte order, so only the digest for index 1 pins the
  // little-endian encoding.
  EXPECT_EQ(to_hex(derive_seed(zero, 0)),
            "2c34ce1df23b838c5abf2a7f6437cca3d3067ed509ff25f11df6b11b582b51eb");
  EXPECT_EQ(to_hex(derive_seed(zero, 1)),
            "19ea44be89eece0fd4ec7482049f472a11af19384bffb38a88e77b3b1dd54c19");
}

// The seed varies fastest, then the hyperparameters. With five seeds, run 5 is seed 7 of the
// second set, and the last run, 39, has every choice at its end, with seed index 7 + 5 - 1 = 11.
TEST(BenchPlan, RunOrderAndShardsCoverEveryRunOnce) {
  const Config c = small_config();
  ASSERT_EQ(c.num_runs(), 2u * 2 * 2 * 5);
  const bench::Run last = run_at(c, c.num_runs() - 1);
  EXPECT_EQ(last.plugin, 1u);
  EXPECT_EQ(last.track, 1u);
  EXPECT_EQ(last.hyperparameters, 1u);
  EXPECT_EQ(last.seed_index, 11u);
  const bench::Run sixth = run_at(c, 5);  // the first of the second hyperparameter set
  EXPECT_EQ(sixth.hyperparameters, 1u);
  EXPECT_EQ(sixth.seed_index, 7u);
  EXPECT_EQ(sixth.track, 0u);
  for (std::uint64_t n : {1u, 3u, 4u, 7u}) {
    // A multiset keeps duplicates. Forty entries in all and forty distinct ones together show that
    // each run falls in exactly one shard, also for 3 and 7, which don't divide 40.
    std::multiset<std::uint64_t> taken;
    for (std::uint64_t i = 0; i < n; ++i) {
      for (std::uint64_t id = 0; id < c.num_runs(); ++id) {
        if (Shard{i, n}.takes(id)) taken.insert(id);
      }
    }
    EXPECT_EQ(taken.size(), c.num_runs()) << n;
    EXPECT_EQ(std::set(taken.begin(), taken.end()).size(), c.num_runs()) << n;
  }
}

TEST(BenchPlan, ShardTexts) {
  // The index counts from 0 and must be below the count, so 4/4 is refused while 3/4 is the last
  // shard of four. Signs, inner spaces and trailing characters are refused too.
  for (const char* bad : {"", "1", "4/4", "-1/4", "1/0", "a/b", "1/4x", "1 /4"}) {
    EXPECT_FALSE(parse_shard(bad).has_value()) << bad;
  }
  auto shard = parse_shard("3/4");
  ASSERT_TRUE(shard.has_value());
  EXPECT_EQ(shard->index, 3u);
  EXPECT_EQ(shard->count, 4u);
}

TEST(BenchPlan, ConfigurationRoundTripsAndItsHashSeesEveryField) {
  const Config c = small_config();
  auto back = Config::from_json(c.to_json());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->hash(), c.hash());
  // Seven copies, each with one edit, so a hash that ignores one of the edited fields fails on its
  // own copy, and the failure prints that copy's JSON.
  std::vector<Config> changed(7, c);
  changed[0].plugins[0].sha256 = "ab";
  changed[1].tracks.pop_back();
  // Turns no hyperparameters into an empty text; the hash must tell the two apart.
  changed[2].hyperparameters[0] = "";
  changed[3].seeds = 6;
  changed[4].fuel = 1;
  // The seed's last byte, so a hash over only a prefix of the seed would be caught.
  changed[5].base_seed[31] = 1;
  changed[6].pelmo_run_version = "pelmo-run 9";
  for (const auto& other : changed) EXPECT_NE(other.hash(), c.hash()) << other.to_json();
}

TEST(BenchEndings, ExitStatusesAndSignals) {
  struct Case {
    ProcessEnd end;
    const char* name;
    bool retried;
  };
  // Each end reads: exit status, signal, whether the batch's time limit struck, whether a report
  // was read. The row with signal 9 also has the time limit set, and classify must test that first
  // or the run would count as crashed.
  const Case cases[] = {
      {{0, {}, false, true}, "report", false},        {{0, {}, false, false}, "bad_report", true},
      {{1, {}, false, true}, "setup_failed", true},   {{2, {}, false, true}, "refused", true},
      {{82, {}, false, true}, "memory_limit", false}, {{87, {}, false, true}, "out_of_fuel", false},
      {{5, {}, false, true}, "unknown_exit", true},   {{{}, 6, false, true}, "crashed", true},
      {{{}, 9, true, true}, "timed_out", true},     {{3, {}, false, true}, "exited_early", false},
      {{124, {}, false, true}, "timed_out", true},     {{4, {}, false, true}, "mismatch", false},
  };
  for (const auto& c : cases) {
    const Ending e = classify(c.end);
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.retried, c.retried) << c.name;
    // The lookup by name must agree with classify, also for names such as crashed that have no row
    // in the status table and fall through to the default of retrying.
    EXPECT_EQ(is_retried(e.name), c.retried) << c.name;
  }
  EXPECT_TRUE(is_retried("an ending of a later version"));
}

TEST(BenchResults, ACutShortLastLineIsDroppedAndRowsComeBackInOrder) {
  const std::string path = testing::TempDir() + "bench_results_" + std::to_string(getpid());
  Results results;
  results.config = small_config();
  // Inserted out of order, so that the ascending ids expected below come from the container and
  // not from the order of insertion.
  for (std::uint64_t id : {4u, 1u, 9u})
    results.rows[id] = Row::of({{"run", id}, {"ending", "report"}});
  ASSERT_TRUE(write_results(path, results).has_value());
  {
    // Appends half a row with no newline. Reading must still succeed, with run 2 simply absent.
    std::ofstream out(path, std::ios::app);
    out << R"({"run":2,"ending":"rep)";  // a write cut short
  }
  auto read = read_results(path);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->config.hash(), results.config.hash());
  std::vector<std::uint64_t> ids;
  for (const auto& [id, row] : (*read)->rows) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 4, 9}));

  // The temporary stream truncates the file and closes it at the end of the statement, so the read
  // below sees the whole line. A bad first line is an error, whereas a missing file is a success
  // holding no results.
  std::ofstream(path) << "{\"not\":\"a header\"}\n";
  EXPECT_FALSE(read_results(path).has_value());
  std::remove(path.c_str());
  auto absent = read_results(path);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST(BenchSummary, Statistics) {
  struct Case {
    std::vector<double> values;
    Stats want;
  };
  // Expected values are count, mean, standard deviation, min, p50, p90, p99, max. The deviation
  // divides by n - 1: for 10 and 0 it is sqrt(50 / 1). Percentiles interpolate at rank p * (n -
  // 1): for 1, 2, 3, 4 the p90 rank is 0.9 * 3 = 2.7, giving 3.7.
  const Case cases[] = {
      {{}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{5}, {1, 5, 0, 5, 5, 5, 5, 5}},
      {{4, 1, 3, 2}, {4, 2.5, 1.2909944487358056, 1, 2.5, 3.7, 3.97, 4}},
      {{10, 0}, {2, 5, 7.0710678118654755, 0, 5, 9, 9.9, 10}},
  };
  for (const auto& c : cases) {
    const Stats s = stats_of(c.values);
    EXPECT_EQ(s.count, c.want.count);
    // The first element names std::pair to give the list its type; the braced ones after it
    // convert to that type.
    for (auto [got, want] : {std::pair{s.mean, c.want.mean},
                             {s.stddev, c.want.stddev},
                             {s.min, c.want.min},
                             {s.p50, c.want.p50},
                             {s.p90, c.want.p90},
                             {s.p99, c.want.p99},
                             {s.max, c.want.max}}) {
      EXPECT_NEAR(got, want, 1e-12) << testing::PrintToString(c.values);
    }
  }
}

TEST(BenchSummary, ChartTextsCannotBecomeGnuplotCommands) {
  if (access("/usr/bin/gnuplot", X_OK) != 0) GTEST_SKIP() << "gnuplot is not installed";
  namespace fs = std::filesystem;
  const fs::path dir = testing::TempDir() + "bench_chart_" + std::to_string(getpid());
  fs::create_directories(dir);
  const fs::path previous = fs::current_path();
  fs::current_path(dir);  // gnuplot's, where an injected command would leave its file
  Group g;
  // The quote would end a single-quoted gnuplot string, and the text after it would then run as a
  // command creating the file ran.
  g.plugin = "./x'; system('touch ran') #.so";  // a series title
  g.track = "num_queries=10";
  const Stats one{1, 2, 0, 2, 2, 2, 2, 2};
  for (const char* name : kMetrics) g.metrics.emplace_back(name, one);
  const std::string png = "it'; system('touch ran'); '.png";  // the output's and data's names
  auto drawn = write_chart({g}, png);
  // The checks are EXPECT, not ASSERT, so a failure still reaches the lines that restore the
  // working directory and delete the temporary one.
  EXPECT_TRUE(drawn.has_value()) << drawn.error();
  EXPECT_FALSE(fs::exists("ran"));
  // The chart must exist under exactly this name, so dropping or altering the quotes would fail as
  // well.
  EXPECT_TRUE(fs::exists(png));
  fs::current_path(previous);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelmo::bench
