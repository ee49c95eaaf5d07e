/*
 * Wraps NVRTC's entry points so that a failing status comes back as an error in a Result. Creation
 * and compilation first refuse what the C interface cannot carry, a zero byte in a text or an
 * option count beyond int, using NVRTC's own status codes. The PTX and log getters share one
 * helper that takes their two entry points as function pointers. Programs are raw handles at this
 * level, so the caller has to destroy them.
 */
#include "gpu/nvrtc/result/result.h"

#include <cstddef>
#include <limits>
#include <string>

#include "gpu/nvrtc/sys/sys.h"

namespace pelmo::gpu::nvrtc::result {
namespace {

using SizeQuery = sys::nvrtcResult (*)(sys::nvrtcProgram, std::size_t*);
using TextQuery = sys::nvrtcResult (*)(sys::nvrtcProgram, char*);

// Asks for the size, then fills a zeroed buffer of that size.
Result<std::vector<char>> fetch_text(sys::nvrtcProgram program, SizeQuery size_of,
                                     TextQuery text_of) {
  std::size_t size = 0;
  if (auto sized = to_result(size_of(program, &size)); !sized) {
    return std::unexpected(sized.error());
  }
  // NVRTC's sizes include the terminating zero, so no extra byte is added.
  std::vector<char> buffer(size, '\0');
  if (auto filled = to_result(text_of(program, buffer.data())); !filled) {
    return std::unexpected(filled.error());
  }
  return buffer;
}

bool has_zero_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Result<sys::nvrtcProgram> create_program(std::string_view source,
                                         std::optional<std::string_view> name) {
  if (has_zero_byte(source) || (name && has_zero_byte(*name))) {
    return std::unexpected(NvrtcError(sys::NVRTC_ERROR_INVALID_INPUT));
  }
  // A string_view need not end in a zero byte; these copies supply it and must live until the
  // library call returns.
  const std::string c_source(source);
  const std::optional<std::string> c_name =
      name ? std::optional<std::string>(std::string(*name)) : std::nullopt;
  sys::nvrtcProgram program = nullptr;
  return common::value_on_success<NvrtcError>(
      sys::nvrtcCreateProgram(&program, c_source.c_str(), c_name ? c_name->c_str() : nullptr, 0,
                              nullptr, nullptr),
      program);
}

Result<void> destroy_program(sys::nvrtcProgram program) {
  // The library clears the handle it is given, but that is the local parameter: the caller's copy
  // keeps its old value and must not be used again.
  return to_result(sys::nvrtcDestroyProgram(&program));
}

Result<void> compile_program(sys::nvrtcProgram program, std::span<const char* const> options) {
  if (options.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(NvrtcError(sys::NVRTC_ERROR_INVALID_OPTION));
  }
  return to_result(
      sys::nvrtcCompileProgram(program, static_cast<int>(options.size()), options.data()));
}

Result<std::vector<char>> get_ptx(sys::nvrtcProgram program) {
  return fetch_text(program, &sys::nvrtcGetPTXSize, &sys::nvrtcGetPTX);
}

Result<std::vector<char>> get_program_log(sys::nvrtcProgram program) {
  return fetch_text(program, &sys::nvrtcGetProgramLogSize, &sys::nvrtcGetProgramLog);
}

}  // namespace pelmo::gpu::nvrtc::result
