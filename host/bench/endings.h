// How a run of pelmo-run ended, from its exit status or the signal that ended it. The mapping is
// the table in endings.cc: one line per status, to be kept in step with pelmo-run's exit table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmo::bench {

struct Ending {
  std::string name;      // "report", "out_of_fuel", ..., as written in the results
  bool retried = false;  // whether --retry-failed runs it again
};

// What a run's process gave: its exit status, or the signal that ended it, and whether the batch
// ended it at its time limit.
struct ProcessEnd {
  std::optional<int> exit_status;
  std::optional<int> signal;
  bool timed_out = false;
  bool report_read = true;  // for exit 0: whether its standard output was one JSON object
};

[[nodiscard]] Ending classify(const ProcessEnd& end);

// Whether an ending named in a results file is one that --retry-failed runs again (a name this
// version does not know is).
[[nodiscard]] bool is_retried(std::string_view name);

// The table as text, for --help and the docs.
[[nodiscard]] std::string endings_text();

}  // namespace pelmo::bench
