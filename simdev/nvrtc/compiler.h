// The "compiler" of the simulated NVRTC.
//
// It does not translate CUDA C++. It checks the options the way NVRTC's driver would (known
// spellings, boolean values), fails on a `#error` line the way the preprocessor would, and
// otherwise produces a PTX text with one `.entry` per `__global__` function found in the source,
// for the architecture the options select. That is enough for code that compiles, fetches the
// PTX and the log, and reports errors.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::simdev::nvrtc {

struct CompileResult {
  enum class Outcome { kSuccess, kInvalidOption, kCompilationError };
  Outcome outcome = Outcome::kSuccess;
  std::string log;  // empty on success
  std::string ptx;  // empty unless successful
};

// Compiles `source`; `name` is the program's name, used in diagnostics and in the PTX header.
[[nodiscard]] CompileResult compile(std::string_view source, std::string_view name,
                                    std::span<const std::string> options);

// The `__global__` function names of a source, in order of appearance.
[[nodiscard]] std::vector<std::string> kernel_names(std::string_view source);

// The virtual architectures the simulated compiler accepts (as NVRTC's nvrtcGetSupportedArchs
// lists them: 75 for sm_75 / compute_75).
[[nodiscard]] std::span<const int> supported_architectures();

}  // namespace pelmo::simdev::nvrtc
