#include "endings.h"

#include <array>

namespace pelmo::bench {
namespace {

struct StatusRule {
  int status;
  std::string_view name;
  bool retried;
  std::string_view meaning;
};

// pelmo-run's exit statuses. The outcomes of the plug-in's own run (a report, fuel or the memory
// limit run out) are final; the rest say the run could not be measured, and are retried on request.
constexpr std::array kStatusRules{
    StatusRule{0, "report", false, "pelmo-run printed its report (whatever the plug-in returned)"},
    StatusRule{1, "setup_failed", true,
               "the plug-in, GPU, kernel module or instance could not be set up, or the report "
               "not written"},
    StatusRule{2, "refused", true, "pelmo-run refused an option or its value"},
    StatusRule{3, "exited_early", false,
               "the plug-in (or a library) called exit or _exit before the report"},
    StatusRule{4, "mismatch", false,
               "the fuel or signature differs from pelmo-run's --expect-fuel/--expect-signature"},
    StatusRule{82, "memory_limit", false, "the plug-in exceeded --memory-limit"},
    StatusRule{87, "out_of_fuel", false, "the plug-in ran out of fuel"},
    StatusRule{124, "timed_out", true, "pelmo-run's own --time-limit ended the run"},
};

constexpr std::string_view kCrashed = "crashed";           // ended by a signal
constexpr std::string_view kTimedOut = "timed_out";        // killed at the batch's time limit
constexpr std::string_view kBadReport = "bad_report";      // exit 0 without a JSON report
constexpr std::string_view kUnknownExit = "unknown_exit";  // a status not in the table

}  // namespace

Ending classify(const ProcessEnd& end) {
  if (end.timed_out) return {std::string(kTimedOut), true};
  if (end.signal) return {std::string(kCrashed), true};
  if (!end.exit_status) return {std::string(kUnknownExit), true};
  if (*end.exit_status == 0 && !end.report_read) return {std::string(kBadReport), true};
  for (const auto& rule : kStatusRules) {
    if (rule.status == *end.exit_status) return {std::string(rule.name), rule.retried};
  }
  return {std::string(kUnknownExit), true};
}

bool is_retried(std::string_view name) {
  for (const auto& rule : kStatusRules) {
    if (rule.name == name) return rule.retried;
  }
  return true;
}

std::string endings_text() {
  std::string out;
  for (const auto& rule : kStatusRules) {
    out += "  " + std::string(rule.name) + std::string(14 - rule.name.size(), ' ') + "exit " +
           std::to_string(rule.status) + ": " + std::string(rule.meaning) +
           (rule.retried ? " (retried)" : "") + "\n";
  }
  out += "  crashed       ended by a signal, or pelmo-run's 128+N for one (the row's \"signal\" "
         "names it) (retried)\n";
  out += "  timed_out     killed at --time-limit with its process group (retried)\n";
  out += "  bad_report    exit 0 but standard output is not one JSON object (retried)\n";
  out += "  unknown_exit  any other exit status (the row's \"exit_status\") (retried)\n";
  return out;
}

}  // namespace pelmo::bench
