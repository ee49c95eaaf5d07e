// What pelmo-run reports about one run, as one JSON object or as an aligned table.
//
// Units: memory in bytes, fuel in the metering's abstract units (the instructions of the metered
// code's basic blocks). In JSON every 64-bit figure (fuel, signatures, memory counters) is written
// as a decimal string, so that tools reading numbers as doubles (jq, JavaScript) keep every digit;
// the instance's 32-bit counts and the average distance are JSON numbers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmo::host {

struct RunReport {
  std::optional<std::string> error;  // the plug-in's error value; none for success
  std::int64_t fuel_budget = 0;
  std::int64_t fuel_remaining = 0;
  std::uint64_t runtime_signature = 0;
  std::int64_t host_memory_current = 0;
  std::int64_t host_memory_peak = 0;
  std::int64_t host_memory_total = 0;
  std::uint64_t gpu_fuel_used = 0;
  std::uint64_t gpu_runtime_signature = 0;
  std::uint64_t gpu_device_memory_used = 0;
  std::uint64_t gpu_device_memory_peak = 0;  // the most the plug-in's run held at once
  std::uint64_t gpu_host_memory_used = 0;
  std::uint32_t num_queries = 0;
  std::uint32_t database_size = 0;
  std::uint32_t vector_dims = 0;
  std::optional<std::string> digest;  // hex SHA-256, with --digest
  bool hyperparameters_given = false;  // a text was handed over (not in JSON: the operator knows)

  // The kernel module's device-side fuel over the plug-in's call (none: the module keeps none).
  struct Device {
    std::uint64_t fuel_used = 0;  // device code's fuel and the GPU access layer's, together
    std::uint64_t fuel_budget = 0;
    std::uint64_t runtime_signature = 0;
  };
  std::optional<Device> device;
  bool unaudited = false;  // run with --allow-unaudited although the audit refused the plug-in
  // Threads started during the call of entry_point that were still running when it returned.
  std::uint32_t threads_left_running = 0;
  // The plug-in's build note (key=value lines in order); none when it carries no note.
  std::optional<std::vector<std::pair<std::string, std::string>>> build_note;

  struct Evaluation {
    std::optional<float> average_distance;
    std::optional<std::string> error;
    bool submitted = false;  // the plug-in's own submission rather than --solution
  };
  std::optional<Evaluation> evaluation;  // when a solution was given or submitted; else none was

  // budget − remaining, in the wrapping arithmetic of the signed counter.
  std::int64_t fuel_consumed() const {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(fuel_budget) -
                                     static_cast<std::uint64_t>(fuel_remaining));
  }
};

// The error of the plug-in's failure boundary.
inline constexpr std::string_view kBoundaryPanic = "Panic occurred calling solve_challenge";

// The error the shipped (retired) solver answers every call with.
inline constexpr std::string_view kRetiredSolverAnswer = "This algorithm is no longer compatible.";

[[nodiscard]] nlohmann::json to_json(const RunReport& report);
// to_json's text, on one line; bytes of the plug-in's texts that are not UTF-8 are replaced.
[[nodiscard]] std::string to_json_text(const RunReport& report);
[[nodiscard]] std::string to_table(const RunReport& report);

}  // namespace pelmo::host
