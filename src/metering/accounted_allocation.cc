// The accounted allocation front. Metered code reaches it through the pass, which redirects every
// direct call of the allocation interface (allocation_interface.inc) to `__pelmo_accounted_NAME`;
// each of those updates the memory counters and then calls the host's primitive.
//
// The host primitives want the size and alignment back at release and resize. Most of metered
// C++ states them (sized operator delete, allocators). The C interface (free, realloc) and
// unsized array delete do not, so the blocks they may release are remembered in a small sharded
// table when they are obtained. A block the table does not know was obtained outside metered code
// (libstdc++'s compiled code, the host, a C library); its size is then the heap's own figure
// (malloc_usable_size), which is why the host primitives must serve the malloc heap.

#include <malloc.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

#include "abi/plugin_abi.h"
#include "metering/metering.h"
#include "metering/words.h"

namespace pelmo::metering {
namespace {

constexpr std::size_t kNewAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
constexpr std::size_t kMallocAlign = alignof(std::max_align_t);
constexpr std::size_t kMaxCountable = PTRDIFF_MAX;

// A zero-byte request gets the address equal to its alignment: non-null, suitably aligned and
// never a real block (nothing is mapped below 64 KiB), so releases can recognise it.
constexpr std::uintptr_t kEmptyBlockLimit = 65536;

void* empty_block(std::size_t align) noexcept { return reinterpret_cast<void*>(align); }

bool is_real_block(const void* address) noexcept {
  return reinterpret_cast<std::uintptr_t>(address) >= kEmptyBlockLimit;
}

bool is_power_of_two(std::size_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

// Rules of an allocation or resize that adds `growth` bytes (negative when shrinking): current
// moves by it, total grows by the positive part, and the peak is raised to the value current held
// before the request.
void count_request(std::int64_t growth) noexcept {
  std::int64_t before =
      std::atomic_ref(pelmo_word_curr_memory_usage).fetch_add(growth, std::memory_order_relaxed);
  if (growth > 0) {
    std::atomic_ref(pelmo_word_total_memory_usage).fetch_add(growth, std::memory_order_relaxed);
  }
  std::atomic_ref peak(pelmo_word_max_memory_usage);
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  while (before > seen && !peak.compare_exchange_weak(seen, before, std::memory_order_relaxed)) {
  }
}

struct BlockShape {
  std::size_t size;
  std::size_t align;
};

// Size and alignment of blocks whose release may not state them, by address.
class BlockShapes {
 public:
  void remember(void* address, BlockShape shape) {
    Shard& shard = shard_of(address);
    std::lock_guard lock(shard.lock);
    shard.shapes.insert_or_assign(reinterpret_cast<std::uintptr_t>(address), shape);
  }

  std::optional<BlockShape> forget(void* address) noexcept {
    Shard& shard = shard_of(address);
    std::lock_guard lock(shard.lock);
    auto found = shard.shapes.find(reinterpret_cast<std::uintptr_t>(address));
    if (found == shard.shapes.end()) return std::nullopt;
    BlockShape shape = found->second;
    shard.shapes.erase(found);
    return shape;
  }

 private:
  struct Shard {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, BlockShape> shapes;
  };
  static constexpr int kShardBits = 6;

  Shard& shard_of(void* address) noexcept {
    auto a = reinterpret_cast<std::uintptr_t>(address) >> 4;
    return shards_[(a * 0x9e3779b97f4a7c15ULL) >> (64 - kShardBits)];
  }

  std::array<Shard, std::size_t{1} << kShardBits> shards_;
};

// Never destroyed: metered exit handlers may still release blocks while the process ends.
BlockShapes& block_shapes() {
  static BlockShapes* shapes = new BlockShapes;
  return *shapes;
}

// Null only when `size` cannot be counted; a failure of the host ends in its failure handler.
void* allocate_or_null(std::size_t size, std::size_t align) noexcept {
  if (size == 0) return empty_block(align);
  if (size > kMaxCountable) return nullptr;
  count_request(static_cast<std::int64_t>(size));
  void* address = pelmo_host_alloc(size, align);
  if (address == nullptr) pelmo_host_alloc_error(size, align);
  return address;
}

void* allocate_or_throw(std::size_t size, std::size_t align) {
  void* address = allocate_or_null(size, align);
  if (address == nullptr) throw std::bad_alloc();
  return address;
}

void* allocate_remembered(std::size_t size, std::size_t align) noexcept {
  void* address = allocate_or_null(size, align);
  if (address != nullptr && is_real_block(address)) block_shapes().remember(address, {size, align});
  return address;
}

BlockShape shape_of_unstated(void* address, std::size_t align) noexcept {
  if (auto shape = block_shapes().forget(address)) return *shape;
  return {malloc_usable_size(address), align};
}

// A release that does not state the size.
void release_unstated(void* address, std::size_t align) noexcept {
  if (!is_real_block(address)) return;
  BlockShape shape = shape_of_unstated(address, align);
  release(address, shape.size, shape.align);
}

// A sized release of a block that may have been remembered (array delete).
void release_stated(void* address, std::size_t size, std::size_t align) noexcept {
  if (!is_real_block(address)) return;
  block_shapes().forget(address);
  release(address, size, align);
}

}  // namespace

void* allocate(std::size_t size, std::size_t align) { return allocate_or_throw(size, align); }

void release(void* address, std::size_t size, std::size_t align) noexcept {
  if (size == 0 || !is_real_block(address)) return;
  std::atomic_ref(pelmo_word_curr_memory_usage)
      .fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  pelmo_host_release(address, size, align);
}

void* resize(void* address, std::size_t old_size, std::size_t align, std::size_t new_size) {
  if (old_size == 0 || !is_real_block(address)) return allocate_or_throw(new_size, align);
  if (new_size == 0) {
    release(address, old_size, align);
    return empty_block(align);
  }
  if (new_size > kMaxCountable) throw std::bad_alloc();
  count_request(static_cast<std::int64_t>(new_size) - static_cast<std::int64_t>(old_size));
  void* moved = pelmo_host_resize(address, old_size, align, new_size);
  if (moved == nullptr) pelmo_host_alloc_error(new_size, align);
  return moved;
}

}  // namespace pelmo::metering

// The redirection targets, one per line of allocation_interface.inc, with the signatures of the
// functions they replace.
using namespace pelmo::metering;  // NOLINT(google-build-using-namespace): this file's own helpers

extern "C" {

void* __pelmo_accounted__Znwm(std::size_t size) { return allocate_or_throw(size, kNewAlign); }
void* __pelmo_accounted__Znam(std::size_t size) {
  void* address = allocate_remembered(size, kNewAlign);
  if (address == nullptr) throw std::bad_alloc();
  return address;
}
void* __pelmo_accounted__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, kNewAlign);
}
void* __pelmo_accounted__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_remembered(size, kNewAlign);
}
void* __pelmo_accounted__ZnwmSt11align_val_t(std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* __pelmo_accounted__ZnamSt11align_val_t(std::size_t size, std::align_val_t align) {
  void* address = allocate_remembered(size, static_cast<std::size_t>(align));
  if (address == nullptr) throw std::bad_alloc();
  return address;
}
void* __pelmo_accounted__ZnwmSt11align_val_tRKSt9nothrow_t(std::size_t size, std::align_val_t align,
                                                           const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<std::size_t>(align));
}
void* __pelmo_accounted__ZnamSt11align_val_tRKSt9nothrow_t(std::size_t size, std::align_val_t align,
                                                           const std::nothrow_t&) noexcept {
  return allocate_remembered(size, static_cast<std::size_t>(align));
}

void __pelmo_accounted__ZdlPv(void* address) noexcept { release_unstated(address, kNewAlign); }
void __pelmo_accounted__ZdaPv(void* address) noexcept { release_unstated(address, kNewAlign); }
void __pelmo_accounted__ZdlPvm(void* address, std::size_t size) noexcept {
  pelmo::metering::release(address, size, kNewAlign);
}
void __pelmo_accounted__ZdaPvm(void* address, std::size_t size) noexcept {
  release_stated(address, size, kNewAlign);
}
void __pelmo_accounted__ZdlPvSt11align_val_t(void* address, std::align_val_t align) noexcept {
  release_unstated(address, static_cast<std::size_t>(align));
}
void __pelmo_accounted__ZdaPvSt11align_val_t(void* address, std::align_val_t align) noexcept {
  release_unstated(address, static_cast<std::size_t>(align));
}
void __pelmo_accounted__ZdlPvmSt11align_val_t(void* address, std::size_t size,
                                              std::align_val_t align) noexcept {
  pelmo::metering::release(address, size, static_cast<std::size_t>(align));
}
void __pelmo_accounted__ZdaPvmSt11align_val_t(void* address, std::size_t size,
                                              std::align_val_t align) noexcept {
  release_stated(address, size, static_cast<std::size_t>(align));
}
void __pelmo_accounted__ZdlPvRKSt9nothrow_t(void* address, const std::nothrow_t&) noexcept {
  release_unstated(address, kNewAlign);
}
void __pelmo_accounted__ZdaPvRKSt9nothrow_t(void* address, const std::nothrow_t&) noexcept {
  release_unstated(address, kNewAlign);
}
void __pelmo_accounted__ZdlPvSt11align_val_tRKSt9nothrow_t(void* address, std::align_val_t align,
                                                           const std::nothrow_t&) noexcept {
  release_unstated(address, static_cast<std::size_t>(align));
}
void __pelmo_accounted__ZdaPvSt11align_val_tRKSt9nothrow_t(void* address, std::align_val_t align,
                                                           const std::nothrow_t&) noexcept {
  release_unstated(address, static_cast<std::size_t>(align));
}

void* __pelmo_accounted_malloc(std::size_t size) noexcept {
  void* address = allocate_remembered(size, kMallocAlign);
  if (address == nullptr) errno = ENOMEM;
  return address;
}

void* __pelmo_accounted_calloc(std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  // The host is never asked for zero-filled memory: fill it here.
  void* address = __pelmo_accounted_malloc(bytes);
  if (address != nullptr && bytes != 0) std::memset(address, 0, bytes);
  return address;
}

void* __pelmo_accounted_realloc(void* address, std::size_t size) noexcept {
  if (!is_real_block(address)) return __pelmo_accounted_malloc(size);
  if (size > pelmo::metering::kMaxCountable) {
    errno = ENOMEM;
    return nullptr;
  }
  auto shape = pelmo::metering::shape_of_unstated(address, kMallocAlign);
  if (size == 0) {  // glibc's meaning: release and return null
    pelmo::metering::release(address, shape.size, shape.align);
    return nullptr;
  }
  void* moved = pelmo::metering::resize(address, shape.size, shape.align, size);
  pelmo::metering::block_shapes().remember(moved, {size, shape.align});
  return moved;
}

void __pelmo_accounted_free(void* address) noexcept { release_unstated(address, kMallocAlign); }

void* __pelmo_accounted_aligned_alloc(std::size_t align, std::size_t size) noexcept {
  if (!pelmo::metering::is_power_of_two(align)) {
    errno = EINVAL;
    return nullptr;
  }
  void* address = allocate_remembered(size, align);
  if (address == nullptr) errno = ENOMEM;
  return address;
}

int __pelmo_accounted_posix_memalign(void** out, std::size_t align, std::size_t size) noexcept {
  if (!pelmo::metering::is_power_of_two(align) || align % sizeof(void*) != 0) return EINVAL;
  void* address = allocate_remembered(size, align);
  if (address == nullptr) return ENOMEM;
  *out = address;
  return 0;
}

}  // extern "C"
