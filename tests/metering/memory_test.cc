// Host memory accounting through metered code of a loaded library.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/target_command.h"
#include "test_host.h"

namespace pelmo::metering::testing {
namespace {

// Loaded on first use and then shared by the tests in this process, so the counters carry over
// from one test to the next unless they are reset.
const Library& library() {
  static Library l(METERED_LIB_A);
  return l;
}

// The order current, peak, total matters, because the expected values below are written as bare
// brace lists. The fields are signed since current can drop below zero.
struct Usage {
  std::int64_t current, peak, total;
  bool operator==(const Usage&) const = default;
};
// Lets a failed comparison print the three figures instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Usage& u) {
  return out << "{current " << u.current << ", peak " << u.peak << ", total " << u.total << "}";
}
// The words are pointers into the library's live counters; dereferencing them here makes a copy
// that later calls do not change.
Usage usage() {
  const Counters& w = library().words();
  return {*w.current, *w.peak, *w.total};
}

// F is a function type that the caller states by hand. The lookup is by name, so the compiler
// cannot notice when F differs from the real signature.
template <class F>
F* fn(const char* name) {
  return library().function<F>(name);
}

class MemoryAccounting : public ::testing::Test {
 protected:
  // The code under test is metered and a spent budget ends the process, so fuel is set to 2^50,
  // far more than these tests need.
  void SetUp() override {
    *library().words().fuel = std::int64_t{1} << 50;
    library().reset_memory();
  }
};

// Peak is updated from the amount held before a request, not after it. The first request sees 0
// held and the second sees 100, so peak is 100 although 150 bytes are then in use. Releases lower
// current and leave peak and total as they are.
TEST_F(MemoryAccounting, PeakIsTheValueHeldBeforeEachRequest) {
  auto call_new = fn<void*(std::size_t)>("call_new");
  auto call_delete = fn<void(void*, std::size_t)>("call_delete_sized");
  void* a = call_new(100);
  void* b = call_new(50);
  EXPECT_EQ(usage(), (Usage{150, 100, 150}));
  call_delete(a, 100);
  call_delete(b, 50);
  EXPECT_EQ(usage(), (Usage{0, 100, 150}));
  EXPECT_EQ(host_calls().release_size, 50u + 16);  // the block and the record of its size
  EXPECT_EQ(host_calls().release_align, __STDCPP_DEFAULT_NEW_ALIGNMENT__);
}

// A resize counts as a request for peak, and only growth adds to total. Going from 64 to 256
// records a peak of 64 and adds 192, which makes total 256. Shrinking to 128 records a peak of 256
// and adds nothing.
TEST_F(MemoryAccounting, ResizeGrowsAndShrinks) {
  auto call_malloc = fn<void*(std::size_t)>("call_malloc");
  auto call_realloc = fn<void*(void*, std::size_t)>("call_realloc");
  auto call_free = fn<void(void*)>("call_free");
  auto* p = static_cast<char*>(call_malloc(64));
  std::memset(p, 'x', 64);
  EXPECT_EQ(usage(), (Usage{64, 0, 64}));
  // The host's figures include the 16 bytes that record the block's size.
  std::size_t trailer = host_calls().alloc_size - 64;
  p = static_cast<char*>(call_realloc(p, 256));
  EXPECT_EQ(usage(), (Usage{256, 64, 256}));
  // The host is told the old size as well as the new one, both with the record included, so the
  // old size has to be read from the block before it is resized.
  EXPECT_EQ(host_calls().resize_old, 64u + trailer);
  EXPECT_EQ(host_calls().resize_new, 256u + trailer);
  p = static_cast<char*>(call_realloc(p, 128));
  EXPECT_EQ(usage(), (Usage{128, 256, 256}));
  // The contents must survive both the growth and the shrink. Only the first 64 bytes were ever
  // written, so only those are compared.
  EXPECT_EQ(std::string(p, 64), std::string(64, 'x'));
  call_free(p);  // the size is what realloc was asked for
  EXPECT_EQ(usage(), (Usage{0, 256, 256}));
  EXPECT_EQ(host_calls().release_size, 128u + trailer);
}

// One form of the allocation interface: how a block is obtained and how it is given back.
struct AllocationForm {
  const char* name;
  std::size_t align;
  // Neither function takes a size, so each pair of lambdas has to agree on the size and alignment
  // by itself.
  void* (*obtain)();
  void (*release)(void*);
};

// The wrappers differ in argument order: call_new_aligned takes the size first, call_aligned_alloc
// and call_posix_memalign the alignment. The calloc row reaches 24 bytes as 3 times 8.
TEST_F(MemoryAccounting, EveryFormCountsItsRequestAndItsRelease) {
  // Each obtains 24 bytes.
  static const AllocationForm kForms[] = {
      {"new", 16, [] { return fn<void*(std::size_t)>("call_new")(24); },
       [](void* p) { fn<void(void*, std::size_t)>("call_delete_sized")(p, 24); }},
      {"new[]", 16, [] { return fn<void*(std::size_t)>("call_new_array")(24); },
       [](void* p) { fn<void(void*)>("call_delete_array")(p); }},
      {"aligned new", 64,
       [] { return fn<void*(std::size_t, std::size_t)>("call_new_aligned")(24, 64); },
       [](void* p) {
         fn<void(void*, std::size_t, std::size_t)>("call_delete_aligned")(p, 24, 64);
       }},
      {"nothrow new", 16, [] { return fn<void*(std::size_t)>("call_new_nothrow")(24); },
       [](void* p) { fn<void(void*, std::size_t)>("call_delete_sized")(p, 24); }},
      {"malloc", 16, [] { return fn<void*(std::size_t)>("call_malloc")(24); },
       [](void* p) { fn<void(void*)>("call_free")(p); }},
      {"calloc", 16, [] { return fn<void*(std::size_t, std::size_t)>("call_calloc")(3, 8); },
       [](void* p) { fn<void(void*)>("call_free")(p); }},
      {"aligned_alloc", 64,
       [] { return fn<void*(std::size_t, std::size_t)>("call_aligned_alloc")(64, 24); },
       [](void* p) { fn<void(void*)>("call_free")(p); }},
      {"posix_memalign", 64,
       [] {
         void* p = nullptr;
         // posix_memalign reports through its return value and delivers the block through the
         // pointer, so the status is checked here and the loop only sees the block.
         EXPECT_EQ(fn<int(void**, std::size_t, std::size_t)>("call_posix_memalign")(&p, 64, 24), 0);
         return p;
       },
       [](void* p) { fn<void(void*)>("call_free")(p); }},
  };
  for (const AllocationForm& form : kForms) {
    // Starting from zero keeps peak at 0 for each form, because nothing is held before its single
    // request.
    library().reset_memory();
    // Calls to the host are compared with these starting counts, which shows that one request
    // leads to exactly one host call.
    int allocs = host_calls().allocs;
    int releases = host_calls().releases;
    void* p = form.obtain();
    ASSERT_NE(p, nullptr) << form.name;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % form.align, 0u) << form.name;
    EXPECT_EQ(usage(), (Usage{24, 0, 24})) << form.name;
    EXPECT_EQ(host_calls().allocs, allocs + 1) << form.name;
    // The host is asked for the block and the 16 bytes that record its size.
    std::size_t trailer = 16;
    // The record enlarges the host's request but not the counters: 24 + 16 = 40 bytes are asked
    // for while usage shows 24.
    EXPECT_EQ(host_calls().alloc_size, 24u + trailer) << form.name;
    EXPECT_EQ(host_calls().alloc_align, form.align) << form.name;
    form.release(p);
    EXPECT_EQ(usage(), (Usage{0, 0, 24})) << form.name;
    EXPECT_EQ(host_calls().releases, releases + 1) << form.name;
    EXPECT_EQ(host_calls().release_size, 24u + trailer) << form.name;
    // free states neither size nor alignment, yet the host must be given the same alignment as at
    // allocation, 64 for the aligned_alloc row. A mismatch would hand the block back under a
    // different layout.
    EXPECT_EQ(host_calls().release_align, form.align) << form.name;
  }
}

// Releases that state no size (or a size but no alignment) give the host back exactly what it
// handed out, and the counters return to where they were.
TEST_F(MemoryAccounting, ReleasesWithoutSizeGiveBackWhatWasObtained) {
  static const AllocationForm kForms[] = {
      {"new, unsized delete", 16, [] { return fn<void*(std::size_t)>("call_new")(100); },
       [](void* p) { fn<void(void*)>("call_delete_unsized")(p); }},
      {"aligned new, unsized aligned delete", 64,
       [] { return fn<void*(std::size_t, std::size_t)>("call_new_aligned")(100, 64); },
       [](void* p) { fn<void(void*, std::size_t)>("call_delete_aligned_unsized")(p, 64); }},
      {"aligned new 4096, unsized aligned delete", 4096,
       [] { return fn<void*(std::size_t, std::size_t)>("call_new_aligned")(100, 4096); },
       [](void* p) { fn<void(void*, std::size_t)>("call_delete_aligned_unsized")(p, 4096); }},
      {"new[], delete[]", 16, [] { return fn<void*(std::size_t)>("call_new_array")(100); },
       [](void* p) { fn<void(void*)>("call_delete_array")(p); }},
      {"malloc, free", 16, [] { return fn<void*(std::size_t)>("call_malloc")(100); },
       [](void* p) { fn<void(void*)>("call_free")(p); }},
      {"aligned_alloc, free", 128,
       [] { return fn<void*(std::size_t, std::size_t)>("call_aligned_alloc")(128, 100); },
       [](void* p) { fn<void(void*)>("call_free")(p); }},
  };
  for (const AllocationForm& form : kForms) {
    library().reset_memory();
    void* p = form.obtain();
    ASSERT_NE(p, nullptr) << form.name;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % form.align, 0u) << form.name;
    // Writes to all 100 requested bytes. A size record kept inside them would be overwritten, and
    // the release below would then report a wrong size.
    std::memset(p, 0xa5, 100);
    // The release is compared with what the host actually saw at allocation rather than with a
    // fixed sum, so this test does not depend on the size of the record.
    std::size_t obtained = host_calls().alloc_size;
    std::size_t obtained_align = host_calls().alloc_align;
    EXPECT_GE(obtained, 100u) << form.name;
    form.release(p);
    EXPECT_EQ(usage(), (Usage{0, 0, 100})) << form.name;
    EXPECT_EQ(host_calls().release_size, obtained) << form.name;
    EXPECT_EQ(host_calls().release_align, obtained_align) << form.name;
  }
}

// Covers malloc and free reached through pointers, where there is no direct call by name. The
// first total is only bounded from below, since the size of the shared state depends on the
// standard library; the second case has just the block and is exact.
TEST_F(MemoryAccounting, AllocationFunctionsUsedAsValuesAreAccounted) {
  fn<void(std::size_t)>("shared_malloc")(100);
  EXPECT_EQ(usage().current, 0);
  EXPECT_GT(usage().total, 100);  // the block and the shared state
  library().reset_memory();
  int releases = host_calls().releases;
  fn<void(std::size_t)>("malloc_through_pointers")(100);
  EXPECT_EQ(usage(), (Usage{0, 0, 100}));
  EXPECT_EQ(host_calls().releases, releases + 1);
}

TEST_F(MemoryAccounting, ZeroByteRequestsChangeNothing) {
  int allocs = host_calls().allocs;
  int releases = host_calls().releases;
  int resizes = host_calls().resizes;
  void* from_new = fn<void*(std::size_t)>("call_new")(0);
  void* from_array = fn<void*(std::size_t)>("call_new_array")(0);
  void* from_malloc = fn<void*(std::size_t)>("call_malloc")(0);
  void* from_calloc = fn<void*(std::size_t, std::size_t)>("call_calloc")(0, 8);
  void* from_realloc = fn<void*(void*, std::size_t)>("call_realloc")(nullptr, 0);
  EXPECT_NE(from_new, nullptr);  // operator new never returns null
  EXPECT_NE(from_array, nullptr);
  // Giving the zero-byte results back must be as neutral as obtaining them, including a sized
  // delete with size 0 and a free of null.
  fn<void(void*, std::size_t)>("call_delete_sized")(from_new, 0);
  fn<void(void*)>("call_delete_array")(from_array);
  fn<void(void*)>("call_free")(from_malloc);
  fn<void(void*)>("call_free")(from_calloc);
  fn<void(void*)>("call_free")(from_realloc);
  fn<void(void*)>("call_free")(nullptr);
  EXPECT_EQ(usage(), (Usage{0, 0, 0}));
  // Shrinking to zero is a release; growing from zero an allocation.
  void* p = fn<void*(void*, std::size_t)>("call_realloc")(from_malloc, 32);
  EXPECT_EQ(fn<void*(void*, std::size_t)>("call_realloc")(p, 0), nullptr);
  // Peak stays 0 although 32 bytes were held when realloc was called with size 0. That call is a
  // pure release, unlike a shrink to a nonzero size, which does update peak.
  EXPECT_EQ(usage(), (Usage{0, 0, 32}));
  // Both realloc calls reach the host as one allocation and one release, so the resize count does
  // not move.
  EXPECT_EQ(host_calls().allocs, allocs + 1);
  EXPECT_EQ(host_calls().releases, releases + 1);
  EXPECT_EQ(host_calls().resizes, resizes);
}

// Zero-byte objects of operator new are distinct (as C++ requires of objects alive together),
// suitably aligned and reused once released; the C interface gives null for zero bytes, which
// unmetered code (free, realloc) accepts. None of it reaches the host or a counter.
TEST_F(MemoryAccounting, ZeroByteObjectsAreDistinctAndUnmeteredCodeMayReleaseThem) {
  int allocs = host_calls().allocs;
  int releases = host_calls().releases;
  auto call_new = fn<void*(std::size_t)>("call_new");
  auto call_delete = fn<void(void*)>("call_delete_unsized");
  // The addresses stay in this set after the objects are released, which is how a reused slot is
  // recognised below.
  std::set<void*> seen;
  std::vector<void*> held;
  // All 64 objects are alive together. Each fourth one, from i = 3 on, asks for 256-byte
  // alignment, so 48 ordinary and 16 strictly aligned objects are mixed.
  for (int i = 0; i < 64; ++i) {
    void* p = i % 4 == 3 ? fn<void*(std::size_t, std::size_t)>("call_new_aligned")(0, 256)
                         : call_new(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (i % 4 == 3 ? 256 : 16), 0u) << i;
    EXPECT_TRUE(seen.insert(p).second) << "address handed out twice: " << p;
    held.push_back(p);
  }
  for (void* p : held) call_delete(p);
  void* again = call_new(0);  // a released slot comes back
  EXPECT_TRUE(seen.contains(again));
  call_delete(again);

  for (const char* form : {"call_malloc", "call_calloc", "call_realloc", "call_aligned_alloc"}) {
    // Runs in a child because a bad pointer given to free may abort the process; the parent then
    // sees a wrong status instead of dying itself.
    ChildResult child = run_in_child([form] {
      void* p = nullptr;
      if (std::string(form) == "call_malloc") p = fn<void*(std::size_t)>(form)(0);
      if (std::string(form) == "call_calloc") p = fn<void*(std::size_t, std::size_t)>(form)(0, 4);
      if (std::string(form) == "call_realloc") p = fn<void*(void*, std::size_t)>(form)(nullptr, 0);
      if (std::string(form) == "call_aligned_alloc") {
        p = fn<void*(std::size_t, std::size_t)>(form)(64, 0);
      }
      fn<void(void*)>("plain_free")(p);  // unmetered code of the library
      // Using p again after the free above is only valid because p is null: free ignores null, and
      // realloc of null acts as malloc(8).
      std::free(std::realloc(p, 8));     // and the host's own
      std::printf("released");
    });
    EXPECT_EQ(child.status, 0) << form;
    EXPECT_EQ(child.out, "released") << form;
  }
  EXPECT_EQ(usage(), (Usage{0, 0, 0}));
  // The held objects above never reached the host, neither when they were obtained nor when they
  // were deleted.
  EXPECT_EQ(host_calls().allocs, allocs);
  EXPECT_EQ(host_calls().releases, releases);
}

// memalign, valloc, pvalloc, reallocarray and glibc's __libc_ names are accounted like the rest.
TEST_F(MemoryAccounting, EveryFormOfGlibcAllocationIsAccounted) {
  // One entry point covers all these functions. The first argument selects the function, and the
  // meaning of the last two depends on it: alignment and size for memalign, a size alone for
  // valloc, count and element size for reallocarray.
  auto glibc = fn<void*(int, void*, std::size_t, std::size_t)>("call_glibc_allocation");
  auto call_free = fn<void(void*)>("call_free");
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    int form;
    std::size_t a, b;
    std::size_t align;     // of the address handed out
    std::int64_t counted;  // bytes
  };
  // The counted bytes follow what each function promises. pvalloc rounds 100 up to a whole page
  // and counts the page, valloc only aligns to a page and counts 100, and reallocarray counts 10 *
  // 12 = 120.
  const Case kCases[] = {
      {"memalign", 0, 64, 100, 64, 100},
      {"memalign, alignment rounded up to a power of two", 0, 48, 100, 64, 100},
      {"memalign, small alignment", 0, 8, 24, 8, 24},
      {"valloc", 1, 100, 0, page, 100},
      {"pvalloc", 2, 100, 0, page, static_cast<std::int64_t>(page)},
      {"reallocarray", 3, 10, 12, 16, 120},
      {"__libc_malloc", 4, 40, 0, 16, 40},
      {"__libc_memalign", 5, 128, 72, 128, 72},
  };
  for (const Case& c : kCases) {
    library().reset_memory();
    void* p = glibc(c.form, nullptr, c.a, c.b);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.align, 0u) << c.name;
    EXPECT_EQ(usage(), (Usage{c.counted, 0, c.counted})) << c.name;
    // The block from __libc_memalign goes back through __libc_free, so that name is covered too.
    if (c.form == 5) {
      glibc(6, p, 0, 0);  // __libc_free
    } else {
      call_free(p);
    }
    EXPECT_EQ(usage(), (Usage{0, 0, c.counted})) << c.name;
  }
  library().reset_memory();
  // Library calls do not clear errno, so an ENOMEM left from earlier would make the check below
  // pass by accident.
  errno = 0;
  // With a 64-bit size_t, SIZE_MAX / 2 * 3 wraps to 2^63 - 3, so the overflow has to be detected
  // before multiplying rather than from the product.
  EXPECT_EQ(glibc(3, nullptr, SIZE_MAX / 2, 3), nullptr);  // reallocarray's product overflows
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(glibc(0, nullptr, 64, 0), nullptr);  // zero bytes
  EXPECT_EQ(usage(), (Usage{0, 0, 0}));
}

TEST_F(MemoryAccounting, UncountableSizesFailBeforeAnyCounterChanges) {
  // Adding the 16-byte record to this size would wrap: 2^64 - 9 + 16 leaves 7. An unchecked sum
  // would ask the host for 7 bytes and hand out a far too small block. The size also does not fit
  // the signed counters.
  constexpr std::size_t kHuge = SIZE_MAX - 8;
  // Throwing operator new cannot signal failure by returning null, so these two cases are checked
  // through an int result; the C functions and nothrow new below give null.
  EXPECT_EQ(fn<int(std::size_t)>("new_refuses")(kHuge), 1);
  EXPECT_EQ(fn<int(std::size_t)>("vector_refuses")(kHuge), 1);
  EXPECT_EQ(fn<void*(std::size_t)>("call_malloc")(kHuge), nullptr);
  EXPECT_EQ(fn<void*(std::size_t)>("call_new_nothrow")(kHuge), nullptr);
  EXPECT_EQ(fn<void*(std::size_t, std::size_t)>("call_calloc")(SIZE_MAX / 2, 3), nullptr);
  void* p = fn<void*(std::size_t)>("call_malloc")(8);
  EXPECT_EQ(fn<void*(void*, std::size_t)>("call_realloc")(p, kHuge), nullptr);
  // Peak is still 0 although 8 bytes were held during the refused realloc, so the refusal comes
  // before even the peak update.
  EXPECT_EQ(usage(), (Usage{8, 0, 8}));
  // A failed realloc leaves the old block valid and owned by the caller, so it still has to be
  // freed, and its recorded size must be unchanged.
  fn<void(void*)>("call_free")(p);  // still the 8-byte block
  EXPECT_EQ(usage(), (Usage{0, 0, 8}));
}

TEST_F(MemoryAccounting, MemoryFromOutsideIsSubtractedWithoutHavingBeenAdded) {
  void* text = std::malloc(40);  // the host's, say a text handed over
  fn<void(void*, std::size_t)>("release_foreign")(text, 40);
  // Current goes negative because the release subtracts the stated size without a matching
  // request. It is not clamped at zero, and peak and total only react to requests.
  EXPECT_EQ(usage(), (Usage{-40, 0, 0}));

  library().reset_memory();
  void* block = fn<void*(std::size_t)>("plain_malloc")(100);  // unmetered code of the library
  EXPECT_EQ(usage(), (Usage{0, 0, 0}));
  // Read before the free, since the block may not be inspected afterwards. The heap may round 100
  // up, so the expected figure is the usable size and not the requested one.
  auto heap_size = static_cast<std::int64_t>(malloc_usable_size(block));
  fn<void(void*)>("call_free")(block);  // no size stated: the heap's figure
  EXPECT_EQ(usage(), (Usage{-heap_size, 0, 0}));
}

// A caller may state any size, but no release lowers the counters by more than the block could
// have been counted for: a block of the front's goes with the size it was obtained with, any
// other with at most what the heap holds for it.
TEST_F(MemoryAccounting, AStatedSizeNeverLowersTheCountersBelowWhatTheBlockHeld) {
  constexpr std::size_t kLie = std::size_t{1} << 40;
  struct Case {
    const char* name;
    bool own;  // obtained by metered code (100 bytes) or by unmetered code (40)
    void (*release)(void* p);
  };
  static const Case kCases[] = {
      {"sized delete of its own", true,
       [](void* p) { fn<void(void*, std::size_t)>("call_delete_sized")(p, kLie); }},
      {"release of its own", true,
       [](void* p) { fn<void(void*, std::size_t)>("release_foreign")(p, kLie); }},
      {"sized delete of another's", false,
       [](void* p) { fn<void(void*, std::size_t)>("call_delete_sized")(p, kLie); }},
      {"release of another's", false,
       [](void* p) { fn<void(void*, std::size_t)>("release_foreign")(p, kLie); }},
  };
  for (const Case& c : kCases) {
    void* p = c.own ? fn<void*(std::size_t)>("call_new")(100)
                    : fn<void*(std::size_t)>("plain_malloc")(40);
    auto held = static_cast<std::int64_t>(c.own ? 100 : malloc_usable_size(p));
    library().reset_memory();
    c.release(p);
    EXPECT_EQ(*library().words().current, -held) << c.name;
  }
  // A resize from a stated size: the growth is counted from what the block holds at most.
  void* p = fn<void*(std::size_t)>("plain_malloc")(40);
  auto held = static_cast<std::int64_t>(malloc_usable_size(p));
  library().reset_memory();
  p = fn<void*(void*, std::size_t, std::size_t)>("resize_stated")(p, kLie, 64);
  EXPECT_EQ(*library().words().current, 64 - held);
  std::free(p);
}

// The address handed out is the heap's own: unmetered code of the library, libstdc++'s compiled
// code or the host (deleting an error value) may release it, and it stays counted.
TEST_F(MemoryAccounting, UnmeteredCodeMayReleaseWhatMeteredCodeObtained) {
  fn<void(void*)>("plain_free")(fn<void*(std::size_t)>("call_malloc")(100));
  EXPECT_EQ(usage(), (Usage{100, 0, 100}));
  ::operator delete(fn<void*(std::size_t)>("call_new")(40));
  void* aligned = fn<void*(std::size_t, std::size_t)>("call_aligned_alloc")(256, 300);
  std::free(aligned);
  // None of the three releases was metered, so current keeps 100 + 40 + 300 = 440. Peak is 140,
  // the amount held before the last request.
  EXPECT_EQ(usage(), (Usage{440, 140, 440}));
}

TEST_F(MemoryAccounting, UnmeteredAllocationChangesNoCounter) {
  fn<void(void*)>("plain_free")(fn<void*(std::size_t)>("plain_malloc")(100));
  fn<std::int64_t(std::int64_t)>("plain_side")(1000);
  EXPECT_EQ(usage(), (Usage{0, 0, 0}));
}

// A refused request has already been counted when the host's handler runs: current and total are
// the refused size plus the 8 bytes held, and peak is those 8. This differs from uncountable
// sizes, which change nothing.
TEST_F(MemoryAccounting, FailedRequestStaysCountedAndTheHostHandlerRuns) {
  report_counters_of(library());
  const std::string refused = std::to_string(kRefusedSize);
  const std::string plus_held = std::to_string(kRefusedSize + 8);
  for (const char* form : {"call_new", "call_malloc"}) {
    ChildResult child = run_in_child([form] {
      void* held = fn<void*(std::size_t)>("call_malloc")(8);
      fn<void*(std::size_t)>(form)(kRefusedSize);
      // Reached only if the refused request returns to its caller; the extra text and the
      // different exit status would then fail the checks.
      std::printf("returned %p", held);
    });
    EXPECT_EQ(child.status, kAllocFailedStatus) << form;
    EXPECT_EQ(child.out, "alloc failed " + refused + " 16 current=" + plus_held +
                             " total=" + plus_held + " peak=8\n")
        << form;
  }
  ChildResult grown = run_in_child([] {
    void* p = fn<void*(std::size_t)>("call_malloc")(8);
    fn<void*(void*, std::size_t)>("call_realloc")(p, kRefusedSize);
  });
  // For a resize only the growth is added: 8 + (refused - 8) gives exactly the refused size, for
  // current and total alike.
  EXPECT_EQ(grown.status, kAllocFailedStatus);
  EXPECT_EQ(grown.out, "alloc failed " + refused + " 16 current=" + refused + " total=" + refused +
                           " peak=8\n");
}

TEST(HostPrimitives, AreResolvedWhenTheLibraryIsLoaded) {
  for (const char* path : {METERED_LIB_A, METERED_LIB_B}) {
    // popen captures standard output only, so standard error is merged in to make messages from
    // the shell or the system loader visible in a failure.
    std::string command = pelmo::tests::target_shell_command({LAZY_LOADER, path}) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    std::string out;
    char buffer[512];
    // Reads until the end of the stream before pclose, so the child is not cut off while it is
    // still writing.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, n);
    int status = pclose(pipe);
    // Even with lazy binding, a process without the primitives cannot load the library.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << path << ": " << out;
    // Exit status 1 alone could also mean a wrong path or some other load error. The message ties
    // the failure to the absent host primitives.
    EXPECT_NE(out.find("undefined symbol: pelmo_host_"), std::string::npos) << path << ": " << out;
  }
}

// The expected names come from the same list of allocation functions, prefixed by the macro, so a
// function added to that list without a definition in the runtime fails here.
TEST(AllocationFront, DefinesEveryFunctionThePassRedirectsTo) {
  std::set<std::string> defined = defined_symbols(NM_TOOL, METERING_RUNTIME, /*dynamic=*/false);
  for (const char* name : {
#define PELMO_ALLOCATION_FUNCTION(name) "__pelmo_accounted_" #name,
#include "metering/allocation_interface.inc"
#undef PELMO_ALLOCATION_FUNCTION
       }) {
    // A soft check, so one run names all the missing functions.
    EXPECT_TRUE(defined.contains(name)) << name;
  }
}

}  // namespace
}  // namespace pelmo::metering::testing
