// The accounted allocation front. Metered code reaches it through the pass, which redirects every
// use of the allocation interface (allocation_interface.inc), calls and uses as values alike, to
// `__pelmo_accounted_NAME`; each of those updates the memory counters and then calls the host's
// primitive. It has no allocator, table or lock of its own (see Trailer below).

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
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

// Zero-byte requests reach no host primitive and touch no counter. Operator new must still return
// distinct non-null addresses for them: slots of a region reserved in the library's own zeroed
// storage (untouched pages cost nothing), never handed to the host. A released slot goes back on
// a lock-free list kept in the slots themselves (a tagged index against reuse races); a slot of
// a larger alignment is cut from the unused end. The C interface returns null instead (which C
// allows and every consumer, free and realloc in unmetered code among them, accepts), so a block
// of the C interface is always either null or a heap block that plain free releases.
constexpr std::size_t kZeroSlot = 16;
constexpr std::size_t kZeroSlots = std::size_t{1} << 18;
alignas(4096) char zero_region[kZeroSlot * kZeroSlots];
std::atomic<std::size_t> zero_unused{0};  // bytes of the region cut so far
// The list's top: slot index + 1 (0: empty) in the low half, a tag bumped at each push above.
std::atomic<std::uint64_t> zero_free{0};

bool is_zero_block(const void* address) noexcept {
  auto at = reinterpret_cast<std::uintptr_t>(address);
  auto begin = reinterpret_cast<std::uintptr_t>(zero_region);
  return at - begin < sizeof zero_region;
}

bool is_real_block(const void* address) noexcept {
  return address != nullptr && !is_zero_block(address);
}

std::uint32_t* zero_next(std::size_t slot) noexcept {
  return reinterpret_cast<std::uint32_t*>(zero_region + slot * kZeroSlot);
}

// A distinct address for a zero-byte object, or null once the region is spent.
[[gnu::noinline, gnu::cold]] void* zero_block(std::size_t align) noexcept {
  if (align <= kZeroSlot) {
    std::uint64_t top = zero_free.load(std::memory_order_acquire);
    while (static_cast<std::uint32_t>(top) != 0) {
      std::size_t slot = static_cast<std::uint32_t>(top) - 1;
      std::uint64_t next = (top & ~std::uint64_t{0xffffffff}) |
                           std::atomic_ref(*zero_next(slot)).load(std::memory_order_relaxed);
      if (zero_free.compare_exchange_weak(top, next, std::memory_order_acquire)) {
        return zero_region + slot * kZeroSlot;
      }
    }
    align = kZeroSlot;
  }
  std::size_t used = zero_unused.load(std::memory_order_relaxed);
  std::size_t at = 0;
  do {
    at = (used + align - 1) & ~(align - 1);
    if (at >= sizeof zero_region) return nullptr;
  } while (!zero_unused.compare_exchange_weak(used, at + kZeroSlot, std::memory_order_relaxed));
  return zero_region + at;
}

[[gnu::noinline, gnu::cold]] void release_zero_block(void* address) noexcept {
  std::size_t slot = (static_cast<char*>(address) - zero_region) / kZeroSlot;
  std::uint64_t top = zero_free.load(std::memory_order_relaxed);
  std::uint64_t pushed = 0;
  do {
    std::atomic_ref(*zero_next(slot)).store(static_cast<std::uint32_t>(top),
                                            std::memory_order_relaxed);
    pushed = ((top >> 32) + 1) << 32 | (slot + 1);
  } while (!zero_free.compare_exchange_weak(top, pushed, std::memory_order_release,
                                            std::memory_order_relaxed));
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

void count_release(std::size_t size) noexcept {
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
// obtain; the check word tells them apart: it depends on the block's address and size and is
// cleared at release. The trailer, not the caller, says what a block of the front's holds: a
// caller that states another size is wrong about it, and is not believed for any other block
// beyond what the heap holds for it either, so that no release lowers the counters by more than
// the block could ever have been counted for.
struct Trailer {
  std::uint64_t size;
  std::uint64_t check;  // low byte: log2 of the alignment
};
constexpr std::size_t kTrailer = sizeof(Trailer);

// The address mixed with the size, times an odd constant: each higher bit depends on more bits of
// both, the top one on all of them. It tells the front's blocks from blocks whose last bytes match
// by chance.
std::uint64_t check_word(const void* address, std::size_t size, unsigned align_log2) noexcept {
  std::uint64_t x =
      (reinterpret_cast<std::uintptr_t>(address) ^ std::uint64_t{size}) * 0xd6e8feb86659fd93ULL;
  return (x & ~std::uint64_t{0xff}) | align_log2;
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

// What the heap holds for a block, and its shape if the front handed it out.
struct Found {
  std::size_t usable;
  std::optional<OwnBlock> own;
};

Found look_up(void* address) noexcept {
  std::size_t usable = malloc_usable_size(address);
  if (usable < kTrailer) return {usable, std::nullopt};
  Trailer trailer;
  char* at = trailer_at(address, usable);
  std::memcpy(&trailer, at, sizeof trailer);
  unsigned log2 = trailer.check & 0xff;
  if (log2 >= 64 || trailer.size == 0 || trailer.size > usable - kTrailer ||
      trailer.check != check_word(address, trailer.size, log2)) {
    return {usable, std::nullopt};
  }
  return {usable, OwnBlock{{trailer.size, std::size_t{1} << log2}, at}};
}

// Null only when `size` cannot be counted (or, for zero bytes, when the region is spent); a
// failure of the host ends in its failure handler. Written out in every entry point.
[[gnu::always_inline]] inline void* allocate_or_null(std::size_t size, std::size_t align) noexcept {
  if (size == 0) return zero_block(align);
  if (size > kMaxCountable || size > SIZE_MAX - kTrailer) return nullptr;
  count_request(static_cast<std::int64_t>(size));
  void* address = pelmo_host_alloc(size + kTrailer, align);
  if (address == nullptr) pelmo_host_alloc_error(size, align);
  write_trailer(address, {size, align});
  return address;
}

[[gnu::always_inline]] inline void* allocate_or_throw(std::size_t size, std::size_t align) {
  void* address = allocate_or_null(size, align);
  if (address == nullptr) throw std::bad_alloc();
  return address;
}

void release_own(void* address, const OwnBlock& block) noexcept {
  clear_trailer(block);
  count_release(block.shape.size);
  pelmo_host_release(address, block.shape.size + kTrailer, block.shape.align);
}

// A release of a heap block; `stated` is the size the caller gives, 0 when it gives none. A block
// of the front's goes as it was obtained; any other with the size stated, at most the heap's
// figure, or with the heap's figure when none is stated. Written out in every entry point.
[[gnu::always_inline]] inline void release_block(void* address, std::size_t stated,
                                                 std::size_t align) noexcept {
  Found block = look_up(address);
  if (block.own) {
    release_own(address, *block.own);
    return;
  }
  std::size_t size = stated != 0 ? std::min(stated, block.usable) : block.usable;
  if (size != 0) count_release(size);
  pelmo_host_release(address, size, align);
}

// A release of any block, null and zero-byte ones included.
[[gnu::always_inline]] inline void release_any(void* address, std::size_t stated,
                                               std::size_t align) noexcept {
  if (is_zero_block(address)) release_zero_block(address);
  if (is_real_block(address)) release_block(address, stated, align);
}

// A block of the front's resized to `size` bytes (more than zero): counted by the difference to
// its recorded size, obtained again with its trailer.
void* resize_own(void* address, const OwnBlock& block, std::size_t size) noexcept {
  const BlockShape own = block.shape;
  count_request(static_cast<std::int64_t>(size) - static_cast<std::int64_t>(own.size));
  clear_trailer(block);
  void* moved = pelmo_host_resize(address, own.size + kTrailer, own.align, size + kTrailer);
  if (moved == nullptr) pelmo_host_alloc_error(size, own.align);
  write_trailer(moved, {size, own.align});
  return moved;
}

// The C interface: null for zero bytes (see zero_region), ENOMEM when the size cannot be counted.
void* allocate_c(std::size_t size, std::size_t align) noexcept {
  if (size == 0) return nullptr;
  void* address = allocate_or_null(size, align);
  if (address == nullptr) errno = ENOMEM;
  return address;
}

std::size_t page_size() noexcept {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

void* allocate(std::size_t size, std::size_t align) { return allocate_or_throw(size, align); }

void release(void* address, std::size_t size, std::size_t align) noexcept {
  if (size == 0) {  // nothing is released
    if (is_zero_block(address)) release_zero_block(address);
    return;
  }
  release_any(address, size, align);
}

void* resize(void* address, std::size_t old_size, std::size_t align, std::size_t new_size) {
  if (old_size == 0 || !is_real_block(address)) {
    void* made = allocate_or_throw(new_size, align);
    if (is_zero_block(address)) release_zero_block(address);
    return made;
  }
  if (new_size == 0) {
    release(address, old_size, align);
    return allocate_or_throw(0, align);
  }
  if (new_size > kMaxCountable) throw std::bad_alloc();
  Found block = look_up(address);
  if (block.own) return resize_own(address, *block.own, new_size);
  old_size = std::min(old_size, block.usable);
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

void __pelmo_count_obtained(std::size_t size) noexcept {
  if (size != 0 && size <= kMaxCountable) count_request(static_cast<std::int64_t>(size));
}
void __pelmo_count_given_back(std::size_t size) noexcept {
  if (size != 0 && size <= kMaxCountable) count_release(size);
}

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
  return pelmo::metering::allocate_c(size, kMallocAlign);
}

void* __pelmo_accounted_calloc(std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  // The host is never asked for zero-filled memory: fill it here.
  void* address = __pelmo_accounted_malloc(bytes);
  if (address != nullptr) std::memset(address, 0, bytes);
  return address;
}

void* __pelmo_accounted_realloc(void* address, std::size_t size) noexcept {
  if (!is_real_block(address)) {
    void* made = __pelmo_accounted_malloc(size);
    if (pelmo::metering::is_zero_block(address)) pelmo::metering::release_zero_block(address);
    return made;
  }
  if (size > pelmo::metering::kMaxCountable) {
    errno = ENOMEM;
    return nullptr;
  }
  if (size == 0) {  // glibc's meaning: release and return null
    pelmo::metering::release_any(address, 0, kMallocAlign);
    return nullptr;
  }
  if (size > SIZE_MAX - pelmo::metering::kTrailer) {
    errno = ENOMEM;
    return nullptr;
  }
  pelmo::metering::Found block = pelmo::metering::look_up(address);
  if (!block.own) {  // a foreign block, of the heap's own size, resized as it is
    return pelmo::metering::resize(address, block.usable, kMallocAlign, size);
  }
  return pelmo::metering::resize_own(address, *block.own, size);
}

void* __pelmo_accounted_reallocarray(void* address, std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __pelmo_accounted_realloc(address, bytes);
}

void __pelmo_accounted_free(void* address) noexcept {
  pelmo::metering::release_any(address, 0, kMallocAlign);
}

void* __pelmo_accounted_aligned_alloc(std::size_t align, std::size_t size) noexcept {
  if (!pelmo::metering::is_power_of_two(align)) {
    errno = EINVAL;
    return nullptr;
  }
  return pelmo::metering::allocate_c(size, align);
}

int __pelmo_accounted_posix_memalign(void** out, std::size_t align, std::size_t size) noexcept {
  if (!pelmo::metering::is_power_of_two(align) || align % sizeof(void*) != 0) return EINVAL;
  int saved = errno;
  void* address = pelmo::metering::allocate_c(size, align);
  if (address == nullptr && size != 0) {
    errno = saved;
    return ENOMEM;
  }
  *out = address;
  return 0;
}

// glibc's rules: an alignment up to malloc's own is malloc; a larger one is rounded up to a power
// of two; one above SIZE_MAX / 2 + 1 is refused.
void* __pelmo_accounted_memalign(std::size_t align, std::size_t size) noexcept {
  if (align <= kMallocAlign) return __pelmo_accounted_malloc(size);
  if (align > SIZE_MAX / 2 + 1) {
    errno = EINVAL;
    return nullptr;
  }
  return pelmo::metering::allocate_c(size, std::bit_ceil(align));
}

void* __pelmo_accounted_valloc(std::size_t size) noexcept {
  return __pelmo_accounted_memalign(pelmo::metering::page_size(), size);
}

void* __pelmo_accounted_pvalloc(std::size_t size) noexcept {
  std::size_t page = pelmo::metering::page_size();
  if (size > SIZE_MAX - (page - 1)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __pelmo_accounted_memalign(page, (size + page - 1) & ~(page - 1));
}

// glibc's own names of the same functions, which a program may call directly.
void* __pelmo_accounted___libc_malloc(std::size_t size) noexcept {
  return __pelmo_accounted_malloc(size);
}
void* __pelmo_accounted___libc_calloc(std::size_t count, std::size_t size) noexcept {
  return __pelmo_accounted_calloc(count, size);
}
void* __pelmo_accounted___libc_realloc(void* address, std::size_t size) noexcept {
  return __pelmo_accounted_realloc(address, size);
}
void __pelmo_accounted___libc_free(void* address) noexcept { __pelmo_accounted_free(address); }
void* __pelmo_accounted___libc_memalign(std::size_t align, std::size_t size) noexcept {
  return __pelmo_accounted_memalign(align, size);
}
void* __pelmo_accounted___libc_valloc(std::size_t size) noexcept {
  return __pelmo_accounted_valloc(size);
}
void* __pelmo_accounted___libc_pvalloc(std::size_t size) noexcept {
  return __pelmo_accounted_pvalloc(size);
}

}  // extern "C"
