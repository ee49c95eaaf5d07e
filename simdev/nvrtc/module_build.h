// The simulated NVRTC's real compilation: CUDA C++ source built into a module of the simulated
// platform with clang, the way pelmo_add_kernel_module builds one (simdev/device_metering.h
// first, the source marked as the module's code, metered on the device by the fuel pass).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelmo::simdev::nvrtc {

struct ModuleBuild {
  bool compiled = false;
  std::string log;     // the compiler's diagnostics, with the program's name for its file
  std::string module;  // the module's shared object, when compiled
};

// Builds `source`, or gives nothing when no compiler, kernel headers or pass is at hand (a
// cross build, an installation without clang): the caller then keeps to checking the options.
// `options` are NVRTC's; the include paths and macro definitions among them are passed on.
[[nodiscard]] std::optional<ModuleBuild> build_module(std::string_view source,
                                                      std::string_view name,
                                                      std::span<const std::string> options);

// The PTX comment block that carries a module's bytes, and the reverse: what the simulated
// driver loads in place of a PTX text that carries one.
[[nodiscard]] std::string embedded_module(std::string_view module);

}  // namespace pelmo::simdev::nvrtc
