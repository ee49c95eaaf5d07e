// The command line of pelmo-run.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::host {

enum class Platform { kSim, kNvidia };

struct Options {
  std::optional<std::string> plugin;   // default: the plug-in built beside pelmo-run
  std::optional<std::string> kernels;  // default: the simulator module, or the PTX on NVIDIA
  std::array<std::uint8_t, 32> seed{};
  std::string track = "num_queries=10";
  std::int64_t fuel = 1000000000;
  std::optional<std::string> hyperparameters;  // the text itself (a file is read when parsing)
  std::optional<std::uint64_t> device_fuel;
  std::optional<std::uint64_t> memory_limit;
  std::optional<std::string> solution;  // Base64 text form
  std::optional<std::vector<std::uint64_t>> solution_indexes;
  bool digest = false;
  std::optional<Platform> platform;  // default: NVIDIA's when its driver is installed
  bool json = false;
  bool help_text = false;  // call the plug-in's help and stop
  bool usage = false;      // --help
};

// Parses the arguments after the program name. The message of a refusal names the option.
[[nodiscard]] std::expected<Options, std::string> parse_options(
    const std::vector<std::string_view>& args);

[[nodiscard]] std::string usage_text();

}  // namespace pelmo::host
