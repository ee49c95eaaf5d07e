/*
 * Prints a CublasError by handing its type name, table name and numeric code to the driver layer's
 * formatter.
 */
#include "gpu/cublas/result/error.h"

#include "gpu/driver/result/text.h"

namespace pelmo::gpu::cublas::result {

std::string to_string(const CublasError& error) {
  return driver::result::detail::named_status_form(CublasError::kTypeName,
                                                   sys::status_name(error.status()), error.code());
}

}  // namespace pelmo::gpu::cublas::result
