/*
 * Turns one RunReport into JSON, or into a table of label and value rows followed by notes. The
 * two differ in how they show what is absent: JSON leaves digest and device out and sets
 * build_note and evaluation to null, while the table drops the row or says so in words. Two notes
 * are always printed; the others depend on the error text and the thread count.
 */
#include "report.h"

#include <algorithm>

#include "text.h"
#include <utility>
#include <vector>

namespace pelmo::host {
namespace {

// A missing text is null, which keeps it apart from an empty one.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// `text` broken into lines of at most `width` characters at spaces, continuation lines indented.
std::string wrapped(const std::string& text, std::size_t width) {
  std::string out, line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // The 1 is the space before the word. At width 100 a line of 95 takes a word of 4 (95 + 1 + 4
    // = 100) but not one of 5. Words are never split, so one longer than the width overruns it.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + '\n';
      // Six spaces, the length of "note: ", so continuation lines stand under the note's text. The
      // test below compares with this same string: change both together.
      line = "      ";
    }
    if (!line.empty() && line != "      ") line += ' ';
    line += word;
    start = end + 1;
  }
  return out + line + '\n';
}

}  // namespace

nlohmann::json to_json(const RunReport& r) {
  // Takes signed and unsigned counters alike, so a negative remaining fuel keeps its sign: -5
  // becomes "-5".
  auto text = [](auto value) { return std::to_string(value); };
  nlohmann::json instance = {
      {"num_queries", r.num_queries},
      {"database_size", r.database_size},
      {"vector_dims", r.vector_dims},
  };
  if (r.digest) instance["digest"] = *r.digest;
  nlohmann::json report = {
      {"audit", r.unaudited ? "unaudited" : "passed"},
      {"result", {{"ok", !r.error}, {"error", optional_text(r.error)}}},
      {"fuel",
       {{"budget", text(r.fuel_budget)},
        {"remaining", text(r.fuel_remaining)},
        {"consumed", text(r.fuel_consumed())}}},
      {"runtime_signature", text(r.runtime_signature)},
      {"host_memory",
       {{"current", text(r.host_memory_current)},
        {"peak", text(r.host_memory_peak)},
        {"total", text(r.host_memory_total)}}},
      {"gpu",
       {{"fuel_used", text(r.gpu_fuel_used)},
        {"runtime_signature", text(r.gpu_runtime_signature)},
        {"device_memory_used", text(r.gpu_device_memory_used)},
        {"device_memory_peak", text(r.gpu_device_memory_peak)},
        {"host_memory_used", text(r.gpu_host_memory_used)}}},
      {"instance", std::move(instance)},
      {"threads_left_running", r.threads_left_running},
      {"build_note", nullptr},
  };
  if (r.device) {
    report["device"] = {{"fuel_used", text(r.device->fuel_used)},
                        {"fuel_budget", text(r.device->fuel_budget)},
                        {"runtime_signature", text(r.device->runtime_signature)}};
  }
  if (r.build_note) {
    // An object even when the note has no lines, so {} means an empty note and null means none.
    report["build_note"] = nlohmann::json::object();
    // The object sorts its keys and keeps one value per key: if a key comes twice the later one
    // wins here, whereas the table lists both in the note's order.
    for (const auto& [key, value] : *r.build_note) report["build_note"][key] = value;
  }
  if (r.evaluation) {
    const auto& e = *r.evaluation;
    // ok follows from the error alone; a missing distance is null and does not change it.
    report["evaluation"] = {
        {"ok", !e.error},
        {"average_distance",
         e.average_distance ? nlohmann::json(*e.average_distance) : nlohmann::json(nullptr)},
        {"error", optional_text(e.error)},
    };
    report["evaluation"]["solution"] = e.submitted ? "submitted" : "given";
  } else {
    report["evaluation"] = nullptr;  // no solution submitted (and none given)
  }
  return report;
}

std::string to_json_text(const RunReport& report) {
  // A plug-in's text need not be UTF-8: invalid bytes become U+FFFD rather than failing the dump.
  return to_json(report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_table(const RunReport& r) {
  auto bytes = [](auto n) { return std::to_string(n) + " bytes"; };
  auto fuel = [](auto n) { return std::to_string(n) + " units"; };
  // Consumed can exceed the budget: with 100 budgeted and -5 remaining it is 105.
  std::vector<std::pair<std::string, std::string>> rows = {
      {"result", r.error ? "error: " + printable(*r.error) : "ok"},
      {"fuel budget", fuel(r.fuel_budget)},
      {"fuel remaining", fuel(r.fuel_remaining)},
      {"fuel consumed", fuel(r.fuel_consumed())},
      {"runtime signature", std::to_string(r.runtime_signature)},
      {"host memory current", bytes(r.host_memory_current)},
      {"host memory peak", bytes(r.host_memory_peak)},
      {"host memory total", bytes(r.host_memory_total)},
      {"gpu fuel used", fuel(r.gpu_fuel_used)},
      {"gpu runtime signature", std::to_string(r.gpu_runtime_signature)},
      {"gpu device memory used", bytes(r.gpu_device_memory_used)},
      {"gpu device memory peak", bytes(r.gpu_device_memory_peak)},
      {"gpu host memory used", bytes(r.gpu_host_memory_used)},
      {"instance num_queries", std::to_string(r.num_queries)},
      {"instance database_size", std::to_string(r.database_size)},
      {"instance vector_dims", std::to_string(r.vector_dims)},
  };
  std::vector<std::pair<std::string, std::string>> device_rows;
  if (r.device) {
    device_rows.emplace_back("device fuel used", fuel(r.device->fuel_used));
    // All bits set means no limit and is spelled out here; JSON keeps the digits,
    // 18446744073709551615.
    device_rows.emplace_back("device fuel budget", r.device->fuel_budget == ~std::uint64_t{0}
                                                ? "unlimited"
                                                : fuel(r.device->fuel_budget));
    device_rows.emplace_back("device signature", std::to_string(r.device->runtime_signature));
  }
  rows.insert(rows.begin() + 12, device_rows.begin(), device_rows.end());  // after the gpu rows
  if (r.digest) rows.emplace_back("instance digest", *r.digest);
  if (r.unaudited) rows.emplace_back("audit", "unaudited");
  rows.emplace_back("threads left running", std::to_string(r.threads_left_running));
  if (r.build_note) {
    for (const auto& [key, value] : *r.build_note) rows.emplace_back("build " + key, value);
  } else {
    rows.emplace_back("build note", "none");
  }
  if (r.evaluation) {
    const auto& e = *r.evaluation;
    rows.emplace_back("solution", e.submitted ? "submitted by the plug-in" : "given");
    rows.emplace_back("evaluation", e.error ? "error: " + printable(*e.error) : "ok");
    if (e.average_distance) {
      // Written by the JSON library so that both forms show the same digits: 1.5 stays 1.5, where
      // std::to_string would give 1.500000.
      rows.emplace_back("average distance", nlohmann::json(*e.average_distance).dump());
    }
  } else {
    rows.emplace_back("evaluation", "no solution submitted");
  }
  // The longest label sets the column, so this runs after every row is in; a long build key widens
  // the table.
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out;
  for (const auto& [label, value] : rows) {
    out += label;
    // Cannot wrap below zero, as width is at least each label's size. At width 22, "result" gets
    // 22 + 2 - 6 = 18 spaces and the longest label 2.
    out.append(width + 2 - label.size(), ' ');
    out += value;
    out += '\n';
  }

  std::vector<std::string> notes;
  // The whole text must match: an error that merely contains the constant gets no note.
  if (r.error && *r.error == kRetiredSolverAnswer) {
    notes.push_back(
        "The shipped solver is retired: this error is its expected answer, and it uses no GPU "
        "(hence the gpu figures of 0). Fuel, signature and host memory are those of its real run.");
  }
  if (r.error && *r.error == kBoundaryPanic) {
    // The second sentence is added only when a hyperparameter text was given, since otherwise it
    // cannot be the cause.
    notes.push_back(std::string(
        "The plug-in's failure boundary answered: its report on standard error (\"panic at ...\") "
        "says what failed.") +
        (r.hyperparameters_given
             ? " A hyperparameter text that is not one JSON object is refused this way, an empty "
               "text included (leave out --hyperparameters for none); the report then names the "
               "JSON reader's error with its line and column."
             : ""));
  }
  notes.push_back(
      "Fuel is the metering's abstract unit (the instructions of metered basic blocks). Host "
      "memory is what the plug-in's metered code requested.");
  if (r.threads_left_running != 0) {
    notes.push_back(
        "threads left running: the plug-in's call returned while threads it started still ran; "
        "what they do after the return is in none of the figures.");
  }
  notes.push_back(
      "host memory peak is sampled just before each allocation, not after it, so it can read "
      "below current; current can end below zero when the plug-in releases memory the host "
      "obtained (its hyperparameter text). gpu device memory used is what the plug-in still "
      "held when it returned, peak the most it held at once.");
  out += '\n';
  // The prefix counts towards the 100 characters.
  for (const auto& note : notes) out += wrapped("note: " + note, 100);
  return out;
}

}  // namespace pelmo::host
