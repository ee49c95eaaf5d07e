#include "report.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace pelmo::host {
namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json to_json(const RunReport& r) {
  nlohmann::json instance = {
      {"num_queries", r.num_queries},
      {"database_size", r.database_size},
      {"vector_dims", r.vector_dims},
  };
  if (r.digest) instance["digest"] = *r.digest;
  nlohmann::json report = {
      {"result", {{"ok", !r.error}, {"error", optional_text(r.error)}}},
      {"fuel",
       {{"budget", r.fuel_budget},
        {"remaining", r.fuel_remaining},
        {"consumed", r.fuel_consumed()}}},
      {"runtime_signature", r.runtime_signature},
      {"host_memory",
       {{"current", r.host_memory_current},
        {"peak", r.host_memory_peak},
        {"total", r.host_memory_total}}},
      {"gpu",
       {{"fuel_used", r.gpu_fuel_used},
        {"runtime_signature", r.gpu_runtime_signature},
        {"device_memory_used", r.gpu_device_memory_used},
        {"host_memory_used", r.gpu_host_memory_used}}},
      {"instance", std::move(instance)},
  };
  if (r.evaluation) {
    const auto& e = *r.evaluation;
    report["evaluation"] = {
        {"ok", !e.error},
        {"average_distance",
         e.average_distance ? nlohmann::json(*e.average_distance) : nlohmann::json(nullptr)},
        {"error", optional_text(e.error)},
    };
    report["evaluation"]["solution"] = e.submitted ? "submitted" : "given";
  }
  return report;
}

std::string to_table(const RunReport& r) {
  std::vector<std::pair<std::string, std::string>> rows = {
      {"result", r.error ? "error: " + *r.error : "ok"},
      {"fuel budget", std::to_string(r.fuel_budget)},
      {"fuel remaining", std::to_string(r.fuel_remaining)},
      {"fuel consumed", std::to_string(r.fuel_consumed())},
      {"runtime signature", std::to_string(r.runtime_signature)},
      {"host memory current", std::to_string(r.host_memory_current)},
      {"host memory peak", std::to_string(r.host_memory_peak)},
      {"host memory total", std::to_string(r.host_memory_total)},
      {"gpu fuel used", std::to_string(r.gpu_fuel_used)},
      {"gpu runtime signature", std::to_string(r.gpu_runtime_signature)},
      {"gpu device memory used", std::to_string(r.gpu_device_memory_used)},
      {"gpu host memory used", std::to_string(r.gpu_host_memory_used)},
      {"instance num_queries", std::to_string(r.num_queries)},
      {"instance database_size", std::to_string(r.database_size)},
      {"instance vector_dims", std::to_string(r.vector_dims)},
  };
  if (r.digest) rows.emplace_back("instance digest", *r.digest);
  if (r.evaluation) {
    const auto& e = *r.evaluation;
    rows.emplace_back("solution", e.submitted ? "submitted by the plug-in" : "given");
    rows.emplace_back("evaluation", e.error ? "error: " + *e.error : "ok");
    if (e.average_distance) {
      rows.emplace_back("average distance", nlohmann::json(*e.average_distance).dump());
    }
  }
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out;
  for (const auto& [label, value] : rows) {
    out += label;
    out.append(width + 2 - label.size(), ' ');
    out += value;
    out += '\n';
  }
  return out;
}

}  // namespace pelmo::host
