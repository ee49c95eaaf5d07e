/*
 * Checks a compile request the way a runtime compiler would and answers with an outcome, a log and
 * a PTX text. compile() drives the rest in a fixed order: check_option() on each option, a line
 * scan for #error, build_module(), then ptx_text(), which lists the entries that kernel_names()
 * finds in the source. The first stage that fails ends the call with its own log, so a refused
 * option is reported before the source is looked at. The tables are constants and calls share no
 * mutable state here.
 */
#include "nvrtc/compiler.h"

#include "nvrtc/module_build.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

namespace pelmo::simdev::nvrtc {
namespace {

// The size has to follow the list: surplus entries do not compile, while a shortfall is filled
// with 0, which would make "sm_0" a valid target.
constexpr std::array<int, 14> kArchitectures = {50, 52, 53, 60, 61, 62, 70,
                                                72, 75, 80, 86, 87, 89, 90};
// Used when no architecture option is given. It does not pass through parse_architecture(), so a
// new value has to be kept in kArchitectures by hand.
constexpr int kDefaultArchitecture = 52;

// Options that take a true/false value, long and short spellings.
constexpr std::string_view kBooleanOptions[] = {
    "--ftz",
    "-ftz",
    "--prec-sqrt",
    "-prec-sqrt",
    "--prec-div",
    "-prec-div",
    "--fmad",
    "-fmad",
    "--relocatable-device-code",
    "-rdc",
    "--device-int128",
    "--builtin-move-forward",
    "--builtin-initializer-list",
};
// Options that stand alone.
constexpr std::string_view kFlagOptions[] = {
    "--use_fast_math",
    "-use_fast_math",
    "--device-debug",
    "-G",
    "--generate-line-info",
    "-lineinfo",
    "--extensible-whole-program",
    "-ewp",
    "--extra-device-vectorization",
    "-extra-device-vectorization",
    "--restrict",
    "-restrict",
    "--device-as-default-execution-space",
    "-default-device",
    "--disable-warnings",
    "-w",
    "--dlink-time-opt",
    "-dlto",
    "--display-error-number",
    "-err-no",
    "--no-display-error-number",
    "-no-err-no",
    "--fdevice-syntax-only",
    "--minimal",
    "--no-source-include",
    "-no-source-include",
    "--gen-opt-lto",
};
// Options of the form name=value with a free value, and prefixes glued to their value.
constexpr std::string_view kValueOptions[] = {
    "--std",
    "-std",
    "--dopt",
    "-dopt",
    "--include-path",
    "--define-macro",
    "--undefine-macro",
    "--pre-include",
    "-include",
    "--diag-error",
    "-diag-error",
    "--diag-suppress",
    "-diag-suppress",
    "--diag-warn",
    "-diag-warn",
    "--time",
    "-time",
    "--split-compile",
    "-split-compile",
    "--ptxas-options",
    "-Xptxas",
    "--optimization-info",
    "--fdevice-time-trace",
};
// Matched last in check_option(), by prefix instead of by name, so "-DN=4" passes although the
// name before its '=' is "-DN".
constexpr std::string_view kGluedPrefixes[] = {"-D", "-I", "-U"};

// Both members empty means the option is accepted and has no effect on the result; at most one of
// them is set.
struct OptionCheck {
  std::optional<std::string> error;  // the log line for a refused option
  std::optional<int> architecture;   // set by an architecture option
};

// Returns the number behind a known prefix, or nothing when the value is malformed or not in
// kArchitectures. "sm_90a" loses its 'a', parses as 90 and is accepted; "sm_90af" loses only the
// 'f', and the leftover 'a' gets it refused.
std::optional<int> parse_architecture(std::string_view value) {
  for (std::string_view prefix : {"compute_", "sm_", "lto_"}) {
    if (!value.starts_with(prefix)) continue;
    std::string_view digits = value.substr(prefix.size());
    // Architecture-specific and family variants (sm_90a, compute_100f) name the same target.
    if (!digits.empty() && (digits.back() == 'a' || digits.back() == 'f')) digits.remove_suffix(1);
    int number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars stops quietly at the first non-digit, so the end pointer must be compared too.
    // Empty digits, as in "sm_", and numbers too large for an int show up in ec.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (std::find(kArchitectures.begin(), kArchitectures.end(), number) == kArchitectures.end()) {
      return std::nullopt;
    }
    return number;
  }
  return std::nullopt;
}

// Classifies one option by the text before its first '='. Without '=' the value is empty and
// has_value is false, which lets the branches tell a missing value from a wrong one.
OptionCheck check_option(std::string_view option) {
  auto unrecognised = [&] {
    return OptionCheck{"nvrtc: error: unrecognized option " + std::string(option), {}};
  };
  auto bad_value = [&](std::string_view name) {
    return OptionCheck{
        "nvrtc: error: invalid value for " + std::string(name) + " in " + std::string(option), {}};
  };
  const std::size_t eq = option.find('=');
  const std::string_view name = option.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? "" : option.substr(eq + 1);
  const bool has_value = eq != std::string_view::npos;

  if (name == "--gpu-architecture" || name == "-arch") {
    std::optional<int> arch = has_value ? parse_architecture(value) : std::nullopt;
    if (!arch) return bad_value(name);
    return {{}, arch};
  }
  if (name == "--maxrregcount" || name == "-maxrregcount") {
    unsigned count = 0;
    // Parsing into an unsigned makes from_chars refuse a minus sign, and the extra test refuses 0,
    // so just whole numbers from 1 up get through.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (!has_value || ec != std::errc() || end != value.data() + value.size() || count == 0) {
      return bad_value(name);
    }
    return {};
  }
  if (std::ranges::find(kBooleanOptions, name) != std::end(kBooleanOptions)) {
    // An option without '=' has an empty value and is refused here as well, so a bare "-ftz" is an
    // error.
    if (value != "true" && value != "false") return bad_value(name);
    return {};
  }
  // Compares the whole option, not the name: "-G" passes, but "-G=1" matches nothing and ends up
  // as unrecognized.
  if (std::ranges::find(kFlagOptions, option) != std::end(kFlagOptions)) return {};
  if (std::ranges::find(kValueOptions, name) != std::end(kValueOptions)) {
    if (!has_value || value.empty()) return bad_value(name);
    return {};
  }
  for (std::string_view prefix : kGluedPrefixes) {
    // The size test demands at least one character after the prefix, so a bare "-D" is refused.
    if (option.size() > prefix.size() && option.starts_with(prefix)) return {};
  }
  return unrecognised();
}

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

// The text after `#error` if `line` is an `#error` directive.
std::optional<std::string_view> error_directive(std::string_view line) {
  line = trim_left(line);
  if (!line.starts_with('#')) return std::nullopt;
  line = trim_left(line.substr(1));
  if (!line.starts_with("error")) return std::nullopt;
  line.remove_prefix(5);
  // Keeps longer words such as "#errors" from counting as the directive.
  if (!line.empty() && !std::isspace(static_cast<unsigned char>(line.front()))) return std::nullopt;
  line = trim_left(line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
    line.remove_suffix(1);
  // An empty result still means a directive was found: a bare "#error" yields an empty message,
  // not nullopt. The view points into the caller's line. Trailing whitespace trimmed above
  // includes the '\r' of CRLF sources.
  return line;
}

// The cast matters for non-ASCII bytes: passing a negative char to isalnum is undefined.
bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Each entry is a stub without parameters whose body just returns. The target is the bare number,
// so "sm_90a" gives ".target sm_90".
std::string ptx_text(std::string_view source, std::string_view name, int architecture) {
  std::string ptx;
  ptx += "//\n// Generated by the simulated NVRTC from program \"";
  ptx += name;
  ptx +=
      "\"\n//\n\n.version 8.5\n.target sm_" + std::to_string(architecture) + "\n.address_size 64\n";
  for (const std::string& kernel : kernel_names(source)) {
    ptx += "\n\t// .globl\t" + kernel + "\n.visible .entry " + kernel + "()\n{\n\tret;\n}\n";
  }
  return ptx;
}

}  // namespace

// Scans the raw text without parsing C++. For "__global__ __launch_bounds__(256) void add(int n)"
// the scan jumps past "(256)", then `last` goes from "void" to "add", and the next '(' records
// "add". Reaching ';' or '{' first records nothing.
std::vector<std::string> kernel_names(std::string_view source) {
  constexpr std::string_view kGlobal = "__global__";
  std::vector<std::string> names;
  std::size_t at = 0;
  while ((at = source.find(kGlobal, at)) != std::string_view::npos) {
    const bool starts_token = at == 0 || !is_identifier_char(source[at - 1]);
    // Advancing before the token test guarantees progress when the match is rejected, as in
    // "my__global__x".
    at += kGlobal.size();
    if (!starts_token || (at < source.size() && is_identifier_char(source[at]))) continue;
    // The declarator's name is the last identifier before the first parenthesis that is not
    // the argument list of __launch_bounds__.
    std::size_t scan = at;
    std::string last;
    while (scan < source.size() && source[scan] != ';' && source[scan] != '{') {
      if (is_identifier_char(source[scan])) {
        std::size_t end = scan;
        while (end < source.size() && is_identifier_char(source[end])) ++end;
        last = std::string(source.substr(scan, end - scan));
        scan = end;
      } else if (source[scan] == '(') {
        if (last == "__launch_bounds__") {
          std::size_t close = source.find(')', scan);
          if (close == std::string_view::npos) break;
          scan = close + 1;
          // Forgets the attribute's name, so that a '(' following directly is not taken as the
          // parameter list of a kernel called __launch_bounds__.
          last.clear();
          continue;
        }
        // is_identifier_char() also accepts digits, so a number can end up in `last`; it is not a
        // name.
        if (!last.empty() && !std::isdigit(static_cast<unsigned char>(last.front()))) {
          names.push_back(last);
        }
        break;
      } else {
        ++scan;
      }
    }
    at = scan;
  }
  return names;
}

// The span refers to a constant with static storage, so it stays valid for the whole run.
std::span<const int> supported_architectures() { return kArchitectures; }

CompileResult compile(std::string_view source, std::string_view name,
                      std::span<const std::string> options) {
  int architecture = kDefaultArchitecture;
  for (const std::string& option : options) {
    OptionCheck check = check_option(option);
    if (check.error) {
      return {CompileResult::Outcome::kInvalidOption, *check.error + "\n", {}};
    }
    // The last architecture option wins: "-arch=sm_70" followed by "-arch=sm_80" targets 80.
    if (check.architecture) architecture = *check.architecture;
  }

  std::size_t line_number = 0;
  std::size_t start = 0;
  // A final line without '\n' sets end to size() and start to size() + 1, which stops the loop
  // before substr could throw. For "a\nb" start takes the values 0, 2 and 4.
  while (start <= source.size()) {
    std::size_t end = source.find('\n', start);
    if (end == std::string_view::npos) end = source.size();
    const std::string_view line = source.substr(start, end - start);
    ++line_number;
    if (std::optional<std::string_view> message = error_directive(line)) {
      std::string log = std::string(name) + "(" + std::to_string(line_number) +
                        "): catastrophic error: #error directive: " + std::string(*message) +
                        "\n  " + std::string(line) + "\n\n1 catastrophic error detected in the " +
                        "compilation of \"" + std::string(name) + "\".\nCompilation terminated.\n";
      return {CompileResult::Outcome::kCompilationError, std::move(log), {}};
    }
    start = end + 1;
  }
  // Where a compiler is at hand the source really is compiled: an error in it is a compilation
  // error with the compiler's diagnostics, and the PTX carries the simulator module built from it.
  std::optional<ModuleBuild> build = build_module(source, name, options);
  // An empty build is not a failure: the call goes on and still succeeds.
  if (build && !build->compiled) {
    return {CompileResult::Outcome::kCompilationError, std::move(build->log), {}};
  }
  std::string ptx = ptx_text(source, name, architecture);
  if (build) ptx += embedded_module(build->module);
  return {CompileResult::Outcome::kSuccess, {}, std::move(ptx)};
}

}  // namespace pelmo::simdev::nvrtc
