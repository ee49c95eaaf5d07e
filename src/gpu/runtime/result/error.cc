/*
 * Fetches a status's name and description from the runtime library, replacing a null text with an
 * empty one.
 */
#include "gpu/runtime/result/error.h"

#include "gpu/runtime/sys/sys.h"

namespace pelmo::gpu::runtime::result {
namespace {

// A null pointer must not reach code that builds a string from it.
const char* text_or_empty(const char* text) { return text == nullptr ? "" : text; }

}  // namespace

const char* RuntimeErrorTraits::error_name(Status status) {
  return text_or_empty(sys::cudaGetErrorName(status));
}

const char* RuntimeErrorTraits::error_string(Status status) {
  return text_or_empty(sys::cudaGetErrorString(status));
}

}  // namespace pelmo::gpu::runtime::result
