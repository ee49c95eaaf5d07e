/*
 * Reduces the stored rows to statistics per group and renders them as a text table, as JSON and as
 * a gnuplot chart. summarize walks the rows by run id, collects the values of one group at a time
 * and passes them to stats_of. The three renderers work on the finished groups alone and can be
 * called in any order. write_chart puts a data file and a script beside the image, then runs
 * gnuplot on the script and waits for it.
 */
#include "summary.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <set>

// POSIX leaves this declaration to the program; it hands gnuplot the same environment as this
// process.
extern char** environ;

namespace pelmo::bench {
namespace {

std::unexpected<std::string> refuse(std::string message) {
  return std::unexpected(std::move(message));
}

// A figure of pelmo-run's JSON: its 64-bit counters are decimal strings.
std::optional<double> figure(const nlohmann::json& report, const char* object, const char* key) {
  // A missing object, a missing key or a value of another type gives no figure instead of 0, so
  // such a run is left out of the mean and does not pull it down.
  if (!report.is_object() || !report.contains(object) || !report[object].is_object()) {
    return std::nullopt;
  }
  const auto& value = (report[object]).value(key, nlohmann::json());
  if (value.is_string()) return std::stod(value.get<std::string>());
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// A text as a single-quoted gnuplot string: there '' stands for a quote and nothing else is
// special.
std::string gnuplot_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "''";
    else if (c == '\n' || c == '\r')
      out += ' ';
    else
      out += c;
  }
  return out + "'";
}

// Seventeen significant digits are enough to read the same double back, so the data file loses no
// precision.
std::string number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

}  // namespace

Stats stats_of(std::vector<double> values) {
  Stats s;
  s.count = values.size();
  // Count 0 with zeros everywhere is the result for no values; callers test count before they use
  // the other figures.
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  s.mean = std::accumulate(values.begin(), values.end(), 0.0) / n;
  if (values.size() > 1) {
    double squares = 0;
    for (double v : values) squares += (v - s.mean) * (v - s.mean);
    // For 1, 2, 3 and 4 the mean is 2.5 and the squares add up to 5, so the result is sqrt(5 / 3),
    // about 1.29.
    s.stddev = std::sqrt(squares / (n - 1));
  }
  auto percentile = [&](double p) {
    // For 10, 20, 30 and 40 with p = 90 the rank is 2.7, which gives 30 + 10 * 0.7 = 37. With a
    // single value lo is already the last index, and the cap on hi keeps the read inside the
    // vector.
    const double rank = p / 100 * (n - 1);
    const auto lo = static_cast<std::size_t>(std::floor(rank));
    const std::size_t hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (values[hi] - values[lo]) * (rank - static_cast<double>(lo));
  };
  s.min = values.front();
  s.max = values.back();
  s.p50 = percentile(50);
  s.p90 = percentile(90);
  s.p99 = percentile(99);
  return s;
}

const Stats& Group::metric(std::string_view name) const {
  for (const auto& [key, stats] : metrics) {
    if (key == name) return stats;
  }
  // Static because a reference is returned; an unknown name reads as a metric with count 0.
  static const Stats none;
  return none;
}

std::vector<Group> summarize(const Results& results) {
  const Config& config = results.config;
  const std::uint64_t per_group = config.seeds;
  // The runs of a group are consecutive: one group at a time is parsed and held.
  std::vector<Group> groups;
  std::optional<std::uint64_t> current;
  std::map<std::string, std::vector<double>> values;
  // Finishes the open group, on a change of group and once more after the last row. values[name]
  // creates an empty list for a metric no run had, so each group carries every name in kMetrics,
  // in that order.
  auto close = [&] {
    if (!current) return;
    for (const char* name : kMetrics)
      groups.back().metrics.emplace_back(name, stats_of(values[name]));
    values.clear();
  };
  for (const auto& [id, stored] : results.rows) {
    // With 5 seeds, ids 10 to 14 all divide to group 2. An empty `current` compares unequal to any
    // number, so the first row opens a group; a group without rows gets no entry.
    if (id / per_group != current) {
      close();
      current = id / per_group;
      // run_at works from the configuration, so the group's first run need not be among the stored
      // rows.
      const Run first = run_at(config, *current * per_group);
      Group& g = groups.emplace_back();
      g.plugin = config.plugins[first.plugin].path;
      g.track = config.tracks[first.track];
      g.hyperparameters = config.hyperparameters[first.hyperparameters];
    }
    const nlohmann::json row = stored.parsed();
    ++groups.back().endings[row.value("ending", "unknown")];
    const auto& report = row.value("report", nlohmann::json());
    // Each list grows by itself, so the metrics of one group can have different counts.
    if (const auto& d = row.value("distance", nlohmann::json()); d.is_number()) {
      values["distance"].push_back(d.get<double>());
    }
    if (auto v = figure(report, "fuel", "consumed")) values["fuel"].push_back(*v);
    if (auto v = figure(report, "gpu", "fuel_used")) values["device_fuel"].push_back(*v);
    if (auto v = figure(report, "host_memory", "peak")) values["host_memory_peak"].push_back(*v);
    values["wall_time_seconds"].push_back(row.value("wall_time_seconds", 0.0));
  }
  close();
  return groups;
}

std::string summary_text(const std::vector<Group>& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += "plug-in " + (g.plugin.empty() ? std::string("(pelmo-run's own)") : g.plugin) +
           ", track " + g.track + ", hyperparameters " +
           (g.hyperparameters ? *g.hyperparameters : std::string("(absent)")) + "\n";
    out += "  endings:";
    for (const auto& [name, count] : g.endings) out += " " + name + " " + std::to_string(count);
    out += "\n";
    // The widest row is 2 + 18 + 1 + 6 + 6 * 15 characters and a newline, 118 in all. The longest
    // metric name has 17 characters and fits its column.
    char line[256];
    std::snprintf(line, sizeof line, "  %-18s %6s %14s %14s %14s %14s %14s %14s\n", "", "count",
                  "mean", "stddev", "p50", "p90", "p99", "max");
    out += line;
    for (const auto& [name, s] : g.metrics) {
      // A dash keeps a metric without values from reading as a measured zero.
      if (s.count == 0) {
        std::snprintf(line, sizeof line, "  %-18s %6zu %14s\n", name.c_str(), s.count, "-");
        out += line;
        continue;
      }
      std::snprintf(line, sizeof line, "  %-18s %6zu %14.6g %14.6g %14.6g %14.6g %14.6g %14.6g\n",
                    name.c_str(), s.count, s.mean, s.stddev, s.p50, s.p90, s.p99, s.max);
      out += line;
    }
  }
  return out;
}

nlohmann::json summary_json(const std::vector<Group>& groups) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& g : groups) {
    nlohmann::json item = {
        {"plugin", g.plugin},
        {"track", g.track},
        {"hyperparameters", g.hyperparameters ? nlohmann::json(*g.hyperparameters) : nullptr},
        {"endings", g.endings},
    };
    for (const auto& [name, s] : g.metrics) {
      // The metrics sit beside "plugin", "track" and "endings" in the same object, so a metric
      // must not take one of those names. One without values is still written, with count 0 and
      // zeros.
      item[name] = {{"count", s.count}, {"mean", s.mean}, {"stddev", s.stddev}, {"min", s.min},
                    {"p50", s.p50},     {"p90", s.p90},   {"p99", s.p99},       {"max", s.max}};
    }
    list.push_back(std::move(item));
  }
  return {{"groups", std::move(list)}};
}

std::expected<void, std::string> write_chart(const std::vector<Group>& groups,
                                             const std::string& png) {
  namespace fs = std::filesystem;
  // Only the last extension is replaced: out/chart.png gives out/chart.dat and out/chart.gp.
  const std::string data = fs::path(png).replace_extension(".dat").string();
  const std::string script = fs::path(png).replace_extension(".gp").string();
  std::set<std::string> tracks;
  for (const auto& g : groups) tracks.insert(g.track);
  // Series in the order they first appear; each a gnuplot data block of its own.
  // title, points (mean fuel, mean distance, their standard deviations)
  std::vector<std::pair<std::string, std::vector<std::array<double, 4>>>> series;
  for (const auto& g : groups) {
    const Stats& distance = g.metric("distance");
    const Stats& fuel = g.metric("fuel");
    // Without this a group lacking either figure would be drawn at 0 on that axis.
    if (distance.count == 0 || fuel.count == 0) continue;
    std::string title =
        g.plugin.empty() ? "pelmo-run's own plug-in" : fs::path(g.plugin).filename().string();
    if (tracks.size() > 1) title += " (" + g.track + ")";
    auto it =
        std::find_if(series.begin(), series.end(), [&](const auto& s) { return s.first == title; });
    if (it == series.end()) it = series.insert(series.end(), {title, {}});
    // Fuel stands first because arrays compare element by element, which makes the plain sort
    // below order the points by fuel.
    it->second.push_back({fuel.mean, distance.mean, fuel.stddev, distance.stddev});
  }
  // Each series' line runs from the least fuel to the most.
  for (auto& [title, points] : series) std::sort(points.begin(), points.end());
  if (series.empty()) return refuse("no run has both a distance and a fuel figure to chart");
  {
    std::ofstream out(data, std::ios::binary | std::ios::trunc);
    out << "# mean fuel, mean distance, fuel stddev, distance stddev; one block per series\n";
    for (std::size_t i = 0; i < series.size(); ++i) {
      // gnuplot separates data blocks by two blank lines, and `index i` in the script picks block
      // i, so both loops must go through series in the same order.
      if (i > 0) out << "\n\n";
      out << "# series: " << series[i].first << "\n";
      for (const auto& p : series[i].second) {
        out << number(p[0]) << ' ' << number(p[1]) << ' ' << number(p[2]) << ' ' << number(p[3])
            << '\n';
      }
    }
    // Flushing brings out write errors that buffering would hide, and the end of the scope closes
    // the file before gnuplot opens it.
    if (!out.flush()) return refuse("cannot write " + data);
  }
  // noenhanced makes gnuplot print an underscore in a file name as it is instead of starting a
  // subscript.
  std::string gp = "set terminal pngcairo size 1000,650 noenhanced\n";
  gp += "set output " + gnuplot_quoted(png) + "\n";
  gp +=
      "set title 'Average distance against fuel (error bars: one standard deviation over seeds)'\n";
  gp += "set xlabel 'fuel consumed (units)'\nset ylabel 'average distance'\n";
  gp +=
      "set key outside right top\nset grid\nset offsets graph 0.05, graph 0.05, graph 0.05, graph "
      "0.05\n";
  gp += "plot ";
  for (std::size_t i = 0; i < series.size(); ++i) {
    if (i > 0) gp += ", \\\n     ";
    gp += gnuplot_quoted(data) + " index " + std::to_string(i) +
          " using 1:2:3:4 with xyerrorlines pointtype 7 title " + gnuplot_quoted(series[i].first);
  }
  gp += "\n";
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << gp;
    if (!out.flush()) return refuse("cannot write " + script);
  }
  // gnuplot reads the script from the file named on its command line; no shell is involved.
  const char* program = "gnuplot";
  std::vector<char*> argv{const_cast<char*>(program), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  // Looks gnuplot up in PATH and returns the error number itself, so errno is not consulted.
  if (::posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) {
    return refuse("cannot run gnuplot (install Debian's gnuplot-nox) to draw " + png);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return refuse("gnuplot failed to draw " + png + " from " + script);
  }
  return {};
}

}  // namespace pelmo::bench
