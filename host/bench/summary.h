// The summary of a results file: per plug-in, track and hyperparameter set, the count of each
// ending and the spread of distance, fuel, device fuel, host memory peak and wall time over the
// seeds; as text, as JSON, and as a chart of average distance against fuel per plug-in.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "results.h"

namespace pelmo::bench {

struct Stats {
  std::size_t count = 0;
  double mean = 0, stddev = 0, min = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
};

// Mean, sample standard deviation (0 for fewer than two values) and percentiles by linear
// interpolation between the two nearest ranks: p at rank p/100 * (count - 1) of the sorted values.
[[nodiscard]] Stats stats_of(std::vector<double> values);

struct Group {
  std::string plugin, track;
  std::optional<std::string> hyperparameters;
  std::map<std::string, std::size_t> endings;
  // The metrics, in this order: distance (runs with an evaluated solution), fuel consumed, device
  // fuel used, host memory peak (runs with a report) and wall time (every run).
  std::vector<std::pair<std::string, Stats>> metrics;
  [[nodiscard]] const Stats& metric(std::string_view name) const;
};

inline constexpr std::array<const char*, 5> kMetrics = {"distance", "fuel", "device_fuel",
                                                        "host_memory_peak", "wall_time_seconds"};

// The groups in the order of the configuration.
[[nodiscard]] std::vector<Group> summarize(const Results& results);

[[nodiscard]] std::string summary_text(const std::vector<Group>& groups);
[[nodiscard]] nlohmann::json summary_json(const std::vector<Group>& groups);

// Writes `png` with gnuplot, the data it plots beside it (`png` with ".dat" for its extension)
// and the script it ran (".gp"): one series per plug-in (and track, when there are several), one
// point per hyperparameter set at (mean fuel, mean distance), with error bars of one standard
// deviation over the seeds on both axes; a series' points in order of fuel.
std::expected<void, std::string> write_chart(const std::vector<Group>& groups,
                                             const std::string& png);

}  // namespace pelmo::bench
