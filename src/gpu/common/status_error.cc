/*
 * Raises the fatal failure for an error value that was given the success status, naming the error
 * type in the message.
 */
#include "gpu/common/status_error.h"

#include <string>

#include "common/panic.h"

namespace pelmo::gpu::common {

void panic_success_status(std::string_view type_name, std::source_location where) {
  std::string message(type_name);
  message += " cannot hold the success status";
  // Passes `where` on explicitly; the default argument would report this line instead of the
  // caller's.
  panic(message, where);
}

}  // namespace pelmo::gpu::common
