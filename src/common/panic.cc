#include "common/panic.h"

#include <cstdio>

namespace pelmo {

void report_panic(std::string_view message, const std::source_location& where) noexcept {
  std::fprintf(stderr, "panic at %s:%u:%u: %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

void panic(std::string_view message, std::source_location where) {
  report_panic(message, where);
  throw Panic(std::string(message), where);
}

}  // namespace pelmo
