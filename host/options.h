// The command line of pelmo-run.
#pragma once

#include <array>
#include <cstddef>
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
  std::optional<std::uint64_t> memory_limit;  // device memory of the plug-in's run, in bytes
  std::optional<std::string> solution;  // Base64 text form
  std::optional<std::vector<std::uint64_t>> solution_indexes;
  bool digest = false;
  std::optional<Platform> platform;  // default: NVIDIA's when its driver is installed
  bool json = false;
  std::optional<std::int64_t> expect_fuel;        // fuel consumed that the run must match
  std::optional<std::uint64_t> expect_signature;  // runtime signature that the run must match
  std::optional<std::uint64_t> sim_device_memory;  // bytes of the simulated device
  std::optional<std::uint64_t> time_limit;   // seconds the run may take; none: no bound
  std::optional<std::uint64_t> sim_threads;  // kernel threads of the simulated device
  bool help_text = false;  // call the plug-in's help and stop
  bool allow_unaudited = false;  // load a plug-in that the audit refuses (the report says so)
  bool usage = false;      // -h, --help
  bool version = false;    // --version
};

// The most a file named on the command line may hold; larger ones (or endless devices such as
// /dev/zero) are refused.
inline constexpr std::size_t kMaxHyperparametersFileBytes = std::size_t{16} << 20;

// Parses the arguments after the program name. The message of a refusal names the option. When an
// option is given more than once the last one counts; options that exclude each other
// (--solution and --solution-indexes, --hyperparameters and --hyperparameters-file) are refused
// together.
[[nodiscard]] std::expected<Options, std::string> parse_options(
    const std::vector<std::string_view>& args);

[[nodiscard]] std::string usage_text();
[[nodiscard]] std::string version_text();

// Reads a whole file of at most `limit` bytes, without following it into a directory or an endless
// device. The message names the option and the path.
[[nodiscard]] std::expected<std::string, std::string> read_bounded_file(std::string_view option,
                                                                       const std::string& path,
                                                                       std::size_t limit);

}  // namespace pelmo::host
