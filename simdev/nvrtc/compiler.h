// The compiler of the simulated NVRTC.
//
// It checks the options the way NVRTC's driver would (known spellings, boolean values) and fails
// on a `#error` line the way the preprocessor would. Where the build has a compiler for it
// (nvrtc/module_build.h), it then compiles the source into a simulator module, metered on the
// device: an error in the source is a compilation error with the compiler's diagnostics as the
// log, and the PTX carries the module, which the simulated driver loads. Its PTX text has one
// `.entry` per `__global__` function found in the source, for the architecture the options
// select.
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
