// Host allocation primitives over the malloc family, for hosts that have no allocator of their own
// (tests, benchmarks, the reference host). An executable that links `pelmo_malloc_host` and
// exports its symbols (ENABLE_EXPORTS) provides the four primitives of abi/plugin_abi.h to every
// plug-in it loads. They serve the same heap as the process's global operator new and malloc, as
// the plug-in requires. The failure handler is malloc_host_error.cc's (`pelmo_malloc_host`) or the
// host's own (`pelmo_malloc_primitives` alone).

#include <cstdlib>
#include <cstring>

#include "abi/plugin_abi.h"

namespace {

// malloc already guarantees this much; larger alignments go through aligned_alloc.
constexpr std::size_t kMallocAlign = alignof(std::max_align_t);

std::size_t round_up(std::size_t size, std::size_t align) {
  return (size + align - 1) & ~(align - 1);
}

}  // namespace

extern "C" {

void* pelmo_host_alloc(std::size_t size, std::size_t align) {
  if (align <= kMallocAlign) return std::malloc(size);
  if (size > SIZE_MAX - align) return nullptr;
  return std::aligned_alloc(align, round_up(size, align));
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

}  // extern "C"
