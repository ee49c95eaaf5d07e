// pelmo-bench: runs solver plug-ins over many seeds, tracks and hyperparameter sets, each
// instance in a pelmo-run process of its own, and records, merges and summarizes the results.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "endings.h"
#include "plan.h"
#include "results.h"
#include "runner.h"
#include "sha256.h"
#include "summary.h"

namespace pelmo::bench {
namespace {

namespace fs = std::filesystem;

// Exit statuses of pelmo-bench.
constexpr int kExitDone = 0;     // every run of the share is recorded with a final ending
constexpr int kExitTrouble = 1;  // runs could not be started or results written (rerun resumes)
constexpr int kExitUsage = 2;    // bad options, or a results file of another configuration
constexpr int kExitRetried = 3;  // every run recorded, some with an ending --retry-failed reruns

// std::exit runs no destructors for the callers' locals. Rows appended so far survive that, since
// each was already handed to write(). Being noreturn, it lets callers use a checked value right
// after the call.
[[noreturn]] void fail(int status, const std::string& message) {
  std::fprintf(stderr, "pelmo-bench: %s\n", message.c_str());
  std::exit(status);
}

// Follows the /proc link to the running binary, so the result does not depend on how the program
// was called. If the link cannot be read the path is empty, and run_batch then looks for pelmo-run
// in the current directory.
fs::path own_directory() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// Hashes the file in pieces of 1 MiB. The digest enters the configuration, so a plug-in rebuilt at
// the same path gives another config_hash and cannot be mixed into the old results file.
std::string sha256_of_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(kExitUsage, "--plugin: cannot read '" + path + "'");
  host::Sha256 sha;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // gcount() is what the read delivered. A file of 2.5 MiB gives 1 MiB, 1 MiB and 0.5 MiB; the
    // short third read puts the stream in a failed state, which ends the loop after its bytes are
    // hashed.
    sha.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                         static_cast<std::size_t>(in.gcount())));
  }
  const auto digest = sha.finish();
  return host::to_hex(digest);
}

// What pelmo-run prints for `option` (--help, --version), or nothing when it fails.
std::string pelmo_run_says(const std::string& pelmo_run, const char* option) {
  // One command, one worker and a limit of 30 seconds. Any end other than exit status 0 leaves the
  // text empty, which run_batch takes as a failed --version or as a --help without the option.
  std::vector<Command> command{{0, {pelmo_run, option}}};
  std::string said;
  run_commands(command, 1, 30, [&](Outcome&& outcome) {
    if (outcome.end.exit_status == 0) said = std::move(outcome.out);
    return true;
  });
  return said;
}

// Returns {} for text of blanks and line ends alone. For "loading\n10%\rdone\r\n" the trimming
// stops at the e of "done", the line found is "10%\rdone", and dropping what stands before its
// last carriage return, as progress output overwrites itself, leaves "done".
std::string last_line(const std::string& text) {
  std::size_t end = text.find_last_not_of("\r\n \t");
  if (end == std::string::npos) return {};
  const std::size_t start = text.find_last_of('\n', end);
  std::string line = text.substr(start == std::string::npos ? 0 : start + 1,
                                 end + 1 - (start == std::string::npos ? 0 : start + 1));
  if (const std::size_t cr = line.find_last_of('\r'); cr != std::string::npos)
    line.erase(0, cr + 1);
  return line;
}

// The row of one finished run.
nlohmann::json row_of(const Config& config, const Run& run, Outcome& outcome) {
  // With exceptions off, bad text gives a discarded value, which becomes null here just as an
  // array or a number does. report_read has to be set before classify(), which receives it as part
  // of outcome.end.
  auto report = nlohmann::json::parse(outcome.out, nullptr, false);
  if (!report.is_object()) report = nullptr;
  outcome.end.report_read = report.is_object();
  const Ending ending = classify(outcome.end);
  // The row names plug-in, track and set by value, not by index, so a line can be read without the
  // header. signal stays null after a timeout, since the batch itself ended that run.
  nlohmann::json row = {
      {"run", run.id},
      {"plugin", config.plugins[run.plugin].path},
      {"plugin_sha256", config.plugins[run.plugin].sha256},
      {"track", config.tracks[run.track]},
      {"hyperparameters", config.hyperparameters[run.hyperparameters]
                              ? nlohmann::json(*config.hyperparameters[run.hyperparameters])
                              : nlohmann::json(nullptr)},
      {"seed_index", run.seed_index},
      {"seed", to_hex(derive_seed(config.base_seed, run.seed_index))},
      {"ending", ending.name},
      {"exit_status", outcome.end.exit_status ? nlohmann::json(*outcome.end.exit_status)
                                              : nlohmann::json(nullptr)},
      {"signal", outcome.end.signal && !outcome.end.timed_out
                     ? nlohmann::json(std::string("SIG") + ::sigabbrev_np(*outcome.end.signal))
                     : nlohmann::json(nullptr)},
      {"stderr", last_line(outcome.err)},
      // Milliseconds are what a wall time of a process start can tell.
      {"wall_time_seconds", std::round(outcome.wall_seconds * 1000) / 1000},
      {"report", report},
      {"distance", nullptr},
      {"runtime_signature", nullptr},
  };
  // "evaluation" is null when the plug-in submitted no solution.
  if (report.is_object() && report.contains("evaluation") && report["evaluation"].is_object() &&
      report["evaluation"].value("average_distance", nlohmann::json()).is_number()) {
    row["distance"] = report["evaluation"]["average_distance"];
  }
  if (report.is_object()) {
    row["runtime_signature"] = report.value("runtime_signature", nlohmann::json());
  } else if (const std::size_t at = outcome.out.rfind("Runtime signature: ");
             at != std::string::npos) {
    // An exhausted plug-in ends the process after printing its signature.
    const std::size_t start = at + std::strlen("Runtime signature: ");
    // Takes the digits after the last such label: "Runtime signature: 4711\n" gives "4711". If
    // digits run to the end of the output, find_first_not_of returns npos and substr shortens the
    // oversized length to what is left.
    row["runtime_signature"] =
        outcome.out.substr(start, outcome.out.find_first_not_of("0123456789", start) - start);
  }
  return row;
}

// Draws one line on standard error that each update overwrites. If that is not a terminal nothing
// is drawn, so logs get no control characters. The clock starts at construction.
class ProgressBar {
 public:
  ProgressBar(std::size_t total) : total_(total), shown_(::isatty(STDERR_FILENO) == 1) {}
  void update(std::size_t done, std::size_t retried) {
    if (!shown_) return;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    constexpr int kWidth = 30;
    // For 7 of 20 runs, 30 * 7 / 20 gives 10 marks and 20 dots. An empty batch gets a full bar
    // without dividing by zero. done must not exceed total_, or the number of dots turns negative.
    const int filled = total_ == 0 ? kWidth : static_cast<int>(kWidth * done / total_);
    std::string bar(filled, '#');
    bar.append(kWidth - filled, '.');
    // Assumes the remaining runs take the average time so far: 7 runs in 70 s with 13 left gives
    // 130 s. With no run done there is no average, so it is 0.
    const double eta = done == 0 ? 0 : elapsed / done * (total_ - done);
    std::fprintf(stderr, "\r\033[K[%s] %zu/%zu runs, %zu to retry, %.0f s, about %.0f s left",
                 bar.c_str(), done, total_, retried, elapsed, eta);
    std::fflush(stderr);
  }
  void finish() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }

 private:
  std::size_t total_;
  bool shown_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// main_of binds these fields to options, so the initial values are the defaults and must agree
// with the help text there. Zero jobs means one per allowed CPU.
struct RunOptions {
  std::vector<std::string> plugins, tracks, hyperparameters;
  bool no_hyperparameters = false;
  std::string base_seed = std::string(64, '0');
  std::uint64_t first_seed = 0, seeds = 1;
  std::optional<std::int64_t> fuel;
  std::optional<std::uint64_t> device_fuel, memory_limit;
  double time_limit = 600;
  unsigned jobs = 0;
  std::string shard = "0/1";
  bool retry_failed = false;
  std::string output;
  std::string pelmo_run;
};

// The steps depend on their order: build the configuration, check the old file against it, rewrite
// that file, list the runs still to do, append a row as each one ends, and rewrite the file in run
// order.
int run_batch(const RunOptions& o) {
  Config config;
  // num_runs() multiplies the list sizes, so an empty list would mean no runs. The empty path in
  // this one entry also makes the loop below leave out --plugin.
  if (o.plugins.empty()) config.plugins.push_back({"", ""});
  for (const auto& p : o.plugins) config.plugins.push_back({p, sha256_of_file(p)});
  config.tracks = o.tracks.empty() ? std::vector<std::string>{"num_queries=10"} : o.tracks;
  for (const auto& h : o.hyperparameters) config.hyperparameters.emplace_back(h);
  // The absent set goes in front because positions decide run numbers. Sets A and B with the flag
  // give absent, A, B; no sets at all give just the absent one.
  if (o.hyperparameters.empty() || o.no_hyperparameters) {
    config.hyperparameters.insert(config.hyperparameters.begin(), std::nullopt);
  }
  auto seed = parse_seed(o.base_seed);
  if (!seed) fail(kExitUsage, "--base-seed: " + seed.error());
  config.base_seed = *seed;
  config.first_seed = o.first_seed;
  config.seeds = o.seeds;
  if (config.seeds == 0) fail(kExitUsage, "--seeds: at least 1");
  config.fuel = o.fuel;
  config.device_fuel = o.device_fuel;
  config.memory_limit = o.memory_limit;
  config.time_limit_seconds = o.time_limit;
  auto shard = parse_shard(o.shard);
  if (!shard) fail(kExitUsage, shard.error());

  std::string pelmo_run = o.pelmo_run;
  if (pelmo_run.empty()) pelmo_run = (own_directory() / "pelmo-run").string();
  if (::access(pelmo_run.c_str(), X_OK) != 0) {
    fail(kExitUsage, "cannot run pelmo-run at " + pelmo_run + " (name it with --pelmo-run)");
  }
  // Part of the configuration: runs of different hosts are not mixed in one file.
  config.pelmo_run_version = last_line(pelmo_run_says(pelmo_run, "--version"));
  if (config.pelmo_run_version.empty()) fail(kExitTrouble, pelmo_run + " --version failed");

  // The file as it stands: a rerun completes it, another configuration's file is refused.
  auto existing = read_results(o.output);
  if (!existing) fail(kExitUsage, existing.error());
  Results results;
  results.config = config;
  if (*existing) {
    // The hash covers what Config::to_json() lists. --jobs, --shard, --retry-failed and the
    // location of pelmo-run are not in it, so a rerun may change them and shards of one batch can
    // be merged.
    if ((*existing)->config.hash() != config.hash()) {
      fail(kExitUsage, o.output + " holds the results of another configuration (config_hash " +
                           (*existing)->config.hash() + ", this batch's " + config.hash() +
                           "); name another --output");
    }
    results.rows = std::move((*existing)->rows);
  }
  // Rewritten first, in order, which also drops a line cut short by an interrupted batch.
  if (auto written = write_results(o.output, results); !written) {
    fail(kExitTrouble, written.error());
  }
  // Has to follow write_results(), which renames a new file over the path: a descriptor opened
  // earlier would still point at the replaced file, and rows appended through it would be lost.
  auto appender = Appender::open(o.output);
  if (!appender) fail(kExitTrouble, appender.error());

  const std::vector<int> cpus = allowed_cpus();
  const unsigned workers = o.jobs != 0 ? o.jobs : static_cast<unsigned>(cpus.size());
  // Each run is held to a share of this process's CPUs, so runs never compete for a core, and
  // the simulated platform is told to use that many threads where pelmo-run can be told.
  const std::size_t per_run = std::max<std::size_t>(1, cpus.size() / workers);
  const bool sim_threads =
      pelmo_run_says(pelmo_run, "--help").find("--sim-threads") != std::string::npos;

  std::vector<Command> commands;
  std::size_t in_share = 0;
  for (std::uint64_t id = 0; id < config.num_runs(); ++id) {
    if (!shard->takes(id)) continue;
    // Counted before the test for an existing row, so the closing message compares the recorded
    // runs with the whole share and not with what this call had left to do.
    ++in_share;
    if (auto it = results.rows.find(id); it != results.rows.end()) {
      if (!o.retry_failed || !is_retried(it->second.ending)) continue;
    }
    const Run run = run_at(config, id);
    Command c;
    c.tag = id;
    // row_of() expects the report that --json asks for. The seed depends on the base seed and the
    // seed index alone, so different plug-ins, tracks and hyperparameter sets meet the same seeds
    // and can be compared run by run.
    c.argv = {pelmo_run, "--json",
              "--seed=" + to_hex(derive_seed(config.base_seed, run.seed_index)),
              "--track=" + config.tracks[run.track]};
    const auto& plugin = config.plugins[run.plugin].path;
    if (!plugin.empty()) c.argv.push_back("--plugin=" + plugin);
    if (const auto& h = config.hyperparameters[run.hyperparameters]) {
      c.argv.push_back("--hyperparameters=" + *h);
    }
    if (config.fuel) c.argv.push_back("--fuel=" + std::to_string(*config.fuel));
    if (config.device_fuel)
      c.argv.push_back("--device-fuel=" + std::to_string(*config.device_fuel));
    if (config.memory_limit) {
      c.argv.push_back("--memory-limit=" + std::to_string(*config.memory_limit));
    }
    if (sim_threads) c.argv.push_back("--sim-threads=" + std::to_string(per_run));
    commands.push_back(std::move(c));
  }

  std::vector<std::vector<int>> cpu_slots;
  if (workers > 1) {
    cpu_slots.resize(workers);
    // With at least as many workers as CPUs each slot holds one CPU, and the modulo wraps around:
    // 6 workers on 4 CPUs get list positions 0, 1, 2, 3, 0, 1.
    if (workers >= cpus.size()) {
      for (std::size_t slot = 0; slot < workers; ++slot)
        cpu_slots[slot] = {cpus[slot % cpus.size()]};
    } else {
      // Slot i takes CPUs [i C / W, (i + 1) C / W): every CPU is used, sizes differ by one at most.
      for (std::size_t slot = 0; slot < workers; ++slot) {
        // Multiplying before dividing spreads the remainder. 10 CPUs for 4 workers give the bounds
        // 0, 2, 5, 7, 10, so slots of 2, 3, 2 and 3 CPUs, none below the per_run of 2.
        for (std::size_t i = slot * cpus.size() / workers; i < (slot + 1) * cpus.size() / workers;
             ++i) {
          cpu_slots[slot].push_back(cpus[i]);
        }
      }
    }
  }

  ProgressBar progress(commands.size());
  std::size_t finished = 0, to_retry = 0;
  std::optional<std::string> trouble;
  const auto started = std::chrono::steady_clock::now();
  double own_times = 0;
  progress.update(0, 0);
  auto failure = run_commands(
      commands, workers, config.time_limit_seconds,
      [&](Outcome&& outcome) {
        const Run run = run_at(config, outcome.tag);
        nlohmann::json row = row_of(config, run, outcome);
        if (is_retried(row["ending"].get<std::string>())) ++to_retry;
        own_times += outcome.wall_seconds;
        // The row goes to the file before the run counts as finished. The error text is kept in
        // trouble because the callback itself returns just a bool.
        if (auto appended = appender->append(row); !appended) {
          trouble = appended.error();
          return false;
        }
        // Replaces the old row when a run is repeated. Until the final rewrite the file holds both
        // lines, and read_results() lets the later one win.
        results.rows.insert_or_assign(run.id, Row::of(row));
        ++finished;
        progress.update(finished, to_retry);
        return true;
      },
      cpu_slots);
  progress.finish();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Puts rows that were appended as runs ended back in run order and drops lines a retry replaced.
  // An append error that came first is the one reported.
  if (auto written = write_results(o.output, results); !written && !trouble) {
    trouble = written.error();
  }
  // Counts what the file holds, including rows from earlier calls. Rows of other shards of the
  // same configuration may be there too and are passed over.
  std::size_t recorded = 0, retried = 0;
  for (const auto& [id, row] : results.rows) {
    if (!shard->takes(id)) continue;
    ++recorded;
    if (is_retried(row.ending)) ++retried;
  }
  std::fprintf(stderr,
               "pelmo-bench: %zu of %zu runs recorded in %s (%zu to retry); ran %zu in %.3f s "
               "with %u workers, the runs' own wall time %.3f s\n",
               recorded, in_share, o.output.c_str(), retried, finished, wall, workers, own_times);
  if (failure) fail(kExitTrouble, *failure + "; a rerun completes " + o.output);
  if (trouble) fail(kExitTrouble, *trouble);
  return retried != 0 ? kExitRetried : kExitDone;
}

// Starts from the first file and adds the others. All inputs are read before the output is
// written, so the output may be one of them. The final dereference of merged needs at least one
// input, which required() on the option ensures.
int merge(const std::vector<std::string>& inputs, const std::string& output) {
  std::optional<Results> merged;
  for (const auto& path : inputs) {
    auto file = read_results(path);
    if (!file) fail(kExitUsage, file.error());
    if (!*file) fail(kExitUsage, path + ": no results file there");
    if (!merged) {
      merged = std::move(**file);
      continue;
    }
    if ((*file)->config.hash() != merged->config.hash()) {
      fail(kExitUsage, path + " holds the results of another configuration (config_hash " +
                           (*file)->config.hash() + ", " + inputs.front() + "'s " +
                           merged->config.hash() + ")");
    }
    for (auto& [id, row] : (*file)->rows) {
      // emplace copies, so row is still whole for the move below. The file named earlier wins
      // unless its ending is one to retry and the later one is final.
      auto [it, inserted] = merged->rows.emplace(id, row);
      // A run found twice keeps a final ending over one to retry.
      if (!inserted && is_retried(it->second.ending) && !is_retried(row.ending)) {
        it->second = std::move(row);
      }
    }
  }
  if (auto written = write_results(output, *merged); !written) fail(kExitTrouble, written.error());
  std::fprintf(stderr, "pelmo-bench: %zu of %llu runs in %s\n", merged->rows.size(),
               static_cast<unsigned long long>(merged->config.num_runs()), output.c_str());
  // Status 3 here means that runs are missing, whatever the endings of those present.
  return merged->rows.size() == merged->config.num_runs() ? kExitDone : kExitRetried;
}

int summary(const std::string& input, bool json, const std::string& chart) {
  auto file = read_results(input);
  if (!file) fail(kExitUsage, file.error());
  if (!*file) fail(kExitUsage, input + ": no results file there");
  const auto groups = summarize(**file);
  const std::string text = json ? summary_json(groups).dump(2) + "\n" : summary_text(groups);
  std::fputs(text.c_str(), stdout);
  if (!chart.empty()) {
    if (auto drawn = write_chart(groups, chart); !drawn) fail(kExitTrouble, drawn.error());
    if (!json) std::printf("chart: %s\n", chart.c_str());
  }
  // Standard output may be buffered, so a full disk can show up as late as this flush; without the
  // check a summary cut short could end with status 0.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    fail(kExitTrouble, "cannot write the summary to standard output");
  }
  return kExitDone;
}

// main_of appends endings_text() directly, hence the last word. The run order and seed rule
// restate run_at() and derive_seed() and have to change with them.
constexpr std::string_view kRunFooter = R"(
Runs, in this order: each plug-in, each track, each hyperparameter set, each seed index from
--first-seed on (--seeds of them); run number = position in that order, from 0. The seed of index I
is SHA-256(base seed's 32 bytes, I as 8 bytes least significant first), in hex on the row.
--shard I/N takes the runs whose number modulo N is I.

The results file is JSON Lines: a header (the configuration and its config_hash), then one row per
run in run order: plug-in, its SHA-256, track, hyperparameters, seed index and seed, ending, exit
status or signal, pelmo-run's last line of standard error, wall time, the whole pelmo-run --json
report (every key it has), the average distance and the runtime signature. A rerun with the same
options skips the runs already recorded; --retry-failed also runs again those whose ending says
they could not be measured. Endings:
)";

constexpr std::string_view kExitFooter = R"(
Exit status: 0 every run of the share recorded with a final ending; 3 every run recorded, some with
an ending --retry-failed runs again; 1 runs could not be started, the batch was interrupted or
results not written (what finished is kept, a rerun completes it); 2 bad options, or a results file
of another configuration.
)";

// Options are bound to the locals by reference and hold the user's values only after parse(). One
// subcommand is required, so whatever is neither run nor merge at the end must be summary.
int main_of(int argc, char** argv) {
  CLI::App app{
      "Runs solver plug-ins over many seeds, tracks and hyperparameter sets with "
      "pelmo-run, and merges and summarizes the results."};
  app.require_subcommand(1);
  app.set_help_flag("-h,--help", "print this text and exit");

  RunOptions o;
  CLI::App* run = app.add_subcommand("run", "run a batch (or its share, or what is left of it)");
  run->footer(std::string(kRunFooter) + endings_text() + std::string(kExitFooter));
  run->add_option("--plugin", o.plugins, "a plug-in to run (repeatable; default: pelmo-run's own)")
      ->type_name("PATH");
  run->add_option("--track", o.tracks, "a track (repeatable; default: num_queries=10)")
      ->type_name("TEXT");
  run->add_option("--hyperparameters", o.hyperparameters,
                  "a hyperparameter set (repeatable; default: absent)")
      ->type_name("TEXT");
  run->add_flag("--with-absent-hyperparameters", o.no_hyperparameters,
                "run without hyperparameters too, before the sets given");
  run->add_option("--base-seed", o.base_seed, "64 hex digits (default: all zero)")
      ->type_name("HEX");
  run->add_option("--first-seed", o.first_seed, "the first seed index (default: 0)");
  run->add_option("--seeds", o.seeds, "how many seed indexes (default: 1)");
  run->add_option("--fuel", o.fuel, "pelmo-run's --fuel for every run");
  run->add_option("--device-fuel", o.device_fuel, "pelmo-run's --device-fuel for every run");
  run->add_option("--memory-limit", o.memory_limit, "pelmo-run's --memory-limit for every run");
  run->add_option("--time-limit", o.time_limit,
                  "seconds a run may take before its process group is killed (default: 600; 0: "
                  "none)");
  run->add_option("--jobs,-j", o.jobs, "runs at a time (default: the CPUs this process may use)");
  run->add_option("--shard", o.shard, "run only share I of N (0 <= I < N)")->type_name("I/N");
  run->add_flag("--retry-failed", o.retry_failed, "run again the recorded runs to retry");
  run->add_option("--output,-o", o.output, "the results file (JSON Lines), created or completed")
      ->required();
  run->add_option("--pelmo-run", o.pelmo_run,
                  "the pelmo-run to use (default: the one beside "
                  "pelmo-bench)");

  std::vector<std::string> inputs;
  std::string merged;
  CLI::App* merge_app = app.add_subcommand(
      "merge", "combine results files of one configuration (shards) into one, in run order");
  merge_app->add_option("inputs", inputs, "results files")->required();
  merge_app->add_option("--output,-o", merged, "the merged file")->required();
  merge_app->footer(
      "\nExit status: 0 every run of the configuration is there; 3 some are "
      "missing; 2 files of different configurations or unreadable.\n");

  std::string input, chart;
  bool json = false;
  CLI::App* summary_app =
      app.add_subcommand("summary",
                         "per plug-in, track and hyperparameter set: endings, mean, "
                         "standard deviation and percentiles");
  summary_app->add_option("results", input, "a results file")->required();
  summary_app->add_flag("--json", json, "the summary as JSON");
  summary_app
      ->add_option("--chart", chart,
                   "also draw average distance against fuel per plug-in into this PNG "
                   "(with gnuplot; the data and script beside it as .dat and .gp)")
      ->type_name("PNG");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 raises a ParseError for --help too. exit() prints the text and returns 0 in that case;
    // its various error codes all become status 2.
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  if (run->parsed()) return run_batch(o);
  if (merge_app->parsed()) return merge(inputs, merged);
  return summary(input, json, chart);
}

}  // namespace
}  // namespace pelmo::bench

// Catches what the libraries throw and returns the same number as kExitTrouble. fail() does not
// pass through here, as it exits directly.
int main(int argc, char** argv) {
  try {
    return pelmo::bench::main_of(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pelmo-bench: %s\n", e.what());
    return 1;
  }
}
