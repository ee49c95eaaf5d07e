/*
 * Turns an argument list into an Options value in two stages. First, declare registers the options
 * with CLI11, which stores values as plain text in RawOptions and sets flags directly in Options.
 * Then convert checks the texts that were given and writes their typed values over the defaults,
 * stopping at the first bad one. Requests for help or the version leave CLI11 as exceptions and
 * return before convert runs. Failures travel upward as std::unexpected messages, and usage_text
 * reuses declare so that the printed help matches what is parsed.
 */
#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace pelmo::host {
namespace {

// A std::unexpected<std::string> converts to a std::expected of whatever value type the caller
// returns, so this one helper serves functions with different results.
std::unexpected<std::string> refuse(std::string message) {
  return std::unexpected(std::move(message));
}

// Accepts decimal digits only, with a leading minus for signed types; from_chars skips no spaces
// and takes no plus sign. The message says 64-bit whatever Int is, so instantiate it with 64-bit
// types.
template <class Int>
std::expected<Int, std::string> parse_integer(std::string_view option, std::string_view text) {
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A good prefix is not enough: "12x" parses as 12 without an error but leaves end at the x, so
  // the end comparison refuses it. A value out of range, such as 9223372036854775808 for a signed
  // Int, is caught through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return refuse(std::string(option) + ": not " +
                  (std::numeric_limits<Int>::is_signed ? "a signed" : "an unsigned") +
                  " 64-bit decimal integer: '" + std::string(text) + "'");
  }
  return value;
}

// Digits 2i and 2i+1 make byte i, so text starting "0011" gives seed[0] = 0x00 and seed[1] = 0x11.
// Both letter cases are read.
std::expected<std::array<std::uint8_t, 32>, std::string> parse_seed(std::string_view text) {
  // The loop below reads 64 characters without checking bounds again, so the length has to be
  // settled first.
  if (text.size() != 64) {
    return refuse("--seed: expected 64 hex digits, got " + std::to_string(text.size()) +
                  " characters");
  }
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    // Two hex digits are at most 0xFF, so a pair cannot overflow the byte. Comparing end matters
    // for a pair such as "1g", where from_chars succeeds on the 1 alone and stops early.
    const auto [end, ec] =
        std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, seed[i], 16);
    if (ec != std::errc() || end != text.data() + 2 * i + 2) {
      return refuse("--seed: not a hex digit pair at position " + std::to_string(2 * i) + ": '" +
                    std::string(text.substr(2 * i, 2)) + "'");
    }
  }
  return seed;
}

// Order and duplicates are kept as given. An empty item is refused by parse_integer, so "1,,2" and
// "1," both fail, while wholly empty text is a valid list of length zero.
std::expected<std::vector<std::uint64_t>, std::string> parse_indexes(std::string_view text) {
  std::vector<std::uint64_t> indexes;
  if (text.empty()) return indexes;  // a solution with no entries
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // For the last item comma is npos, and the huge count that results is clamped by substr to the
    // end of the text: in "4,0" the second round starts at 2 and yields "0".
    const std::string_view item = text.substr(start, comma - start);
    auto index = parse_integer<std::uint64_t>("--solution-indexes", item);
    if (!index) return std::unexpected(index.error());
    indexes.push_back(*index);
    if (comma == std::string_view::npos) return indexes;
    // After a trailing comma start equals text.size(), which substr still accepts; the empty item
    // it yields is then refused.
    start = comma + 1;
  }
}

// What the command line gives, as text, before the values are checked.
struct RawOptions {
  // CLI11 keeps references to these strings and fills them during parse, so the struct must stay
  // alive as long as the app is used. An empty string here does not show whether the option was
  // given; convert asks the app for that.
  std::string plugin, kernels, seed, track, fuel, hyperparameters, hyperparameters_file;
  std::string device_fuel, memory_limit, solution, solution_indexes, platform, sim_device_memory,
      sim_threads;
  std::string time_limit, expect_fuel, expect_signature;
};

constexpr std::string_view kDescription =
    "Runs the solver plug-in once on a generated vector-search instance and reports the outcome,\n"
    "its fuel, runtime signature, host-memory and GPU counters.\n";

constexpr std::string_view kFooter = R"(
When an option is given more than once, the last one counts; --solution and --solution-indexes
exclude each other, and so do --hyperparameters and --hyperparameters-file.

--memory-limit bounds the device memory held from the plug-in's call on (the plug-in's run and the
evaluation of a solution), not the instance the host generates before it.

Units: memory figures are bytes; fuel is the metering's abstract unit (the instructions of the
metered code's basic blocks); the runtime signature is a 64-bit value (a decimal string in --json).

The run happens in a child process that pelmo-run supervises: whatever ends it, one line on
standard error names the ending (none for a printed report), and the exit status says which:
  0      the report is printed, whatever the plug-in returned
  1      the plug-in, the GPU, the kernel module or the instance cannot be set up (an instance too
         large for the device included), or the report cannot be written (standard output
         closed or full, its reader gone)
  2      bad options or values (a malformed or refused track included), or a file named on the
         command line that is missing, a directory, a FIFO or device, unreadable or beyond its
         size limit, a plug-in named without a slash (write ./name: the file audited is the
         file loaded), or a plug-in that the audit refuses (pelmo-audit; --allow-unaudited
         runs it anyway)
  3      the process exited before the report: the plug-in (or a library) called exit or _exit,
         whatever the status it gave
  4      the run's fuel consumed or runtime signature differs from --expect-fuel or
         --expect-signature (the report is printed first, the line names the figure)
  82     over --memory-limit: the line gives the limit, the request and whether the plug-in or
         the host's evaluation of the solution asked
  87     the plug-in ran out of fuel: the line gives the budget and what was consumed (standard
         output has "Runtime signature: N")
  124    over --time-limit: the run was killed, the line says during what
  128+N  the run was killed by signal N, named on the line: 134 SIGABRT (an abort, or a failed
         host allocation of the plug-in, which the line says), 139 SIGSEGV, 137 SIGKILL, ...
)";

// Declares every option on `app`, storing what is given into `raw` and the flags into `options`.
void declare(CLI::App& app, RawOptions& raw, Options& options) {
  app.description(std::string(kDescription));
  app.footer(std::string(kFooter));
  // These defaults are copied into an option when it is added, so this line has to come before the
  // add_option calls. Without it CLI11 refuses a value option that is repeated.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Without this, parse would throw its own error for unknown arguments instead of leaving them in
  // remaining() for parse_options to word.
  app.allow_extras();  // refused below, with the first one named
  app.get_formatter()->column_width(34);
  // Help and version do not set a variable: CLI11 throws CallForHelp or CallForVersion from parse,
  // and parse_options turns that into options.usage or options.version.
  app.set_help_flag("-h,--help", "print this text and exit");
  app.set_version_flag("--version", version_text(), "print pelmo-run's version and exit");
  app.add_option("--plugin", raw.plugin, "the plug-in to load (default: the one built with "
                                         "pelmo-run)")
      ->type_name("PATH");
  app.add_option("--kernels", raw.kernels,
                 "the kernel module (default: the simulator module; the PTX on NVIDIA)")
      ->type_name("PATH");
  app.add_option("--seed", raw.seed, "64 hex digits (default: all zero)")->type_name("HEX");
  app.add_option("--track", raw.track, "the track (default: num_queries=10; 1 to 171798 queries)")
      ->type_name("TEXT");
  app.add_option("--fuel", raw.fuel, "__fuel_remaining before the call (default: 1000000000)")
      ->type_name("N");
  app.add_option("--hyperparameters", raw.hyperparameters,
                 "the hyperparameter text, a JSON object (default: absent; an empty TEXT is\n"
                 "handed over present and empty, which the plug-in refuses)")
      ->type_name("TEXT");
  app.add_option("--hyperparameters-file", raw.hyperparameters_file,
                 "... read from a file (at most 16 MiB)")
      ->type_name("PATH");
  app.add_option("--device-fuel", raw.device_fuel,
                 "device-side fuel budget (default: unlimited)")
      ->type_name("N");
  app.add_option("--memory-limit", raw.memory_limit,
                 "device memory the plug-in's run may hold (default, 0: no bound)")
      ->type_name("BYTES");
  app.add_option("--solution", raw.solution,
                 "a solution in its Base64 text form, evaluated after the call in place of one the\n"
                 "plug-in submits (without it, a submitted solution is evaluated)")
      ->type_name("TEXT");
  app.add_option("--solution-indexes", raw.solution_indexes, "a solution given as its indexes")
      ->type_name("I,J,...");
  // Flags need no conversion, so they are bound straight to Options and are already set when
  // convert runs.
  app.add_flag("--digest", options.digest,
               "add the instance's digest: one SHA-256 over the database vectors' bytes\n"
               "followed by the query vectors'");
  app.add_option("--platform", raw.platform,
                 "the simulated GPU or NVIDIA's driver (default: nvidia where installed)")
      ->type_name("sim|nvidia");
  app.add_option("--sim-device-memory", raw.sim_device_memory,
                 "memory of the simulated device (default: 17179869184, 16 GiB)")
      ->type_name("BYTES");
  app.add_option("--sim-threads", raw.sim_threads,
                 "kernel threads of the simulated device (default: one per usable processor)")
      ->type_name("N");
  app.add_flag("--json", options.json, "the report as one JSON object");
  app.add_option("--time-limit", raw.time_limit,
                 "seconds the run may take, a spinning plug-in or kernel included; beyond it the\n"
                 "run is killed (default: no limit)")
      ->type_name("SECONDS");
  app.add_option("--expect-fuel", raw.expect_fuel,
                 "exit with status 4 unless the fuel consumed is N (a verifier's re-run)")
      ->type_name("N");
  app.add_option("--expect-signature", raw.expect_signature,
                 "exit with status 4 unless the runtime signature is N")
      ->type_name("N");
  app.add_flag("--help-text", options.help_text, "print the plug-in's help text and exit");
  app.add_flag("--allow-unaudited", options.allow_unaudited,
               "run a plug-in that the audit (pelmo-audit) refuses; the report says \"unaudited\"");
}

// Turns the texts into values; the first refusal names its option.
std::expected<void, std::string> convert(const CLI::App& app, const RawOptions& raw,
                                         Options& options) {
  // Counting occurrences tells an option given with an empty value from one left out:
  // "--solution-indexes=" counts as given and yields an empty list, while leaving it out keeps the
  // field without a value.
  auto given = [&](const char* name) { return app.count(name) > 0; };
  // Runs before any value is looked at, so a conflicting pair is reported even when one of its
  // values is malformed too. It also ensures that the two hyperparameter branches below cannot
  // both write the same field.
  for (auto [a, b] : {std::pair{"--solution", "--solution-indexes"},
                      std::pair{"--hyperparameters", "--hyperparameters-file"}}) {
    if (given(a) && given(b)) return refuse(std::string("only one of ") + a + " and " + b +
                                            " may be given");
  }
  // Left without a value when not given, so that code using Options can tell a chosen path from
  // the default.
  if (given("--plugin")) options.plugin = raw.plugin;
  if (given("--kernels")) options.kernels = raw.kernels;
  if (given("--seed")) {
    auto seed = parse_seed(raw.seed);
    if (!seed) return std::unexpected(seed.error());
    options.seed = *seed;
  }
  if (given("--track")) options.track = raw.track;
  if (given("--fuel")) {
    // Fuel is signed, so "-5" is accepted here; the signature further down is unsigned and refuses
    // a minus.
    auto fuel = parse_integer<std::int64_t>("--fuel", raw.fuel);
    if (!fuel) return std::unexpected(fuel.error());
    options.fuel = *fuel;
  }
  if (given("--expect-fuel")) {
    auto fuel = parse_integer<std::int64_t>("--expect-fuel", raw.expect_fuel);
    if (!fuel) return std::unexpected(fuel.error());
    options.expect_fuel = *fuel;
  }
  if (given("--expect-signature")) {
    auto signature = parse_integer<std::uint64_t>("--expect-signature", raw.expect_signature);
    if (!signature) return std::unexpected(signature.error());
    options.expect_signature = *signature;
  }
  if (given("--hyperparameters")) options.hyperparameters = raw.hyperparameters;
  if (given("--hyperparameters-file")) {
    // The file is read now, during parsing, and its bytes land in the same field as
    // --hyperparameters, so later code sees no difference between the two sources.
    auto text = read_bounded_file("--hyperparameters-file", raw.hyperparameters_file,
                                  kMaxHyperparametersFileBytes);
    if (!text) return std::unexpected(text.error());
    options.hyperparameters = std::move(*text);
  }
  // The options that share one pattern: an unsigned number stored in an optional. The tuples must
  // all have the same type for this braced list to compile, so an option with a different target
  // type needs its own branch.
  for (auto [name, text, target] :
       {std::tuple{"--device-fuel", &raw.device_fuel, &options.device_fuel},
        std::tuple{"--memory-limit", &raw.memory_limit, &options.memory_limit},
        std::tuple{"--sim-device-memory", &raw.sim_device_memory, &options.sim_device_memory},
        std::tuple{"--time-limit", &raw.time_limit, &options.time_limit},
        std::tuple{"--sim-threads", &raw.sim_threads, &options.sim_threads}}) {
    if (!given(name)) continue;
    auto n = parse_integer<std::uint64_t>(name, *text);
    if (!n) return std::unexpected(n.error());
    // Comparing target addresses singles out the two options for which 0 is refused. For the
    // others 0 is stored as a value: "--memory-limit=0" gives an optional holding 0, not an empty
    // one.
    if (*n == 0 && target == &options.sim_device_memory) {
      return refuse("--sim-device-memory: a device of 0 bytes holds nothing; give its size in bytes");
    }
    if (*n == 0 && target == &options.time_limit) {
      return refuse("--time-limit: 0 seconds leaves no time to run; leave it out for no limit");
    }
    *target = *n;
  }
  if (given("--solution")) options.solution = raw.solution;
  if (given("--solution-indexes")) {
    auto parsed = parse_indexes(raw.solution_indexes);
    if (!parsed) return std::unexpected(parsed.error());
    options.solution_indexes = std::move(*parsed);
  }
  if (given("--platform")) {
    // The match is exact and case-sensitive, so "NVIDIA" is refused.
    if (raw.platform == "sim") {
      options.platform = Platform::kSim;
    } else if (raw.platform == "nvidia") {
      options.platform = Platform::kNvidia;
    } else {
      return refuse("--platform: expected 'sim' or 'nvidia', got '" + raw.platform + "'");
    }
  }
  return {};
}

}  // namespace

// Value and error are both std::string, so only the std::unexpected made by refuse marks a
// failure; a plain return is file content, and an empty file gives an empty string as success.
std::expected<std::string, std::string> read_bounded_file(std::string_view option,
                                                          const std::string& path,
                                                          std::size_t limit) {
  const std::string named = std::string(option) + ": '" + path + "'";
  // Opened without blocking: a FIFO would wait for a writer in open. Only a regular file is read
  // (a FIFO or a device may never end).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return refuse(named + ": cannot read it: " + std::strerror(errno));
  struct stat status {};
  // A directory opens without error for reading, so it has to be caught here. Asking the
  // descriptor rather than the path ensures that the file checked is the file read, even if the
  // path is replaced in between.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return refuse(named + (S_ISDIR(status.st_mode) ? ": is a directory, not a file"
                                                   : ": not a regular file (a FIFO or a device)"));
  }
  std::string text;
  char chunk[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal that interrupts the read before any data arrives is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno before the message is built.
      const int error = errno;
      ::close(fd);
      return refuse(named + ": error reading it: " + std::strerror(error));
    }
    if (n == 0) break;
    // Checked before appending, so text stays within limit and the subtraction cannot wrap. With a
    // limit of 16777216, a file of exactly that size passes in full; one more byte finds 0 left,
    // and 1 > 0 refuses it. Counting what is read, not the size from fstat, also covers a file
    // that grows meanwhile.
    if (static_cast<std::size_t>(n) > limit - text.size()) {
      ::close(fd);
      return refuse(named + ": larger than the limit of " + std::to_string(limit) + " bytes");
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::expected<Options, std::string> parse_options(const std::vector<std::string_view>& args) {
  Options options;
  RawOptions raw;
  // Declared after options and raw, and so destroyed before them, because the app holds references
  // into both.
  CLI::App app{"", "pelmo-run"};
  declare(app, raw, options);
  // CLI11 takes the arguments in reverse order. It reads "--name=" as "--name" with the value still
  // to come, so that form is handed over as "--name" and an empty value.
  std::vector<std::string> reversed;
  for (auto arg = args.rbegin(); arg != args.rend(); ++arg) {
    // Matches only when the first '=' is also the last character. "--seed=" is split, but
    // "--solution=YQ==" is not, because its first '=' comes right after the name and the rest is
    // the value.
    if (arg->starts_with("--") && arg->ends_with('=') && arg->find('=') == arg->size() - 1) {
      // The empty value goes in before the name because the list is reversed: CLI11 reads from the
      // back, meeting the name first and then its value.
      reversed.emplace_back();
      reversed.emplace_back(arg->substr(0, arg->size() - 1));
    } else {
      reversed.emplace_back(*arg);
    }
  }
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    options.usage = true;
    return options;
  } catch (const CLI::CallForVersion&) {
    options.version = true;
    return options;
  } catch (const CLI::ParseError& error) {
    return refuse(std::string(error.what()) + " (see --help)");
  }
  // Tested before convert, so a mistyped option name is reported ahead of a bad value. For
  // "--frobnicate x" both words are left over, and naming the first points at the cause.
  if (const std::vector<std::string> extras = app.remaining(); !extras.empty()) {
    const std::string& first = extras.front();
    return refuse((first.starts_with("-") ? "unknown option '" : "unexpected argument '") + first +
                  "' (see --help)");
  }
  if (auto converted = convert(app, raw, options); !converted) {
    return std::unexpected(converted.error());
  }
  return options;
}

// The Options and RawOptions here exist only because declare needs targets to bind to; nothing is
// parsed into them.
std::string usage_text() {
  Options options;
  RawOptions raw;
  CLI::App app{"", "pelmo-run"};
  declare(app, raw, options);
  return app.help();
}

// PELMO_VERSION is joined to the text by literal concatenation, so the build must define it as a
// quoted string.
std::string version_text() { return "pelmo-run " PELMO_VERSION; }

}  // namespace pelmo::host
