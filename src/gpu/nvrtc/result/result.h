// NVRTC's result layer: each operation calls the entry points it names and converts the status.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "gpu/nvrtc/result/error.h"
#include "gpu/nvrtc/sys/types.h"

namespace pelmo::gpu::nvrtc::result {

/// What every operation returns: its value, or the NvrtcError of a failing status.
template <class T>
using Result = std::expected<T, NvrtcError>;

// A program of `source`, named `name` (NVRTC's default name when none is given), without headers.
// A source or name holding a zero byte cannot be passed on and gives NVRTC_ERROR_INVALID_INPUT
// without a library call.
[[nodiscard]] Result<sys::nvrtcProgram> create_program(std::string_view source,
                                                       std::optional<std::string_view> name = {});
/// nvrtcDestroyProgram.
[[nodiscard]] Result<void> destroy_program(sys::nvrtcProgram program);
// `options` are zero-terminated option texts.
[[nodiscard]] Result<void> compile_program(sys::nvrtcProgram program,
                                           std::span<const char* const> options);
// The compiled PTX / the compiler's log, as the library's buffer: its last byte is the
// terminating zero.
[[nodiscard]] Result<std::vector<char>> get_ptx(sys::nvrtcProgram program);
/// The compiler's log (nvrtcGetProgramLogSize, then nvrtcGetProgramLog), zero-terminated.
[[nodiscard]] Result<std::vector<char>> get_program_log(sys::nvrtcProgram program);

}  // namespace pelmo::gpu::nvrtc::result
