#include "gpu/runtime/result/error.h"

#include "gpu/driver/result/text.h"
#include "gpu/runtime/sys/sys.h"

namespace pelmo::gpu::runtime::result {
namespace {

const char* text_or_empty(const char* text) { return text == nullptr ? "" : text; }

}  // namespace

const char* RuntimeError::error_name() const {
  return text_or_empty(sys::cudaGetErrorName(status()));
}

const char* RuntimeError::error_string() const {
  return text_or_empty(sys::cudaGetErrorString(status()));
}

std::string to_string(const RuntimeError& error) {
  return driver::result::detail::described_status_form(RuntimeError::kTypeName,
                                                       sys::status_name(error.status()),
                                                       error.code(), error.error_string());
}

}  // namespace pelmo::gpu::runtime::result
