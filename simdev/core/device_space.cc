// Device memory apart from the host's: reserved regions, a best-fit allocator over them, and the
// gate that opens them to device work only (see device_space.h).
#include "core/device_space.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/core.h"

namespace pelmo::simdev::internal {
namespace {

constexpr std::size_t kGranule = 256;
constexpr std::size_t kHugePage = std::size_t{1} << 21;
// No single allocation is larger (address space for it could not be found anyway); the bound
// keeps every rounding below from wrapping.
constexpr std::size_t kLargestAllocation = std::size_t{1} << 56;
// Regions are reserved 64 GiB at a time (address space only: pages are made on first touch), or
// as large as one allocation needs; where the system refuses that much, less.
constexpr std::size_t kRegionBytes = std::size_t{64} << 30;
constexpr std::size_t kMaxRegions = 1024;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// The regions' bounds, for lock-free reads (the fault handler). Written under Space::gate. Only
// [base, used) has ever been handed out (allocations are taken lowest first): that part follows
// the gate, the rest stays closed, so that opening and closing (whose cost grows with the range
// and its pages) costs what is in use.
struct Bounds {
  std::atomic<std::uintptr_t> base{0};
  std::atomic<std::uintptr_t> used{0};
  std::atomic<std::uintptr_t> end{0};
};
Bounds region_bounds[kMaxRegions];
std::atomic<std::size_t> region_count{0};

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELMO_SIMDEV_TSAN 1
#endif
#endif

#if defined(PELMO_SIMDEV_TSAN)
// ThreadSanitizer's annotations (its runtime defines them).
extern "C" {
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#endif

// The gate's lock. Every thread that runs device work takes it, so under ThreadSanitizer it
// would order each kernel after every other that finished before it started, and hide the races
// between streams that the TSan build is there to find: its sections are invisible to TSan (no
// synchronisation, no accesses; they only count users and change protections).
class GateLock {
 public:
  void lock() {
#if defined(PELMO_SIMDEV_TSAN)
    AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    mutex_.lock();
  }
  void unlock() {
    mutex_.unlock();
#if defined(PELMO_SIMDEV_TSAN)
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
#endif
  }

 private:
  std::mutex mutex_;
};

bool check_from_environment() {
  const char* v = std::getenv("PELMO_SIMDEV_HOSTCHECK");
  return v == nullptr || std::string(v) != "0";
}

struct Space {
  // Free storage: extents by start and by (size, start). Guards the regions' creation too.
  std::mutex mutex;
  std::map<std::uintptr_t, std::size_t> free_at;
  std::set<std::pair<std::size_t, std::uintptr_t>> free_by_size;

  // Who may touch the regions now. Every change of their protection happens under it, so a thread
  // that holds access sees them open.
  GateLock gate;
  std::size_t users = 0;
  bool check = check_from_environment();
  bool closed = false;
  bool handler_installed = false;
};
std::atomic<bool> closed_now{false};  // Space::closed, for the fault handler

Space& space() {
  static Space* s = new Space;  // never destroyed: work may run at exit
  return *s;
}

void protect(std::uintptr_t base, std::size_t bytes, bool closed) {
  if (mprotect(reinterpret_cast<void*>(base), bytes, closed ? PROT_NONE : PROT_READ | PROT_WRITE) != 0 &&
      !closed) {
    // Device work cannot run on memory it cannot reach.
    diagnose("cannot open device memory to device work (mprotect failed)");
    std::abort();
  }
}

// Brings the regions' protection in line with who may touch them. Under the gate.
void apply_locked(Space& s) {
  const bool closed = s.check && s.users == 0;
  if (closed == s.closed) return;
  const std::size_t count = region_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uintptr_t base = region_bounds[i].base.load(std::memory_order_relaxed);
    const std::uintptr_t used = region_bounds[i].used.load(std::memory_order_relaxed);
    if (used > base) protect(base, used - base, closed);
  }
  s.closed = closed;
  closed_now.store(closed, std::memory_order_relaxed);
}

// The region part in use grows to take [at, at + bytes).
void extend_used(Space& s, std::uintptr_t at, std::size_t bytes) {
  const std::size_t count = region_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    Bounds& b = region_bounds[i];
    if (at < b.base.load(std::memory_order_relaxed) || at >= b.end.load(std::memory_order_relaxed)) {
      continue;
    }
    const std::uintptr_t used = b.used.load(std::memory_order_relaxed);
    const std::uintptr_t want =
        std::min(b.end.load(std::memory_order_relaxed), round_up(at + bytes, kHugePage));
    if (want <= used) return;
    std::lock_guard gate(s.gate);
    if (!s.closed) protect(used, want - used, false);
    b.used.store(want, std::memory_order_relaxed);
    return;
  }
}

// One more (+1) or one fewer (-1) thread running device work.
void count_user(int delta) {
  Space& s = space();
  std::lock_guard gate(s.gate);
  if (delta > 0) {
    ++s.users;
  } else {
    --s.users;
  }
  apply_locked(s);
}

// ---- the fault handler ----

struct sigaction previous_action;

void write_text(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Ends the process by the signal's default action (the fault happened; returning would run the
// access again, and a signal sent by kill would not come back).
void die_of(int signal) {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);  // pending until the handler returns
}

void on_fault(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (info->si_code > 0 && in_device_space(address)) {
    // Closed: host code. Open: an access past every allocation made so far (host code or device
    // work).
    char host[] = "simdev: host code touched device memory at 0x0000000000000000, which only device "
                  "work can reach (on a GPU this access ends the process with SIGSEGV too)\n";
    char wild[] = "simdev: device memory at 0x0000000000000000 was touched while device work ran, "
                  "past every allocation made so far\n";
    const bool closed = closed_now.load(std::memory_order_relaxed);
    char* line = closed ? host : wild;
    char* digits = line + (closed ? sizeof "simdev: host code touched device memory at 0x"
                                  : sizeof "simdev: device memory at 0x") - 1;
    for (int i = 15; i >= 0; --i) digits[15 - i] = "0123456789abcdef"[(address >> (4 * i)) & 0xF];
    write_text(line);
    die_of(signal);
    return;
  }
  if ((previous_action.sa_flags & SA_SIGINFO) != 0 && previous_action.sa_sigaction != nullptr) {
    previous_action.sa_sigaction(signal, info, context);
  } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
    previous_action.sa_handler(signal);
  } else {
    die_of(signal);
  }
}

void install_handler_locked(Space& s) {
  if (s.handler_installed) return;
  struct sigaction action = {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, &previous_action) == 0) s.handler_installed = true;
}

// ---- regions and extents ----

void insert_extent(Space& s, std::uintptr_t start, std::size_t bytes) {
  // Merge with free neighbours (regions that happen to be adjacent merge too: harmless).
  auto next = s.free_at.lower_bound(start);
  if (next != s.free_at.end() && next->first == start + bytes) {
    bytes += next->second;
    s.free_by_size.erase({next->second, next->first});
    next = s.free_at.erase(next);
  }
  if (next != s.free_at.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      s.free_by_size.erase({prev->second, prev->first});
      start = prev->first;
      bytes += prev->second;
      s.free_at.erase(prev);
    }
  }
  s.free_at.emplace(start, bytes);
  s.free_by_size.emplace(bytes, start);
}

// Best fit of `bytes` at `alignment`; 0 when no extent can take it.
std::uintptr_t take_extent(Space& s, std::size_t bytes, std::size_t alignment) {
  for (auto it = s.free_by_size.lower_bound({bytes, 0}); it != s.free_by_size.end(); ++it) {
    const auto [size, start] = *it;
    const std::uintptr_t at = round_up(start, alignment);
    if (at - start > size - bytes) continue;  // only a larger extent fits once aligned
    s.free_by_size.erase(it);
    s.free_at.erase(start);
    if (at > start) insert_extent(s, start, at - start);
    if (const std::size_t tail = start + size - (at + bytes); tail > 0) {
      insert_extent(s, at + bytes, tail);
    }
    return at;
  }
  return 0;
}

// Reserves a region that can hold `bytes`, aligned to a huge page. False when the system refuses.
bool add_region(Space& s, std::size_t bytes) {
  const std::size_t need = round_up(bytes, kHugePage);
  std::size_t size = std::max(kRegionBytes, need);
  void* raw = MAP_FAILED;
  for (;;) {
    // Readable and writable from the start, so that opening it later cannot fail for want of
    // memory to commit; address space only until touched.
    raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw != MAP_FAILED || size == need) break;
    size = std::max(need, round_up(size / 2, kHugePage));
  }
  if (raw == MAP_FAILED) return false;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t base = round_up(start, kHugePage);
  if (base > start) munmap(raw, base - start);
  if (const std::uintptr_t end = start + size + kHugePage; end > base + size) {
    munmap(reinterpret_cast<void*>(base + size), end - base - size);
  }
  // Advice only: where huge pages are unavailable the region works with small ones.
  (void)madvise(reinterpret_cast<void*>(base), size, MADV_HUGEPAGE);
  {
    std::lock_guard gate(s.gate);
    const std::size_t index = region_count.load(std::memory_order_relaxed);
    if (index == kMaxRegions) {
      munmap(reinterpret_cast<void*>(base), size);
      return false;
    }
    protect(base, size, true);  // nothing of it is in use yet
    region_bounds[index].base.store(base, std::memory_order_relaxed);
    region_bounds[index].used.store(base, std::memory_order_relaxed);
    region_bounds[index].end.store(base + size, std::memory_order_relaxed);
    region_count.store(index + 1, std::memory_order_release);
    install_handler_locked(s);
    apply_locked(s);
  }
  insert_extent(s, base, size);
  return true;
}

// Replaces whole pages of a region with new ones (zeros; the old ones go back to the system), with
// the regions' present protection.
void renew_pages(Space& s, std::uintptr_t at, std::size_t bytes) {
  std::lock_guard gate(s.gate);
  void* p = mmap(reinterpret_cast<void*>(at), bytes,
                 s.closed ? PROT_NONE : PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (p == MAP_FAILED) {
    diagnose("cannot renew device memory pages (mmap failed)");
    std::abort();
  }
  (void)madvise(p, bytes, MADV_HUGEPAGE);
}

}  // namespace

std::byte* device_space_allocate(std::size_t bytes, bool fresh, std::size_t* storage_bytes) {
  if (bytes == 0 || bytes > kLargestAllocation) return nullptr;
  const std::size_t alignment = fresh ? kHugePage : kGranule;
  const std::size_t size = round_up(bytes, alignment);
  Space& s = space();
  std::lock_guard lock(s.mutex);
  std::uintptr_t at = take_extent(s, size, alignment);
  if (at == 0) {
    if (!add_region(s, size + alignment)) return nullptr;
    at = take_extent(s, size, alignment);
    if (at == 0) return nullptr;
  }
  extend_used(s, at, size);
  if (fresh) renew_pages(s, at, size);
  *storage_bytes = size;
  return reinterpret_cast<std::byte*>(at);
}

void device_space_release(std::byte* storage, std::size_t bytes) {
  Space& s = space();
  const auto at = reinterpret_cast<std::uintptr_t>(storage);
  const std::uintptr_t first = round_up(at, kHugePage);
  const std::uintptr_t last = (at + bytes) / kHugePage * kHugePage;
  // Advice: the pages go back to the system where it can (their contents are not relied on).
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  std::lock_guard lock(s.mutex);
  insert_extent(s, at, bytes);
}

bool in_device_space(std::uintptr_t address) {
  const std::size_t count = region_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    if (address >= region_bounds[i].base.load(std::memory_order_relaxed) &&
        address < region_bounds[i].end.load(std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

}  // namespace pelmo::simdev::internal

namespace pelmo::simdev {

DeviceAccess::DeviceAccess() { internal::count_user(+1); }
DeviceAccess::~DeviceAccess() { internal::count_user(-1); }

}  // namespace pelmo::simdev

namespace pelmo::simdev::internal {

void LazyDeviceAccess::acquire() {
  if (held_) return;
  count_user(+1);
  held_ = true;
}

void LazyDeviceAccess::release() {
  if (!held_) return;
  count_user(-1);
  held_ = false;
}

void set_host_access_check(bool on) {
  Space& s = space();
  std::lock_guard gate(s.gate);
  s.check = on;
  apply_locked(s);
}

bool host_access_check() {
  Space& s = space();
  std::lock_guard gate(s.gate);
  return s.check;
}

void reset_host_access_check() { set_host_access_check(check_from_environment()); }

}  // namespace pelmo::simdev::internal
