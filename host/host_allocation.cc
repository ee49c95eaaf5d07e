// pelmo-run's host allocation primitives (abi/plugin_abi.h), over the malloc family like those of
// metering/malloc_host.cc, with a failure handler that tells the supervising parent what failed
// (it prints the one line of this ending) before the process aborts.
#include <cstdlib>
#include <cstring>

#include "abi/plugin_abi.h"
#include "supervisor.h"

namespace {

constexpr std::size_t kMallocAlign = alignof(std::max_align_t);

}  // namespace

extern "C" {

void* pelmo_host_alloc(std::size_t size, std::size_t align) {
  if (align <= kMallocAlign) return std::malloc(size);
  if (size > SIZE_MAX - align) return nullptr;
  return std::aligned_alloc(align, (size + align - 1) & ~(align - 1));
}

void pelmo_host_release(void* ptr, std::size_t, std::size_t) { std::free(ptr); }

void* pelmo_host_resize(void* ptr, std::size_t old_size, std::size_t align, std::size_t new_size) {
  if (align <= kMallocAlign) return std::realloc(ptr, new_size);
  void* moved = pelmo_host_alloc(new_size, align);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, ptr, old_size < new_size ? old_size : new_size);
  std::free(ptr);
  return moved;
}

void pelmo_host_alloc_error(std::size_t size, std::size_t align) {
  pelmo::host::note_host_allocation_failure(size, align);
  std::abort();
}

}  // extern "C"
