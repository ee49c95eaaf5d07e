#include "options.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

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

}  // namespace

std::expected<Options, std::string> parse_options(const std::vector<std::string_view>& args) {
  Options options;
  bool hyperparameters_given = false;
  bool solution_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inline_value;
    if (const std::size_t eq = name.find('=');
        name.starts_with("--") && eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto flag = [&]() -> std::expected<void, std::string> {
      if (inline_value) return refuse(std::string(name) + " takes no value");
      return {};
    };
    auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return refuse(std::string(name) + " needs a value");
      return args[++i];
    };
    std::expected<void, std::string> done;
    auto take = [&](auto&& apply) {
      auto v = value();
      if (!v) {
        done = std::unexpected(v.error());
        return;
      }
      done = apply(*v);
    };
    using Step = std::expected<void, std::string>;

    if (name == "--plugin") {
      take([&](std::string_view v) -> Step {
        options.plugin = std::string(v);
        return {};
      });
    } else if (name == "--kernels") {
      take([&](std::string_view v) -> Step {
        options.kernels = std::string(v);
        return {};
      });
    } else if (name == "--seed") {
      take([&](std::string_view v) -> Step {
        auto seed = parse_seed(v);
        if (!seed) return std::unexpected(seed.error());
        options.seed = *seed;
        return {};
      });
    } else if (name == "--track") {
      take([&](std::string_view v) -> Step {
        options.track = std::string(v);
        return {};
      });
    } else if (name == "--fuel") {
      take([&](std::string_view v) -> Step {
        auto fuel = parse_integer<std::int64_t>(name, v);
        if (!fuel) return std::unexpected(fuel.error());
        options.fuel = *fuel;
        return {};
      });
    } else if (name == "--hyperparameters" || name == "--hyperparameters-file") {
      if (hyperparameters_given) {
        return refuse("--hyperparameters and --hyperparameters-file may be given once, not both");
      }
      hyperparameters_given = true;
      const bool file = name == "--hyperparameters-file";
      take([&](std::string_view v) -> Step {
        if (!file) {
          options.hyperparameters = std::string(v);
          return {};
        }
        auto text = read_file(name, std::string(v));
        if (!text) return std::unexpected(text.error());
        options.hyperparameters = std::move(*text);
        return {};
      });
    } else if (name == "--device-fuel" || name == "--memory-limit") {
      take([&](std::string_view v) -> Step {
        auto n = parse_integer<std::uint64_t>(name, v);
        if (!n) return std::unexpected(n.error());
        (name == "--device-fuel" ? options.device_fuel : options.memory_limit) = *n;
        return {};
      });
    } else if (name == "--solution" || name == "--solution-indexes") {
      if (solution_given)
        return refuse("--solution and --solution-indexes may be given once, not both");
      solution_given = true;
      take([&](std::string_view v) -> Step {
        if (name == "--solution") {
          options.solution = std::string(v);
          return {};
        }
        auto indexes = parse_indexes(v);
        if (!indexes) return std::unexpected(indexes.error());
        options.solution_indexes = std::move(*indexes);
        return {};
      });
    } else if (name == "--platform") {
      take([&](std::string_view v) -> Step {
        if (v == "sim") {
          options.platform = Platform::kSim;
        } else if (v == "nvidia") {
          options.platform = Platform::kNvidia;
        } else {
          return refuse("--platform: expected 'sim' or 'nvidia', got '" + std::string(v) + "'");
        }
        return {};
      });
    } else if (name == "--digest" || name == "--json" || name == "--help-text" ||
               name == "--help") {
      done = flag();
      if (done) {
        (name == "--digest"      ? options.digest
         : name == "--json"      ? options.json
         : name == "--help-text" ? options.help_text
                                 : options.usage) = true;
      }
    } else {
      return refuse("unknown option '" + std::string(args[i]) + "' (see --help)");
    }
    if (!done) return std::unexpected(done.error());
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
