/*
 * Builds the printed form of a cuRAND error from the type name, the status's table name and its
 * numeric code.
 */
#include "gpu/curand/result/error.h"

#include "gpu/driver/result/text.h"

namespace pelmo::gpu::curand::result {

std::string to_string(const CurandError& error) {
  return driver::result::detail::named_status_form(CurandError::kTypeName,
                                                   sys::status_name(error.status()), error.code());
}

}  // namespace pelmo::gpu::curand::result
