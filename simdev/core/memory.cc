// Simulated device memory and the memory checker.
//
// Device memory is host memory, so a device address is the host address of its bytes; device
// allocations come from the device space (device_space.h), which host code cannot reach while no
// device work runs. Every allocation (and every registered range: module globals, page-locked host
// memory) is a Block in one registry; all device-side addresses of copies, memsets, frees and
// kernel parameters are checked against it when the call is made, and again when queued work
// runs: a stream-ordered allocation is usable once its stream has reached it, and a stream-ordered
// free finds out whether work not ordered before it still holds the memory. Checked kernel modules
// have every access of their kernels checked as it happens (check_kernel_access). Freed ranges are
// remembered (metadata only) so that a later use is reported as a use after free, and the most
// recently freed memory is held back for a while so that a new allocation does not immediately
// take over a stale address.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELMO_SIMDEV_ASAN 1
#include <sanitizer/asan_interface.h>
#endif
#endif

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/device_space.h"
#include "core/internal.h"
#include "simdev/control.h"

namespace pelmo::simdev {
namespace internal {
namespace {

constexpr std::size_t kAlignment = 256;
// Fresh device memory is filled with this byte, at every size, so that code relying on zeroed
// memory fails (a GPU's fresh memory holds whatever was there before).
constexpr unsigned char kFreshFill = 0xA5;
// Fills of at least kParallelFillBytes are split into kFillChunk pieces for the kernel threads:
// the first touch of fresh pages (a page fault each) and the writes run on every core.
constexpr std::size_t kFillChunk = std::size_t{1} << 21;
constexpr std::size_t kParallelFillBytes = 4 * kFillChunk;
// Device allocations of at least kParallelFillBytes are fresh huge pages of the device space (a
// page fault per 2 MiB instead of per 4 KiB, and their pages start as zeros). Their poison fill is
// put off until the memory is first used (see settle_fresh): a memset of the whole allocation
// comes first in the common case (allocate, then zero), and makes the fill pointless.
constexpr std::size_t kFreedRemembered = 8192;
constexpr std::size_t kQuarantineBytes = 64u << 20;
constexpr int kHostMemoryAlreadyRegistered = driver_api::CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED;
constexpr int kHostMemoryNotRegistered = driver_api::CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED;

struct Hold;

struct Block {
  std::uint64_t base = 0;
  std::size_t bytes = 0;
  MemoryKind kind = MemoryKind::kDevice;
  int ordinal = 0;
  bool owned = false;  // storage came from aligned_alloc (or the device space) and goes back with
                       // the block
  std::size_t device_storage = 0;  // storage is this many bytes of the device space
  std::function<void()> release;  // or this gives it back (external memory mappings)
  std::string made_by;
  // False from a stream-ordered allocation until its stream reaches it.
  std::atomic<bool> ready{true};
  // True once the free has happened (for a stream-ordered free: once its stream reached it).
  std::atomic<bool> freed{false};
  // A stream-ordered allocation: its stream's id and the allocation's item on it (0: none).
  std::uint64_t ordered_stream = 0;
  std::uint64_t ordered_ticket = 0;
  // Spans of queued work that use the block (see Hold), and the last item of each stream (by
  // id) queued with a span of it.
  std::mutex users_mutex;
  std::vector<const Hold*> users;
  std::map<std::uint64_t, std::uint64_t> uses;
  bool unordered_free_reported = false;  // by the stream-ordered free's own check
  // True while the poison fill of fresh memory is put off; `untouched` while the pages of a
  // mapping have been written by nobody (they read as zeros).
  std::atomic<bool> fill_pending{false};
  bool untouched = false;
  std::mutex fill_mutex;
  // With uninitialised-memory checking: a bit per byte, set once the byte was written.
  std::unique_ptr<std::atomic<std::uint8_t>[]> shadow;

  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (owned && device_storage != 0) {
      device_space_release(reinterpret_cast<std::byte*>(base), device_storage);
    } else if (owned) {
      std::free(reinterpret_cast<void*>(base));
    }
    if (release) release();
  }
  bool freeable() const { return owned || release != nullptr; }
  bool counts_as_device() const {
    return kind == MemoryKind::kDevice || kind == MemoryKind::kManaged;
  }
};

// What one span of queued work holds: the block (its memory stays valid for the work even past a
// free) and, for the checker, which call and role the work came from.
struct Hold {
  std::shared_ptr<Block> block;
  std::string what;
  std::uint64_t address = 0;
  std::size_t bytes = 0;

  Hold(std::shared_ptr<Block> b, std::string w, std::uint64_t a, std::size_t n)
      : block(std::move(b)), what(std::move(w)), address(a), bytes(n) {
    std::lock_guard lock(block->users_mutex);
    block->users.push_back(this);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    std::lock_guard lock(block->users_mutex);
    std::erase(block->users, this);
  }
};

// Spans made on this thread since its last submit: the work it queues next is what uses them.
thread_local std::vector<std::weak_ptr<Hold>> pending_holds;

struct FreedRange {
  std::size_t bytes = 0;
  std::string freed_by;
};

struct Violation {
  int kind = 0;
  std::string text;
};

struct Registry {
  std::shared_mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Block>> live;
  std::map<std::uint64_t, FreedRange> freed;
  std::deque<std::uint64_t> freed_order;
  std::deque<std::shared_ptr<Block>> quarantine;
  std::size_t quarantine_bytes = 0;
  std::map<int, std::uint64_t> device_bytes;  // per ordinal, device and managed memory
  std::atomic<std::size_t> fills_pending{0};  // live blocks whose poison fill is put off

  std::mutex violations_mutex;
  std::vector<Violation> violations;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: queued work may free memory at exit
  return *r;
}

std::string hex_text(std::uint64_t address);
void record_violation(int kind, std::string text);

std::atomic<bool>& initcheck_flag() {
  static std::atomic<bool> on{[] {
    const char* v = std::getenv("PELMO_SIMDEV_INITCHECK");
    return v != nullptr && v[0] == '1';
  }()};
  return on;
}

// Marks [address, address + bytes) of `b` written (a range inside the block).
void mark_written(const Block& b, std::uint64_t address, std::size_t bytes) {
  if (!b.shadow || bytes == 0) return;
  std::size_t first = address - b.base, end = first + bytes;
  auto set_bits = [&](std::size_t i, std::size_t j) {  // bits [i, j) of byte i / 8
    auto mask = static_cast<std::uint8_t>(((1u << (j - i)) - 1) << (i % 8));
    b.shadow[i / 8].fetch_or(mask, std::memory_order_relaxed);
  };
  while (first < end && first % 8 != 0) {
    std::size_t stop = std::min(end, (first / 8 + 1) * 8);
    set_bits(first, stop);
    first = stop;
  }
  for (; first + 8 <= end; first += 8) b.shadow[first / 8].store(0xFF, std::memory_order_relaxed);
  if (first < end) set_bits(first, end);
}

// The first byte of [address, address + bytes) of `b` never written, or 0 when all were.
std::uint64_t first_unwritten(const Block& b, std::uint64_t address, std::size_t bytes) {
  if (!b.shadow) return 0;
  const std::size_t first = address - b.base;
  for (std::size_t i = first; i < first + bytes; ++i) {
    if (i % 8 == 0 && i + 8 <= first + bytes &&
        b.shadow[i / 8].load(std::memory_order_relaxed) == 0xFF) {
      i += 7;
      continue;
    }
    if ((b.shadow[i / 8].load(std::memory_order_relaxed) & (1u << (i % 8))) == 0) {
      return b.base + i;
    }
  }
  return 0;
}

// A device-to-device copy carries what was written.
void copy_written(const Block& to, std::uint64_t dst, const Block& from, std::uint64_t src,
                  std::size_t bytes) {
  if (!to.shadow) return;
  if (!from.shadow) return mark_written(to, dst, bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    const std::size_t s = src - from.base + i;
    if (from.shadow[s / 8].load(std::memory_order_relaxed) & (1u << (s % 8))) {
      mark_written(to, dst + i, 1);
    }
  }
}

void report_uninitialised(std::string_view by, std::uint64_t at, std::size_t bytes) {
  record_violation(SIMDEV_VIOLATION_UNINITIALISED,
                   std::string(by) + ": Uninitialized __global__ memory read of size " +
                       std::to_string(bytes) + " bytes at " + hex_text(at));
}

// A block leaving the live set no longer needs its put-off fill.
void drop_pending_fill(Block& b) {
  if (b.fill_pending.exchange(false, std::memory_order_acq_rel)) {
    registry().fills_pending.fetch_sub(1, std::memory_order_relaxed);
  }
}

const char* kind_name(MemoryKind kind) {
  switch (kind) {
    case MemoryKind::kDevice: return "device allocation";
    case MemoryKind::kPinnedHost: return "page-locked host range";
    case MemoryKind::kManaged: return "managed allocation";
    case MemoryKind::kModuleGlobal: return "module global";
  }
  return "allocation";
}

std::string hex_text(std::uint64_t address) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, address);
  return buffer;
}

std::string range_text(std::uint64_t address, std::size_t bytes) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "[0x%" PRIx64 ", +%zu)", address, bytes);
  return buffer;
}

void record_violation(int kind, std::string text) {
  diagnose("memory check: " + text);
  Registry& r = registry();
  std::lock_guard lock(r.violations_mutex);
  r.violations.push_back({kind, std::move(text)});
}

// The live block containing `address`. Needs the registry lock.
std::shared_ptr<Block> containing(const Registry& r, std::uint64_t address) {
  auto it = r.live.upper_bound(address);
  if (it == r.live.begin()) return nullptr;
  --it;
  const std::shared_ptr<Block>& b = it->second;
  return address - b->base < b->bytes ? b : nullptr;
}

// The remembered freed range containing `address`, as (start, range). Needs the registry lock.
const std::pair<const std::uint64_t, FreedRange>* freed_containing(const Registry& r,
                                                                   std::uint64_t address) {
  auto it = r.freed.upper_bound(address);
  if (it == r.freed.begin()) return nullptr;
  --it;
  return address - it->first < it->second.bytes ? &*it : nullptr;
}

// Needs the registry's write lock.
void forget_freed_overlapping(Registry& r, std::uint64_t base, std::size_t bytes) {
  auto it = r.freed.lower_bound(base);
  if (it != r.freed.begin()) {
    auto before = std::prev(it);
    if (before->first + before->second.bytes > base) it = before;
  }
  while (it != r.freed.end() && it->first < base + bytes) it = r.freed.erase(it);
}

void remember_freed(Registry& r, const Block& b, std::string_view freed_by) {
  r.freed[b.base] = FreedRange{b.bytes, std::string(freed_by)};
  r.freed_order.push_back(b.base);
  while (r.freed_order.size() > kFreedRemembered) {
    r.freed.erase(r.freed_order.front());
    r.freed_order.pop_front();
  }
}

// Holds recently freed memory back from the allocator for a while.
void quarantine(std::shared_ptr<Block> b) {
  if (!b->owned) return;  // only our own memory could be handed out again at once
  std::vector<std::shared_ptr<Block>> evicted;  // released outside the lock
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.quarantine_bytes += b->bytes;
  r.quarantine.push_back(std::move(b));
  while (r.quarantine_bytes > kQuarantineBytes && !r.quarantine.empty()) {
    r.quarantine_bytes -= r.quarantine.front()->bytes;
    evicted.push_back(std::move(r.quarantine.front()));
    r.quarantine.pop_front();
  }
}

// Checks a range and returns the block holding it, or records the violation. A bad address
// given to the API (a copy, memset, free or kernel parameter) is refused as NVIDIA's driver
// does, with CUDA_ERROR_INVALID_VALUE, which leaves the context usable; only faults inside
// kernels are sticky.
std::expected<std::shared_ptr<Block>, int> lookup(std::uint64_t address, std::size_t bytes,
                                                  std::string_view entry, std::string_view role) {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  auto where = [&] { return std::string(entry) + " " + std::string(role) + ": "; };
  if (std::shared_ptr<Block> b = containing(r, address)) {
    if (bytes <= b->bytes - (address - b->base)) return b;
    lock.unlock();
    record_violation(SIMDEV_VIOLATION_OVERRUN,
                     where() + "overrun: " + range_text(address, bytes) + " runs past the end of a " +
                         kind_name(b->kind) + " of " + std::to_string(b->bytes) + " bytes at " +
                         hex_text(b->base));
    return std::unexpected(status::kInvalidValue);
  }
  if (const auto* f = freed_containing(r, address)) {
    std::string text = where() + "use after free: " + range_text(address, bytes) + " in " +
                       std::to_string(f->second.bytes) + " bytes at " +
                       hex_text(f->first) + " freed by " + f->second.freed_by;
    lock.unlock();
    record_violation(SIMDEV_VIOLATION_USE_AFTER_FREE, std::move(text));
    return std::unexpected(status::kInvalidValue);
  }
  lock.unlock();
  record_violation(SIMDEV_VIOLATION_UNKNOWN_ADDRESS,
                   where() + "unknown address: " + range_text(address, bytes) +
                       " is in no allocation");
  return std::unexpected(status::kInvalidValue);
}

// Removes the live block starting at `address` (the logical free), or records the violation.
std::expected<std::shared_ptr<Block>, int> take_for_free(std::uint64_t address, MemoryKind kind,
                                                         std::string_view entry) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  auto it = r.live.find(address);
  bool matches = it != r.live.end() && it->second->freeable() &&
                 (it->second->kind == kind ||
                  (kind == MemoryKind::kDevice && it->second->kind == MemoryKind::kManaged));
  if (!matches) {
    std::string text = std::string(entry) + ": ";
    int violation = SIMDEV_VIOLATION_BAD_FREE;
    if (it != r.live.end()) {
      text += "free of a " + std::string(kind_name(it->second->kind)) + " at " +
              hex_text(address) + " by the wrong call";
    } else if (const auto* f = freed_containing(r, address); f != nullptr && f->first == address) {
      violation = SIMDEV_VIOLATION_USE_AFTER_FREE;
      text += "double free of " + hex_text(address) + " (freed by " +
              f->second.freed_by + ")";
    } else {
      text += "free of " + hex_text(address) + ", which starts no allocation";
    }
    lock.unlock();
    record_violation(violation, std::move(text));
    return std::unexpected(status::kInvalidValue);
  }
  std::shared_ptr<Block> b = std::move(it->second);
  r.live.erase(it);
  drop_pending_fill(*b);
  if (b->counts_as_device()) r.device_bytes[b->ordinal] -= b->bytes;
  remember_freed(r, *b, entry);
  return b;
}

void destroy_memory_of(int ordinal, std::string_view by) {
  std::vector<std::shared_ptr<Block>> destroyed;
  {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    for (auto it = r.live.begin(); it != r.live.end();) {
      const Block& b = *it->second;
      if (b.ordinal != ordinal || b.kind == MemoryKind::kModuleGlobal || !b.freeable()) {
        ++it;
        continue;
      }
      if (b.counts_as_device()) r.device_bytes[ordinal] -= b.bytes;
      remember_freed(r, b, by);
      drop_pending_fill(*it->second);
      it->second->freed.store(true, std::memory_order_release);
      destroyed.push_back(std::move(it->second));
      it = r.live.erase(it);
    }
  }
  for (auto& b : destroyed) quarantine(std::move(b));
}

void add_block(std::shared_ptr<Block> b) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  forget_freed_overlapping(r, b->base, b->bytes);
  r.live[b->base] = std::move(b);
}

void check_no_users(Block& b, std::string_view freed_by) {
  std::string users;
  {
    std::lock_guard lock(b.users_mutex);
    for (const Hold* h : b.users) users += (users.empty() ? "" : ", ") + h->what;
  }
  if (users.empty()) return;
  record_violation(SIMDEV_VIOLATION_USE_AFTER_FREE,
                   std::string(freed_by) + ": " + range_text(b.base, b.bytes) +
                       " freed while work not ordered before the free still uses it (" + users +
                       ")");
}

}  // namespace

void destroy_context_memory(int ordinal, std::string_view by) { destroy_memory_of(ordinal, by); }

std::vector<std::shared_ptr<const void>> take_pending_holds() {
  std::vector<std::shared_ptr<const void>> out;
  for (const auto& w : pending_holds) {
    if (auto h = w.lock()) out.push_back(std::move(h));
  }
  pending_holds.clear();
  return out;
}

void check_holds_ordered(std::uint64_t stream_id, const Clock& known, std::uint64_t ticket,
                         const std::vector<std::shared_ptr<const void>>& holds) {
  for (const auto& held : holds) {
    const auto& h = *static_cast<const Hold*>(held.get());
    Block& b = *h.block;
    {
      std::lock_guard lock(b.users_mutex);
      std::uint64_t& last = b.uses[stream_id];
      last = std::max(last, ticket);
    }
    if (b.ordered_stream == 0 || b.ordered_stream == stream_id) continue;
    auto it = known.find(b.ordered_stream);
    if (it != known.end() && it->second >= b.ordered_ticket) continue;
    record_violation(SIMDEV_VIOLATION_UNORDERED,
                     h.what + ": use before its stream-ordered allocation: " +
                         range_text(h.address, h.bytes) + " in " + std::to_string(b.bytes) +
                         " bytes at " + hex_text(b.base) + " made by " + b.made_by +
                         " on another stream; the use is not ordered after it");
  }
}

MemoryReport memory_report() {
  Registry& r = registry();
  MemoryReport report;
  {
    std::shared_lock lock(r.mutex);
    for (const auto& [base, b] : r.live) {
      if (b->kind == MemoryKind::kModuleGlobal) {
        ++report.live_globals;
      } else {
        ++report.live_allocations;
        report.live_bytes += b->bytes;
      }
    }
  }
  std::lock_guard lock(r.violations_mutex);
  report.violations = r.violations.size();
  return report;
}

void clear_violations() {
  Registry& r = registry();
  std::lock_guard lock(r.violations_mutex);
  r.violations.clear();
}

int violation_kind(std::size_t index) {
  Registry& r = registry();
  std::lock_guard lock(r.violations_mutex);
  return index < r.violations.size() ? r.violations[index].kind : 0;
}

std::string violation_text(std::size_t index) {
  Registry& r = registry();
  std::lock_guard lock(r.violations_mutex);
  return index < r.violations.size() ? r.violations[index].text : std::string();
}

}  // namespace internal

using internal::Block;
using internal::registry;

namespace {

// Fills `bytes` bytes at `p` with `value`, `element_size` (1, 2 or 4) bytes of it repeated, little
// endian; `bytes` is a multiple of `element_size`.
void fill_serial(std::byte* p, std::size_t bytes, std::uint32_t value, unsigned element_size) {
  if (element_size == 1) {
    std::memset(p, static_cast<int>(value & 0xFF), bytes);
    return;
  }
  // One element, then doubling copies of what is written.
  const std::size_t first = std::min<std::size_t>(bytes, element_size);
  std::memcpy(p, &value, first);
  for (std::size_t done = first; done < bytes;) {
    const std::size_t n = std::min(done, bytes - done);
    std::memcpy(p + done, p, n);
    done += n;
  }
}

// fill_serial, by the kernel threads for large ranges (pieces of a multiple of 4 bytes, so every
// piece starts at an element).
void fill(std::byte* p, std::size_t bytes, std::uint32_t value, unsigned element_size) {
  if (bytes < internal::kParallelFillBytes) return fill_serial(p, bytes, value, element_size);
  const std::size_t pieces = (bytes + internal::kFillChunk - 1) / internal::kFillChunk;
  parallel_for(pieces, [&](std::uint64_t i) {
    const std::size_t at = static_cast<std::size_t>(i) * internal::kFillChunk;
    fill_serial(p + at, std::min(internal::kFillChunk, bytes - at), value, element_size);
  });
}

std::size_t rounded_size(const Block& b) {
  return (b.bytes + internal::kAlignment - 1) / internal::kAlignment * internal::kAlignment;
}

// Writes the put-off poison fill of a block before its first use.
void settle_fresh(Block& b) {
  if (!b.fill_pending.load(std::memory_order_acquire)) return;
  std::lock_guard lock(b.fill_mutex);
  if (!b.fill_pending.load(std::memory_order_acquire)) return;
  DeviceAccess access;
  fill(reinterpret_cast<std::byte*>(b.base), rounded_size(b), internal::kFreshFill, 1);
  b.untouched = false;
  internal::drop_pending_fill(b);
}

// A memset of the whole of a block whose fill is put off: the fill is dropped (the memset
// overwrites it), and true is returned if the pages still read as zeros, so a zero memset has
// nothing to write.
bool claim_fresh(Block& b) {
  if (!b.fill_pending.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(b.fill_mutex);
  if (!b.fill_pending.load(std::memory_order_acquire)) return false;
  const bool zeros = b.untouched;
  b.untouched = false;
  internal::drop_pending_fill(b);
  return zeros;
}

// `ready` false: a stream-ordered allocation that its stream has not reached yet.
int allocate_block(std::size_t bytes, MemoryKind kind, std::uint64_t* address, const char* entry,
                   std::shared_ptr<Block>* made) {
  if (address == nullptr || bytes == 0 || kind == MemoryKind::kModuleGlobal) {
    return status::kInvalidValue;
  }
  auto c = internal::active_context(nullptr);
  if (!c) return c.error();
  int ordinal = (*c)->ordinal;
  if (bytes > SIZE_MAX - internal::kAlignment) return status::kOutOfMemory;
  std::size_t rounded = (bytes + internal::kAlignment - 1) / internal::kAlignment *
                        internal::kAlignment;
  auto b = std::make_shared<Block>();
  b->bytes = bytes;
  b->kind = kind;
  b->ordinal = ordinal;
  b->made_by = entry;
  if (b->counts_as_device()) {
    // Reserve first so that concurrent allocations cannot together exceed the total.
    internal::Registry& r = registry();
    std::unique_lock lock(r.mutex);
    std::uint64_t& used = r.device_bytes[ordinal];
    if (bytes > internal::total_memory_of(ordinal) - std::min(used, internal::total_memory_of(ordinal))) {
      return status::kOutOfMemory;
    }
    used += bytes;
  }
  // Device memory comes from the device space, apart from host data; large allocations as whole
  // huge pages of their own, fresh (zeros).
  const bool device = kind == MemoryKind::kDevice;
  const bool large = device && bytes >= internal::kParallelFillBytes;
  void* storage = nullptr;
  if (device) {
    storage = internal::device_space_allocate(rounded, large, &b->device_storage);
  } else {
    storage = std::aligned_alloc(internal::kAlignment, rounded);
  }
  if (storage == nullptr) {
    if (b->counts_as_device()) {
      std::unique_lock lock(registry().mutex);
      registry().device_bytes[ordinal] -= bytes;
    }
    return status::kOutOfMemory;
  }
  if (large) {
    b->untouched = true;
    b->fill_pending.store(true, std::memory_order_relaxed);
    registry().fills_pending.fetch_add(1, std::memory_order_relaxed);
  } else if (kind != MemoryKind::kPinnedHost) {
    DeviceAccess access;
    fill(static_cast<std::byte*>(storage), rounded, internal::kFreshFill, 1);
  }
  b->base = reinterpret_cast<std::uintptr_t>(storage);
  b->owned = true;
  if (b->counts_as_device() && internal::initcheck_flag().load(std::memory_order_relaxed)) {
    b->shadow = std::make_unique<std::atomic<std::uint8_t>[]>((bytes + 7) / 8);
  }
  if (made != nullptr) {
    b->ready.store(false, std::memory_order_relaxed);
    *made = b;
  }
  *address = b->base;
  internal::add_block(std::move(b));
  return status::kSuccess;
}

}  // namespace

int allocate(std::size_t bytes, MemoryKind kind, std::uint64_t* address, const char* entry) {
  return allocate_block(bytes, kind, address, entry, nullptr);
}

int allocate_async(std::size_t bytes, void* stream, std::uint64_t* address, const char* entry) {
  auto s = internal::resolve_stream(stream);
  if (!s) return s.error();
  std::shared_ptr<Block> block;
  if (int r = allocate_block(bytes, MemoryKind::kDevice, address, entry, &block)) return r;
  // The caller learns the address on return: nothing else can use the block before these are set.
  block->ordered_stream = (*s)->id;
  block->ordered_ticket = internal::submit(
      **s, [block] { block->ready.store(true, std::memory_order_release); }, false);
  return status::kSuccess;
}

int free_now(std::uint64_t address, MemoryKind kind, const char* entry) {
  if (address == 0) return status::kSuccess;
  auto b = internal::take_for_free(address, kind, entry);
  if (!b) return b.error();
  // Work already queued that uses the memory keeps it (the free waits for it, as cuMemFree does).
  internal::quarantine(std::move(*b));
  return status::kSuccess;
}

int free_async(std::uint64_t address, void* stream, const char* entry) {
  auto s = internal::resolve_stream(stream);
  if (!s) return s.error();
  if (address == 0) return status::kSuccess;
  auto b = internal::take_for_free(address, MemoryKind::kDevice, entry);
  if (!b) return b.error();
  // Every use queued on another stream must be ordered before the free, whether or not it has run.
  {
    const internal::Clock known = internal::tail_clock(**s);
    std::string unordered;
    {
      std::lock_guard lock((*b)->users_mutex);
      for (const auto& [stream_id, ticket] : (*b)->uses) {
        if (stream_id == (*s)->id) continue;
        auto it = known.find(stream_id);
        if (it == known.end() || it->second < ticket) {
          unordered += (unordered.empty() ? "" : ", ") + std::string("stream ") +
                       std::to_string(stream_id);
        }
      }
      (*b)->unordered_free_reported = !unordered.empty();
    }
    if (!unordered.empty()) {
      internal::record_violation(SIMDEV_VIOLATION_USE_AFTER_FREE,
                                 std::string(entry) + ": " +
                                     internal::range_text((*b)->base, (*b)->bytes) +
                                     " freed while work not ordered before the free still uses it (on " +
                                     unordered + ")");
    }
  }
  // The memory goes when the stream reaches the free. Work that still holds it then was not
  // ordered before the free: on a GPU it would run on freed memory.
  internal::submit(**s, [block = std::move(*b), freed_by = std::string(entry)]() mutable {
    if (!block->unordered_free_reported) internal::check_no_users(*block, freed_by);
    block->freed.store(true, std::memory_order_release);
    internal::quarantine(std::move(block));
  }, false);
  return status::kSuccess;
}

int register_mapping(void* address, std::size_t bytes, std::function<void()> release,
                     const char* entry) {
  if (address == nullptr || bytes == 0) return status::kInvalidValue;
  int ordinal = 0;
  if (int s = context_device(nullptr, &ordinal)) return s;
  auto b = std::make_shared<Block>();
  b->base = reinterpret_cast<std::uintptr_t>(address);
  b->bytes = bytes;
  b->kind = MemoryKind::kDevice;
  b->ordinal = ordinal;
  b->release = std::move(release);
  b->made_by = entry;
  {
    std::unique_lock lock(registry().mutex);
    registry().device_bytes[ordinal] += bytes;
  }
  internal::add_block(std::move(b));
  return status::kSuccess;
}

int register_host(const void* host, std::size_t bytes, const char* entry) {
  if (host == nullptr || bytes == 0) return status::kInvalidValue;
  auto base = reinterpret_cast<std::uintptr_t>(host);
  internal::Registry& r = registry();
  {
    std::shared_lock lock(r.mutex);
    auto it = r.live.lower_bound(base);
    bool overlaps = internal::containing(r, base) != nullptr ||
                    (it != r.live.end() && it->first < base + bytes);
    if (overlaps) return internal::kHostMemoryAlreadyRegistered;
  }
  auto b = std::make_shared<Block>();
  b->base = base;
  b->bytes = bytes;
  b->kind = MemoryKind::kPinnedHost;
  b->made_by = entry;
  internal::add_block(std::move(b));
  return status::kSuccess;
}

int unregister_host(const void* host, const char* entry) {
  internal::Registry& r = registry();
  std::unique_lock lock(r.mutex);
  auto it = r.live.find(reinterpret_cast<std::uintptr_t>(host));
  if (it == r.live.end() || it->second->owned || it->second->kind != MemoryKind::kPinnedHost) {
    return internal::kHostMemoryNotRegistered;
  }
  internal::remember_freed(r, *it->second, entry);
  r.live.erase(it);
  return status::kSuccess;
}

void register_global(void* address, std::size_t bytes, void* context) {
  if (address == nullptr || bytes == 0) return;
  auto b = std::make_shared<Block>();
  b->base = reinterpret_cast<std::uintptr_t>(address);
  b->bytes = bytes;
  b->kind = MemoryKind::kModuleGlobal;
  b->made_by = "cuModuleLoad";
  int ordinal = 0;
  if (context_device(context, &ordinal) == status::kSuccess) b->ordinal = ordinal;
  internal::add_block(std::move(b));
}

void unregister_global(void* address) {
  internal::Registry& r = registry();
  std::unique_lock lock(r.mutex);
  auto it = r.live.find(reinterpret_cast<std::uintptr_t>(address));
  if (it == r.live.end() || it->second->kind != MemoryKind::kModuleGlobal) return;
  internal::remember_freed(r, *it->second, "cuModuleUnload");
  r.live.erase(it);
}

std::expected<std::byte*, int> device_range(std::uint64_t address, std::size_t bytes,
                                            std::string_view entry, std::string_view role) {
  if (bytes == 0) return reinterpret_cast<std::byte*>(address);
  auto b = internal::lookup(address, bytes, entry, role);
  if (!b) return std::unexpected(b.error());
  settle_fresh(**b);
  return reinterpret_cast<std::byte*>(address);
}

namespace {

// device_span without settling the block's put-off fill; *block is set to the block (when
// `bytes` is not 0).
std::expected<DeviceSpan, int> unsettled_span(std::uint64_t address, std::size_t bytes,
                                              std::string_view entry, std::string_view role,
                                              std::shared_ptr<Block>* block) {
  if (bytes == 0) return DeviceSpan{reinterpret_cast<std::byte*>(address), nullptr};
  auto b = internal::lookup(address, bytes, entry, role);
  if (!b) return std::unexpected(b.error());
  *block = *b;
  auto hold = std::make_shared<internal::Hold>(
      std::move(*b), std::string(entry) + " " + std::string(role), address, bytes);
  internal::pending_holds.push_back(hold);
  return DeviceSpan{reinterpret_cast<std::byte*>(address), std::move(hold)};
}

}  // namespace

std::expected<DeviceSpan, int> device_span(std::uint64_t address, std::size_t bytes,
                                           std::string_view entry, std::string_view role) {
  std::shared_ptr<Block> block;
  auto span = unsettled_span(address, bytes, entry, role, &block);
  if (span && block) settle_fresh(*block);
  return span;
}

void note_device_write(const DeviceSpan& span, bool whole) {
  if (!span.owner) return;
  const auto& hold = *static_cast<const internal::Hold*>(span.owner.get());
  Block& b = *hold.block;
  if (whole) {
    internal::mark_written(b, b.base, b.bytes);
  } else {
    internal::mark_written(b, hold.address, hold.bytes);
  }
}

void settle_fresh_memory() {
  internal::Registry& r = registry();
  if (r.fills_pending.load(std::memory_order_relaxed) == 0) return;
  std::vector<std::shared_ptr<Block>> pending;
  {
    std::shared_lock lock(r.mutex);
    for (const auto& [base, b] : r.live) {
      if (b->fill_pending.load(std::memory_order_acquire)) pending.push_back(b);
    }
  }
  for (const auto& b : pending) settle_fresh(*b);
}

bool is_device_address(std::uint64_t address) {
  internal::Registry& r = registry();
  std::shared_lock lock(r.mutex);
  return internal::containing(r, address) != nullptr;
}

bool is_pinned_host(const void* host, std::size_t bytes) {
  auto address = reinterpret_cast<std::uintptr_t>(host);
  internal::Registry& r = registry();
  std::shared_lock lock(r.mutex);
  std::shared_ptr<Block> b = internal::containing(r, address);
  return b != nullptr && b->kind != MemoryKind::kDevice && b->kind != MemoryKind::kModuleGlobal &&
         bytes <= b->bytes - (address - b->base);
}

int address_range(std::uint64_t address, std::uint64_t* base, std::size_t* bytes) {
  internal::Registry& r = registry();
  std::shared_lock lock(r.mutex);
  std::shared_ptr<Block> b = internal::containing(r, address);
  if (b == nullptr) return status::kNotFound;
  if (base != nullptr) *base = b->base;
  if (bytes != nullptr) *bytes = b->bytes;
  return status::kSuccess;
}

int memory_info(std::size_t* free, std::size_t* total) {
  int ordinal = 0;
  if (int s = context_device(nullptr, &ordinal)) return s;
  std::uint64_t all = internal::total_memory_of(ordinal);
  std::uint64_t used = 0;
  {
    std::shared_lock lock(registry().mutex);
    auto it = registry().device_bytes.find(ordinal);
    if (it != registry().device_bytes.end()) used = it->second;
  }
  if (free != nullptr) *free = all - std::min(all, used);
  if (total != nullptr) *total = all;
  return status::kSuccess;
}

namespace {

// The block a span's owner (a Hold) keeps alive.
Block* block_of(const std::shared_ptr<const void>& owner) {
  return owner ? static_cast<const internal::Hold*>(owner.get())->block.get() : nullptr;
}

// One side of a copy: the pointer, and what keeps device memory alive until the copy has run.
struct Side {
  std::byte* data = nullptr;
  std::shared_ptr<const void> owner;
  bool device = false;
};

std::expected<Side, int> side(std::uint64_t address, std::size_t bytes, bool device,
                              const char* entry, const char* role) {
  if (!device) {
    if (address == 0) return std::unexpected(status::kInvalidValue);
    return Side{reinterpret_cast<std::byte*>(address), nullptr, false};
  }
  auto span = device_span(address, bytes, entry, role);
  if (!span) return std::unexpected(span.error());
  return Side{span->data, std::move(span->owner), true};
}

// Queues `work` on the stream; waits for it when the caller must not return before it has run.
int run_ordered(void* stream, bool wait, Work work) {
  auto s = internal::resolve_stream(stream);
  if (!s) return s.error();
  std::uint64_t ticket = internal::submit(**s, std::move(work));
  if (!wait) return status::kSuccess;
  internal::Clock seen = internal::tail_clock(**s);
  seen[(*s)->id] = ticket;
  (*s)->wait_until(ticket);
  internal::host_learns(seen);
  return current_sticky_error();  // a kernel before the copy faulted
}

}  // namespace

int copy(std::uint64_t dst, std::uint64_t src, std::size_t bytes, CopyKind kind, void* stream,
         bool async, const char* entry) {
  if (int s = check_stream(stream)) return s;
  if (bytes == 0) return status::kSuccess;
  bool dst_device = kind == CopyKind::kHostToDevice || kind == CopyKind::kDeviceToDevice;
  bool src_device = kind == CopyKind::kDeviceToHost || kind == CopyKind::kDeviceToDevice;
  if (kind == CopyKind::kInferred) {
    dst_device = is_device_address(dst);
    src_device = is_device_address(src);
  }
  auto to = side(dst, bytes, dst_device, entry, "dst");
  if (!to) return to.error();
  auto from = side(src, bytes, src_device, entry, "src");
  if (!from) return from.error();
  // Device-to-device copies do not move overlapping ranges (a GPU's copy engines give garbage).
  if (to->device && from->device && dst < src + bytes && src < dst + bytes) {
    internal::record_violation(SIMDEV_VIOLATION_OVERLAP,
                               std::string(entry) + ": overlapping copy: dst " +
                                   internal::range_text(dst, bytes) + " and src " +
                                   internal::range_text(src, bytes));
    return status::kInvalidValue;
  }

  bool pageable_src = !from->device && !is_pinned_host(from->data, bytes);
  bool pageable_dst = !to->device && !is_pinned_host(to->data, bytes);
  std::shared_ptr<std::vector<std::byte>> staged;
  if (async && pageable_src) {
    // The caller may reuse a pageable source as soon as the call returns.
    staged = std::make_shared<std::vector<std::byte>>(from->data, from->data + bytes);
  }
  bool wait = !async || pageable_dst;
  return run_ordered(stream, wait, [to = std::move(*to), from = std::move(*from), staged, bytes,
                                    dst, src, entry] {
    const std::byte* source = staged ? staged->data() : from.data;
    Block* written = to.device ? block_of(to.owner) : nullptr;
    const Block* read = from.device ? block_of(from.owner) : nullptr;
    if (read != nullptr && written == nullptr) {
      if (std::uint64_t at = internal::first_unwritten(*read, src, bytes)) {
        internal::report_uninitialised(entry, at, bytes);
      }
    }
    std::memmove(to.data, source, bytes);
    if (written != nullptr && read != nullptr) {
      internal::copy_written(*written, dst, *read, src, bytes);
    } else if (written != nullptr) {
      internal::mark_written(*written, dst, bytes);
    }
  });
}

int memset(std::uint64_t dst, std::uint32_t value, unsigned element_size, std::size_t count,
           std::size_t height, std::size_t pitch, void* stream, bool async, const char* entry) {
  if (int s = check_stream(stream)) return s;
  if (element_size != 1 && element_size != 2 && element_size != 4) return status::kInvalidValue;
  if (dst % element_size != 0) return status::kInvalidValue;
  if (count == 0 || height == 0) return status::kSuccess;
  std::size_t row = count * element_size;
  if (count > SIZE_MAX / element_size || (height > 1 && pitch < row)) {
    return status::kInvalidValue;
  }
  std::size_t extent = (height - 1) * pitch + row;
  std::shared_ptr<Block> block;
  auto span = unsettled_span(dst, extent, entry, "dst", &block);
  if (!span) return span.error();
  // A memset of a whole fresh allocation replaces its fill; of zeros on untouched pages, it has
  // nothing to write.
  bool nothing_to_write = false;
  if (height == 1 && dst == block->base && row == block->bytes) {
    nothing_to_write = claim_fresh(*block) && value == 0;
  } else {
    settle_fresh(*block);
  }
  return run_ordered(stream, !async, [span = std::move(*span), value, element_size, count, height,
                                      pitch, row, nothing_to_write, block, dst] {
    for (std::size_t r = 0; r < height; ++r) internal::mark_written(*block, dst + r * pitch, row);
    if (nothing_to_write) return;
    if (height == 1) return fill(span.data, row, value, element_size);
    for (std::size_t r = 0; r < height; ++r) {
      fill_serial(span.data + r * pitch, row, value, element_size);
    }
  });
}

// ---- kernel access checking ----
namespace {

thread_local LaunchChecks* thread_launch = nullptr;

// The calling thread's stack, [low, high).
std::pair<std::uintptr_t, std::uintptr_t> stack_bounds() {
  thread_local std::pair<std::uintptr_t, std::uintptr_t> bounds = [] {
    pthread_attr_t attr;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &low, &size);
      pthread_attr_destroy(&attr);
    }
    auto base = reinterpret_cast<std::uintptr_t>(low);
    return std::pair{base, base + size};
  }();
  return bounds;
}

// Whether `address` is a local of the calling thread: on its stack or, in an AddressSanitizer
// build, in the fake stack frames that ASan gives locals to find uses after return.
bool is_thread_local_frame(std::uintptr_t address) {
  if (auto [low, high] = stack_bounds(); address >= low && address < high) return true;
#if defined(PELMO_SIMDEV_ASAN)
  if (void* fake = __asan_get_current_fake_stack(); fake != nullptr) {
    return __asan_addr_is_in_fake_stack(fake, reinterpret_cast<void*>(address), nullptr,
                                        nullptr) != nullptr;
  }
#endif
  return false;
}

void kernel_fault(LaunchChecks& launch, int kind, std::string text) {
  if (launch.faulted.exchange(true)) return;  // the first fault of a launch is the one a GPU shows
  launch.fault_status.store(kind == SIMDEV_VIOLATION_MISALIGNED
                                ? driver_api::CUDA_ERROR_MISALIGNED_ADDRESS
                                : driver_api::CUDA_ERROR_ILLEGAL_ADDRESS);
  internal::record_violation(kind, "kernel " + launch.kernel + ": " + std::move(text));
}

}  // namespace

void set_thread_launch(LaunchChecks* checks) { thread_launch = checks; }

void check_kernel_access(const void* address, unsigned bytes, int flags) {
  const bool is_write = (flags & 1) != 0;
  const bool any_alignment = (flags & 2) != 0;  // bytes a copy or fill moves
  const bool own_alignment = (flags & 4) != 0;  // an atomic: aligned to its size
  LaunchChecks* launch = thread_launch;
  if (launch == nullptr) return;
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  if (is_thread_local_frame(a)) return;
  for (const auto& [begin, size] : launch->host_ranges) {
    const auto b = reinterpret_cast<std::uintptr_t>(begin);
    if (a >= b && a - b < size) return;
  }
  const char* verb = is_write ? "write of " : "read of ";
  const std::string range = internal::range_text(a, bytes);
  // A GPU needs every access aligned to its size. The CPU twin's accesses may be wider than the
  // kernel's (the compiler merges neighbouring floats into one vector access that keeps their
  // alignment) and may merge bytes, so only what every access of 4 bytes or more needs is
  // checked: a multiple of 4 (a float or int at base + 2 fails).
  if (own_alignment && (bytes & (bytes - 1)) == 0 && a % bytes != 0) {
    return kernel_fault(*launch, SIMDEV_VIOLATION_MISALIGNED,
                        verb + range + " misaligned: not a multiple of " + std::to_string(bytes));
  }
  if (!any_alignment && bytes >= 4 && a % 4 != 0) {
    return kernel_fault(*launch, SIMDEV_VIOLATION_MISALIGNED,
                        verb + range + " misaligned: not a multiple of 4");
  }
  if (!launch->traced.load(std::memory_order_relaxed)) {
    launch->traced.store(true, std::memory_order_relaxed);
  }
  const auto judge = [&](const Block& b) {
    // `a` may lie past the block (an access just beyond a parameter's allocation).
    if (a - b.base >= b.bytes || bytes > b.bytes - (a - b.base)) {
      kernel_fault(*launch, SIMDEV_VIOLATION_OVERRUN,
                   verb + range + " runs past the end of " + std::to_string(b.bytes) +
                       " bytes at " + internal::hex_text(b.base));
    } else if (b.freed.load(std::memory_order_acquire)) {
      kernel_fault(*launch, SIMDEV_VIOLATION_USE_AFTER_FREE,
                   verb + range + " in " + std::to_string(b.bytes) + " bytes at " +
                       internal::hex_text(b.base) + " after its free");
    } else if (!b.ready.load(std::memory_order_acquire)) {
      kernel_fault(*launch, SIMDEV_VIOLATION_UNORDERED,
                   verb + range + " before its stream-ordered allocation was reached");
    } else if (b.shadow && is_write) {
      internal::mark_written(b, a, bytes);
    } else if (b.shadow) {
      // Reported once per launch, not sticky: the kernel goes on, as under NVIDIA's initcheck.
      std::uint64_t at = internal::first_unwritten(b, a, bytes);
      if (at != 0 && !launch->uninitialised_reported.exchange(true)) {
        internal::report_uninitialised("kernel " + launch->kernel, a, bytes);
      }
    }
  };
  // Fast path: the memory of the launch's own parameters.
  for (const auto& held : launch->params) {
    const Block& b = *static_cast<const internal::Hold*>(held.get())->block;
    if (a >= b.base && a - b.base < b.bytes) return judge(b);
  }
  std::shared_ptr<Block> live;
  std::string freed_text;
  {
    internal::Registry& r = registry();
    std::shared_lock lock(r.mutex);
    live = internal::containing(r, a);
    if (live == nullptr) {
      if (const auto* f = internal::freed_containing(r, a)) {
        freed_text = verb + range + " in " + std::to_string(f->second.bytes) + " bytes at " +
                     internal::hex_text(f->first) + " freed by " + f->second.freed_by;
      }
    }
  }
  if (live != nullptr) return judge(*live);
  if (!freed_text.empty()) {
    return kernel_fault(*launch, SIMDEV_VIOLATION_USE_AFTER_FREE, std::move(freed_text));
  }
  // Just past a parameter's allocation (inside its rounding or beyond): an overrun of it.
  for (const auto& held : launch->params) {
    const Block& b = *static_cast<const internal::Hold*>(held.get())->block;
    if (a >= b.base + b.bytes && a - (b.base + b.bytes) < 4096) return judge(b);
  }
  // Static data of a loaded object (the module's own constants, for instance).
  Dl_info info;
  if (dladdr(address, &info) != 0) return;
  kernel_fault(*launch, SIMDEV_VIOLATION_UNKNOWN_ADDRESS,
               verb + range + " is in no allocation");
}

namespace internal {
void reset_initcheck() {
  const char* v = std::getenv("PELMO_SIMDEV_INITCHECK");
  initcheck_flag().store(v != nullptr && v[0] == '1');
}
}  // namespace internal

}  // namespace pelmo::simdev

extern "C" {
void simdev_set_initcheck(int on) { pelmo::simdev::internal::initcheck_flag().store(on != 0); }
int simdev_initcheck(void) { return pelmo::simdev::internal::initcheck_flag().load() ? 1 : 0; }
}
