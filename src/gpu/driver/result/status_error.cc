/*
 * Turns an attempt to wrap status 0 in an error value into a panic reported at `where`.
 */
#include "gpu/driver/result/status_error.h"

#include <string>

#include "common/panic.h"

namespace pelmo::gpu::driver::result::detail {

void panic_success_status(std::string_view type_name, std::source_location where) {
  std::string message(type_name);
  message += " cannot hold the success status";
  panic(message, where);
}

}  // namespace pelmo::gpu::driver::result::detail
