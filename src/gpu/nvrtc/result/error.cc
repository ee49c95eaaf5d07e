/*
 * Prints an NvrtcError by handing its type name, status name and number to the driver layer's text
 * helper.
 */
#include "gpu/nvrtc/result/error.h"

#include "gpu/driver/result/text.h"

namespace pelmo::gpu::nvrtc::result {

std::string to_string(const NvrtcError& error) {
  return driver::result::detail::named_status_form(NvrtcError::kTypeName,
                                                   sys::status_name(error.status()), error.code());
}

}  // namespace pelmo::gpu::nvrtc::result
