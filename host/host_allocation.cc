// pelmo-run's failure handler of the host allocation primitives (abi/plugin_abi.h; the primitives
// themselves are metering/malloc_host.cc's): it tells the supervising parent what failed (the
// parent prints the one line of this ending) before the process aborts.
#include <cstdlib>

#include "abi/plugin_abi.h"
#include "supervisor.h"

extern "C" void pelmo_host_alloc_error(std::size_t size, std::size_t align) {
  pelmo::host::note_host_allocation_failure(size, align);
  std::abort();
}
