// The failure handler of the malloc-family host primitives (malloc_host.cc): it reports the
// request on standard error and aborts.

#include <cstdio>
#include <cstdlib>

#include "abi/plugin_abi.h"

extern "C" void pelmo_host_alloc_error(std::size_t size, std::size_t align) {
  std::fprintf(stderr, "memory allocation of %zu bytes (alignment %zu) failed\n", size, align);
  std::abort();
}
