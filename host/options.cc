#include "options.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>

namespace pelmo::host {
namespace {

std::unexpected<std::string> refuse(std::string message) {
  return std::unexpected(std::move(message));
}

template <class Int>
std::expected<Int, std::string> parse_integer(std::string_view option, std::string_view text) {
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return refuse(std::string(option) + ": not a " +
                  (std::numeric_limits<Int>::is_signed ? "signed" : "unsigned") +
                  " 64-bit decimal integer: '" + std::string(text) + "'");
  }
  return value;
}

std::expected<std::array<std::uint8_t, 32>, std::string> parse_seed(std::string_view text) {
  if (text.size() != 64) {
    return refuse("--seed: expected 64 hex digits, got " + std::to_string(text.size()) +
                  " characters");
  }
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    const auto [end, ec] =
        std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, seed[i], 16);
    if (ec != std::errc() || end != text.data() + 2 * i + 2) {
      return refuse("--seed: not a hex digit pair at position " + std::to_string(2 * i) + ": '" +
                    std::string(text.substr(2 * i, 2)) + "'");
    }
  }
  return seed;
}

std::expected<std::vector<std::uint64_t>, std::string> parse_indexes(std::string_view text) {
  std::vector<std::uint64_t> indexes;
  if (text.empty()) return indexes;  // a solution with no entries
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma - start);
    auto index = parse_integer<std::uint64_t>("--solution-indexes", item);
    if (!index) return std::unexpected(index.error());
    indexes.push_back(*index);
    if (comma == std::string_view::npos) return indexes;
    start = comma + 1;
  }
}

std::expected<std::string, std::string> read_file(std::string_view option,
                                                  const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse(std::string(option) + ": cannot read '" + path + "'");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return refuse(std::string(option) + ": error reading '" + path + "'");
  return text;
}

// Applies one option that takes a value.
std::expected<void, std::string> apply(Options& options, std::string_view name,
                                       std::string_view value) {
  if (name == "--plugin") {
    options.plugin = std::string(value);
  } else if (name == "--kernels") {
    options.kernels = std::string(value);
  } else if (name == "--seed") {
    auto seed = parse_seed(value);
    if (!seed) return std::unexpected(seed.error());
    options.seed = *seed;
  } else if (name == "--track") {
    options.track = std::string(value);
  } else if (name == "--fuel") {
    auto fuel = parse_integer<std::int64_t>(name, value);
    if (!fuel) return std::unexpected(fuel.error());
    options.fuel = *fuel;
  } else if (name == "--hyperparameters" || name == "--hyperparameters-file") {
    if (options.hyperparameters) {
      return refuse("only one of --hyperparameters and --hyperparameters-file may be given, once");
    }
    if (name == "--hyperparameters") {
      options.hyperparameters = std::string(value);
    } else {
      auto text = read_file(name, std::string(value));
      if (!text) return std::unexpected(text.error());
      options.hyperparameters = std::move(*text);
    }
  } else if (name == "--device-fuel" || name == "--memory-limit") {
    auto n = parse_integer<std::uint64_t>(name, value);
    if (!n) return std::unexpected(n.error());
    (name == "--device-fuel" ? options.device_fuel : options.memory_limit) = *n;
  } else if (name == "--solution" || name == "--solution-indexes") {
    if (options.solution || options.solution_indexes) {
      return refuse("only one of --solution and --solution-indexes may be given, once");
    }
    if (name == "--solution") {
      options.solution = std::string(value);
    } else {
      auto indexes = parse_indexes(value);
      if (!indexes) return std::unexpected(indexes.error());
      options.solution_indexes = std::move(*indexes);
    }
  } else if (name == "--platform") {
    if (value == "sim") {
      options.platform = Platform::kSim;
    } else if (value == "nvidia") {
      options.platform = Platform::kNvidia;
    } else {
      return refuse("--platform: expected 'sim' or 'nvidia', got '" + std::string(value) + "'");
    }
  } else {
    return refuse("unknown option '" + std::string(name) + "' (see --help)");
  }
  return {};
}

constexpr std::string_view kValued[] = {"--plugin",
                                        "--kernels",
                                        "--seed",
                                        "--track",
                                        "--fuel",
                                        "--hyperparameters",
                                        "--hyperparameters-file",
                                        "--device-fuel",
                                        "--memory-limit",
                                        "--solution",
                                        "--solution-indexes",
                                        "--platform"};

bool* flag_of(Options& options, std::string_view name) {
  if (name == "--digest") return &options.digest;
  if (name == "--json") return &options.json;
  if (name == "--help-text") return &options.help_text;
  if (name == "--help") return &options.usage;
  return nullptr;
}

}  // namespace

std::expected<Options, std::string> parse_options(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Both "--name value" and "--name=value".
    std::string_view name = args[i];
    std::optional<std::string_view> value;
    if (const std::size_t eq = name.find('=');
        name.starts_with("--") && eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (bool* flag = flag_of(options, name)) {
      if (value) return refuse(std::string(name) + " takes no value");
      *flag = true;
      continue;
    }
    if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
      return refuse("unknown option '" + std::string(name) + "' (see --help)");
    }
    if (!value) {
      if (i + 1 >= args.size()) return refuse(std::string(name) + " needs a value");
      value = args[++i];
    }
    if (auto applied = apply(options, name, *value); !applied) {
      return std::unexpected(applied.error());
    }
  }
  return options;
}

std::string usage_text() {
  return R"(Usage: pelmo-run [OPTIONS]

Runs the solver plug-in once on a generated vector-search instance and reports the outcome,
its fuel, runtime signature, host-memory and GPU counters.

Options (all optional):
  --plugin PATH                 the plug-in to load (default: the one built with pelmo-run)
  --kernels PATH                the kernel module (default: the simulator module; the PTX on NVIDIA)
  --seed HEX                    64 hex digits (default: all zero)
  --track TEXT                  the track (default: num_queries=10)
  --fuel N                      __fuel_remaining before the call (default: 1000000000)
  --hyperparameters TEXT        the hyperparameter text (default: absent)
  --hyperparameters-file PATH   ... read from a file
  --device-fuel N               device-side fuel budget (default: unlimited)
  --memory-limit BYTES          track device memory with this limit (0: track without limit)
  --solution TEXT               a solution in its Base64 text form, evaluated after the call
  --solution-indexes I,J,...    a solution given as its indexes
  --digest                      add the SHA-256 of the database then the query vectors' bytes
  --platform sim|nvidia         the simulated GPU or NVIDIA's driver
                                (default: nvidia when its driver is installed, else sim)
  --json                        the report as one JSON object
  --help-text                   print the plug-in's help text and exit
  --help                        print this text and exit

Exit status: 0 when the report is printed (whatever the plug-in returned), 1 when the plug-in,
the GPU or the instance cannot be set up, 2 for bad options or unreadable files; the plug-in
itself ends the process with 87 when its fuel runs out and with 82 when the device-memory limit
is exceeded.
)";
}

}  // namespace pelmo::host
