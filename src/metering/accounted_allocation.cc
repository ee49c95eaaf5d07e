// The accounted allocation front. Metered code reaches it through the pass, which redirects every
// use of the allocation interface (allocation_interface.inc), calls and uses as values alike, to
// `__pelmo_accounted_NAME`; each of those updates the memory counters and then calls the host's
// primitive. It has no allocator, table or lock of its own (see Trailer below).

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <cstdint>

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
  if (pelmo_loading_depth != 0) return;  // load time: see __pelmo_load_begin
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

void count_release(std::size_t size) noexcept {
  if (pelmo_loading_depth != 0) return;
  std::atomic_ref(pelmo_word_curr_memory_usage)
      .fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
}

struct BlockShape {
  std::size_t size;
  std::size_t align;
};

// Blocks handed out by the front carry their shape at their end: the host is asked for 16 bytes
// more, and the last 16 bytes of the heap block (found through malloc_usable_size, which is why
// the host primitives must serve the malloc heap) hold the requested size and a check word. Every
// release then hands the host exactly the size and alignment the block was obtained with, whether
// or not the caller states them, without any table or lock. The address handed out is the heap's
// own, so unmetered code (libstdc++'s compiled code, the host deleting an error value) may still
// release the block with plain free or delete. Metered code also releases blocks it did not
// obtain; the check word tells them apart: it depends on the block's address and size, is cleared
// at release, and a stated size that differs from the recorded one marks a foreign block too.
struct Trailer {
  std::uint64_t size;
  std::uint64_t check;  // low byte: log2 of the alignment
};
constexpr std::size_t kTrailer = sizeof(Trailer);

std::uint64_t check_word(const void* address, std::size_t size, unsigned align_log2) noexcept {
  std::uint64_t x =
      reinterpret_cast<std::uintptr_t>(address) ^ (std::uint64_t{size} * 0x9e3779b97f4a7c15ULL);
  x = (x ^ (x >> 31)) * 0xd6e8feb86659fd93ULL;
  x = (x ^ (x >> 32)) * 0xd6e8feb86659fd93ULL;
  return ((x ^ (x >> 32)) & ~std::uint64_t{0xff}) | align_log2;
}

// The heap's figure is read once per operation: every read is a call into the allocator.
char* trailer_at(void* address, std::size_t usable) noexcept {
  return static_cast<char*>(address) + usable - kTrailer;
}

void write_trailer(void* address, BlockShape shape) noexcept {
  auto log2 = static_cast<unsigned>(__builtin_ctzll(shape.align));
  Trailer trailer{shape.size, check_word(address, shape.size, log2)};
  std::memcpy(trailer_at(address, malloc_usable_size(address)), &trailer, sizeof trailer);
}

// A block the front handed out, and where its trailer lies.
struct OwnBlock {
  BlockShape shape;
  char* trailer;
};

void clear_trailer(const OwnBlock& block) noexcept {
  std::memset(block.trailer + offsetof(Trailer, check), 0, sizeof(std::uint64_t));
}

// The shape of a block the front handed out, or nothing for any other block. `stated` is the
// size the caller gives, 0 when it gives none.
std::optional<OwnBlock> own_block(void* address, std::size_t stated) noexcept {
  if (!is_real_block(address)) return std::nullopt;
  std::size_t usable = malloc_usable_size(address);
  if (usable < kTrailer) return std::nullopt;
  Trailer trailer;
  char* at = trailer_at(address, usable);
  std::memcpy(&trailer, at, sizeof trailer);
  unsigned log2 = trailer.check & 0xff;
  if (log2 >= 64 || trailer.size == 0 || trailer.size > usable - kTrailer ||
      (stated != 0 && stated != trailer.size) ||
      trailer.check != check_word(address, trailer.size, log2)) {
    return std::nullopt;
  }
  return OwnBlock{{trailer.size, std::size_t{1} << log2}, at};
}

// Null only when `size` cannot be counted; a failure of the host ends in its failure handler.
void* allocate_or_null(std::size_t size, std::size_t align) noexcept {
  if (size == 0) return empty_block(align);
  if (size > kMaxCountable || size > SIZE_MAX - kTrailer) return nullptr;
  count_request(static_cast<std::int64_t>(size));
  void* address = pelmo_host_alloc(size + kTrailer, align);
  if (address == nullptr) pelmo_host_alloc_error(size, align);
  write_trailer(address, {size, align});
  return address;
}

void* allocate_or_throw(std::size_t size, std::size_t align) {
  void* address = allocate_or_null(size, align);
  if (address == nullptr) throw std::bad_alloc();
  return address;
}

void release_own(void* address, const OwnBlock& block) noexcept {
  clear_trailer(block);
  count_release(block.shape.size);
  pelmo_host_release(address, block.shape.size + kTrailer, block.shape.align);
}

// A release of any block; `stated` is the size the caller gives, 0 when it gives none. A foreign
// block of unstated size is released with the heap's own figure.
void release_any(void* address, std::size_t stated, std::size_t align) noexcept {
  if (!is_real_block(address)) return;
  if (auto own = own_block(address, stated)) {
    release_own(address, *own);
    return;
  }
  release(address, stated != 0 ? stated : malloc_usable_size(address), align);
}

}  // namespace

void* allocate(std::size_t size, std::size_t align) { return allocate_or_throw(size, align); }

void release(void* address, std::size_t size, std::size_t align) noexcept {
  if (size == 0 || !is_real_block(address)) return;
  count_release(size);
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
void* __pelmo_accounted__Znam(std::size_t size) { return allocate_or_throw(size, kNewAlign); }
void* __pelmo_accounted__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, kNewAlign);
}
void* __pelmo_accounted__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, kNewAlign);
}
void* __pelmo_accounted__ZnwmSt11align_val_t(std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* __pelmo_accounted__ZnamSt11align_val_t(std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, static_cast<std::size_t>(align));
}
void* __pelmo_accounted__ZnwmSt11align_val_tRKSt9nothrow_t(std::size_t size, std::align_val_t align,
                                                           const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<std::size_t>(align));
}
void* __pelmo_accounted__ZnamSt11align_val_tRKSt9nothrow_t(std::size_t size, std::align_val_t align,
                                                           const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<std::size_t>(align));
}

void __pelmo_accounted__ZdlPv(void* address) noexcept { release_any(address, 0, kNewAlign); }
void __pelmo_accounted__ZdaPv(void* address) noexcept { release_any(address, 0, kNewAlign); }
void __pelmo_accounted__ZdlPvm(void* address, std::size_t size) noexcept {
  release_any(address, size, kNewAlign);
}
void __pelmo_accounted__ZdaPvm(void* address, std::size_t size) noexcept {
  release_any(address, size, kNewAlign);
}
void __pelmo_accounted__ZdlPvSt11align_val_t(void* address, std::align_val_t align) noexcept {
  release_any(address, 0, static_cast<std::size_t>(align));
}
void __pelmo_accounted__ZdaPvSt11align_val_t(void* address, std::align_val_t align) noexcept {
  release_any(address, 0, static_cast<std::size_t>(align));
}
void __pelmo_accounted__ZdlPvmSt11align_val_t(void* address, std::size_t size,
                                              std::align_val_t align) noexcept {
  release_any(address, size, static_cast<std::size_t>(align));
}
void __pelmo_accounted__ZdaPvmSt11align_val_t(void* address, std::size_t size,
                                              std::align_val_t align) noexcept {
  release_any(address, size, static_cast<std::size_t>(align));
}
void __pelmo_accounted__ZdlPvRKSt9nothrow_t(void* address, const std::nothrow_t&) noexcept {
  release_any(address, 0, kNewAlign);
}
void __pelmo_accounted__ZdaPvRKSt9nothrow_t(void* address, const std::nothrow_t&) noexcept {
  release_any(address, 0, kNewAlign);
}
void __pelmo_accounted__ZdlPvSt11align_val_tRKSt9nothrow_t(void* address, std::align_val_t align,
                                                           const std::nothrow_t&) noexcept {
  release_any(address, 0, static_cast<std::size_t>(align));
}
void __pelmo_accounted__ZdaPvSt11align_val_tRKSt9nothrow_t(void* address, std::align_val_t align,
                                                           const std::nothrow_t&) noexcept {
  release_any(address, 0, static_cast<std::size_t>(align));
}

void* __pelmo_accounted_malloc(std::size_t size) noexcept {
  void* address = allocate_or_null(size, kMallocAlign);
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
  auto block = pelmo::metering::own_block(address, 0);
  if (size == 0) {  // glibc's meaning: release and return null
    pelmo::metering::release_any(address, 0, kMallocAlign);
    return nullptr;
  }
  if (!block) {  // a foreign block, of the heap's own size, resized as it is
    return pelmo::metering::resize(address, malloc_usable_size(address), kMallocAlign, size);
  }
  if (size > SIZE_MAX - pelmo::metering::kTrailer) {
    errno = ENOMEM;
    return nullptr;
  }
  const pelmo::metering::BlockShape* own = &block->shape;
  pelmo::metering::count_request(static_cast<std::int64_t>(size) -
                                 static_cast<std::int64_t>(own->size));
  pelmo::metering::clear_trailer(*block);
  void* moved = pelmo_host_resize(address, own->size + pelmo::metering::kTrailer, own->align,
                                  size + pelmo::metering::kTrailer);
  if (moved == nullptr) pelmo_host_alloc_error(size, own->align);
  pelmo::metering::write_trailer(moved, {size, own->align});
  return moved;
}

void __pelmo_accounted_free(void* address) noexcept {
  pelmo::metering::release_any(address, 0, kMallocAlign);
}

void* __pelmo_accounted_aligned_alloc(std::size_t align, std::size_t size) noexcept {
  if (!pelmo::metering::is_power_of_two(align)) {
    errno = EINVAL;
    return nullptr;
  }
  void* address = allocate_or_null(size, align);
  if (address == nullptr) errno = ENOMEM;
  return address;
}

int __pelmo_accounted_posix_memalign(void** out, std::size_t align, std::size_t size) noexcept {
  if (!pelmo::metering::is_power_of_two(align) || align % sizeof(void*) != 0) return EINVAL;
  void* address = allocate_or_null(size, align);
  if (address == nullptr) return ENOMEM;
  *out = address;
  return 0;
}

}  // extern "C"
