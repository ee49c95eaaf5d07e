// Runs commands as child processes, a bounded number at a time, each in a process group of its
// own that is killed whole at its time limit or when it ends (so nothing it started stays behind).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "endings.h"

namespace pelmo::bench {

struct Command {
  std::uint64_t tag = 0;          // handed back with the outcome
  std::vector<std::string> argv;  // argv[0] a path
};

struct Outcome {
  std::uint64_t tag = 0;
  ProcessEnd end;
  std::string out;          // standard output (at most kMaxOutputBytes)
  std::string err;          // the end of standard error (at most kMaxErrorBytes)
  double wall_seconds = 0;  // from start to the reaping of the process
};

inline constexpr std::size_t kMaxOutputBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxErrorBytes = std::size_t{64} << 10;

// Runs `commands` with at most `workers` at a time, `time_limit_seconds` each (0: none), calling
// `done` for each as it ends, in the order they end, on this thread. `done` returning false stops
// starting new ones (running ones are still waited for). Returns a message when a process cannot
// be started at all.
// With `cpu_slots` (one CPU set per worker), each process runs on the set of a worker slot no
// other running process holds.
std::optional<std::string> run_commands(const std::vector<Command>& commands, unsigned workers,
                                        double time_limit_seconds,
                                        const std::function<bool(Outcome&&)>& done,
                                        const std::vector<std::vector<int>>& cpu_slots = {});

// The CPUs this process may run on.
[[nodiscard]] std::vector<int> allowed_cpus();

}  // namespace pelmo::bench
