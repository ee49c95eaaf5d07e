// pelmo-run runs as two processes: the parent supervises, the child does the run (loads the
// plug-in, calls it, writes the report). Whatever ends the child (a report, the host's own
// refusal, fuel exhaustion, the device-memory limit, a plug-in calling exit or _exit, a signal),
// the parent ends with the documented exit status of that ending, and an ending that printed
// nothing gets one line on standard error that names it.
//
// The child tells the parent what happened over a pipe: the facts only it knows (the report is
// written, the host ended on its own, the budget and what was left of it, the device-memory
// request that was over the limit). A plug-in that ends the process itself leaves none of these,
// so its exit(0) is not taken for a report nor its exit(87) for exhaustion; the host's facts carry
// a random token of the run, so a plug-in that writes lines to the pipe cannot claim them.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>

namespace pelmo::host {

// Exit statuses of pelmo-run.
inline constexpr int kExitReport = 0;       // the report is printed
inline constexpr int kExitSetup = 1;        // setup failed, or the report cannot be written
inline constexpr int kExitUsage = 2;        // an option, its value or a named file is refused
inline constexpr int kExitEndedEarly = 3;   // the process exited before the report
inline constexpr int kExitMismatch = 4;     // a figure differs from --expect-fuel/--expect-signature
inline constexpr int kExitMemoryLimit = 82; // over --memory-limit
inline constexpr int kExitOutOfFuel = 87;   // the budget ran out
inline constexpr int kExitTimeLimit = 124;  // over --time-limit (as timeout(1) says it)
// A run ended by signal N exits with 128 + N.

// The environment variable naming the file descriptor on which the process's own ending is
// described, one line, before the process ends by itself: the GPU layer writes
// "memory-limit <limit> <request> <held>" there when an allocation is over the device-memory
// limit (gpu/driver/safe/core/context.cc).
inline constexpr const char* kEndingFdVariable = "PELMO_ENDING_FD";

// What the parent knows of the run before it starts.
struct SupervisedRun {
  std::int64_t fuel_budget = 0;
  std::optional<std::uint64_t> memory_limit;
  std::optional<std::uint64_t> time_limit;  // seconds
};

// Starts the child, which returns from here and does the run. The parent waits for it, prints
// the line of an ending that printed none, and ends with that ending's status; it never returns.
// Without fork (the process cannot make a child), the run goes on unsupervised.
void start_supervised_run(const SupervisedRun& run);

// Prints "pelmo-run: <message>" as one line on standard error, its control characters escaped
// (over a progress line on a terminal).
void print_failure_line(const std::string& message);

// The child's facts for the parent (nothing happens without a parent).
enum class Phase : char { kLoad = 'l', kSetup = 's', kPlugin = 'p', kEvaluation = 'e', kHelp = 'h' };
void note_phase(Phase phase) noexcept;
void note_report_written() noexcept;
// The host ends on its own with `status`, having printed its line.
void note_host_exit(int status) noexcept;
// Where the plug-in's __fuel_remaining lies, read when the process exits.
void note_fuel_word(const volatile std::int64_t* remaining) noexcept;
// The plug-in's allocation through the host's primitive failed; the process aborts next.
void note_host_allocation_failure(std::size_t size, std::size_t align) noexcept;

}  // namespace pelmo::host
