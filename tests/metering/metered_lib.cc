// A metered library for the process-level tests: small functions with known shapes that a test
// host drives through their exported C names.

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "metering/metering.h"
#include "shared_template.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

volatile std::int64_t sink;

[[gnu::noinline]] void throw_below(int depth) {
  sink = sink + depth;
  if (depth == 0) throw std::runtime_error("out of the library");
  throw_below(depth - 1);
  sink = sink + 1;  // keeps the recursion from becoming a tail call
}

// Each of `depth` nested frames works before and after its call.
[[gnu::noinline]] std::int64_t chain_below(int depth) {
  std::int64_t total = 0;
#pragma clang loop unroll(disable)
  for (int i = 0; i < 3; ++i) total += sink + i;
  if (depth > 0) total += chain_below(depth - 1);
  if (total & 1) {
    sink = total;
  } else {
    sink = -total;
  }
  return total;
}

// Built while the library is loaded, by metered code that allocates: none of it may reach the
// counters, which must hold their initial values after loading.
[[gnu::noinline]] std::vector<std::int64_t> make_load_time_table() {
  std::vector<std::int64_t> table;
  for (std::int64_t i = 0; i < 16; ++i) table.push_back(i + sink);
  return table;
}
std::vector<std::int64_t> load_time_table = make_load_time_table();

}  // namespace

// An explicit instantiation, also made by the unmetered part of the library.
template std::int64_t explicit_sum<std::int64_t>(std::int64_t);

// A leaf: straight-line code, no call, one commit at its return.
EXPORT std::int64_t leaf(std::int64_t x) {
  sink = x;
  return sink * 3;
}

// The loop body runs n times: each block of it runs n times, the header n + 1 times.
EXPORT std::int64_t loop(std::int64_t n) {
  std::int64_t total = 0;
#pragma clang loop unroll(disable)
  for (std::int64_t i = 0; i < n; ++i) {
    sink = i;
    total += sink;
  }
  return total;
}

// A chain of metered calls `depth` deep: every frame commits on its way out.
EXPORT std::int64_t chain(int depth) { return chain_below(depth); }

// Throws through `depth` metered frames out of the library: none of them commits.
EXPORT void throw_out(int depth) { throw_below(depth); }

// Throws through `depth` metered frames and catches here; the return commits it all.
EXPORT int catch_inside(int depth) {
  try {
    throw_below(depth);
  } catch (const std::runtime_error&) {
    return 1;
  }
  return 0;
}

// Never returns and calls nothing: only the loop-header commit can stop it.
EXPORT void spin_forever() {
  for (;;) sink = sink + 1;
}

EXPORT std::int64_t metered_side(std::int64_t n) { return sum_of_squares(n); }
EXPORT std::int64_t metered_explicit(std::int64_t n) { return explicit_sum(n); }
EXPORT std::int64_t load_time_entry(int i) { return load_time_table.at(i); }

// The allocation interface, called from metered code.
EXPORT void* call_new(std::size_t size) { return ::operator new(size); }
EXPORT void call_delete_sized(void* p, std::size_t size) { ::operator delete(p, size); }
EXPORT void* call_new_array(std::size_t size) { return new char[size]; }
EXPORT void call_delete_array(void* p) { delete[] static_cast<char*>(p); }
EXPORT void call_delete_unsized(void* p) { ::operator delete(p); }
EXPORT void call_delete_aligned_unsized(void* p, std::size_t align) {
  ::operator delete (p, std::align_val_t{align});
}
EXPORT void* call_new_aligned(std::size_t size, std::size_t align) {
  return ::operator new (size, std::align_val_t{align});
}
EXPORT void call_delete_aligned(void* p, std::size_t size, std::size_t align) {
  ::operator delete (p, size, std::align_val_t{align});
}
EXPORT void* call_new_nothrow(std::size_t size) { return ::operator new(size, std::nothrow); }
EXPORT void* call_malloc(std::size_t size) { return std::malloc(size); }
EXPORT void* call_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }
EXPORT void* call_realloc(void* p, std::size_t size) { return std::realloc(p, size); }
EXPORT void call_free(void* p) { std::free(p); }
EXPORT void* call_aligned_alloc(std::size_t align, std::size_t size) {
  return std::aligned_alloc(align, size);
}
EXPORT int call_posix_memalign(void** out, std::size_t align, std::size_t size) {
  return posix_memalign(out, align, size);
}
// The allocation interface used as values: a deleter handed over, functions called through pointers.
EXPORT void shared_malloc(std::size_t size) {
  std::shared_ptr<void> block(std::malloc(size), std::free);
}
EXPORT void malloc_through_pointers(std::size_t size) {
  void* (*volatile obtain)(std::size_t) = std::malloc;
  void (*volatile give_back)(void*) = std::free;
  give_back(obtain(size));
}
// The rest of glibc's allocation interface, `form` picking the function (see memory_test.cc).
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);
extern "C" void __libc_free(void*);
EXPORT void* call_glibc_allocation(int form, void* p, std::size_t a, std::size_t b) {
  switch (form) {
    case 0: return memalign(a, b);
    case 1: return valloc(a);
    case 2: return pvalloc(a);
    case 3: return reallocarray(p, a, b);
    case 4: return __libc_malloc(a);
    case 5: return __libc_memalign(a, b);
    case 6: __libc_free(p); return nullptr;
    default: return nullptr;
  }
}
// Releases memory the caller obtained elsewhere, stating its size (as a host's text is released).
EXPORT void release_foreign(void* p, std::size_t size) { pelmo::metering::release(p, size, 1); }
EXPORT void* resize_stated(void* p, std::size_t old_size, std::size_t new_size) {
  return pelmo::metering::resize(p, old_size, 1, new_size);
}

// 1 when operator new refuses a size that cannot be counted (by throwing std::bad_alloc).
EXPORT int new_refuses(std::size_t size) {
  try {
    void* p = ::operator new(size);
    ::operator delete(p);
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

// 1 when a growing buffer refuses a size that cannot be represented.
EXPORT int vector_refuses(std::size_t size) {
  try {
    std::vector<char> buffer;
    buffer.reserve(size);
    return 0;
  } catch (const std::length_error&) {
    return 1;
  }
}

// Workloads for comparing the two forms of metering, each with its own commit pattern.
extern "C" std::int64_t plain_side(std::int64_t n);  // unmetered (plain_part.cc)

namespace {

[[gnu::noinline]] std::int64_t recurse(std::int64_t n) {
  if (n <= 0) return sink;
  std::int64_t below = recurse(n - 1);
  return below + (n & 1 ? sink : n);
}

[[gnu::noinline]] std::int64_t odd_steps(std::int64_t n);
[[gnu::noinline]] std::int64_t even_steps(std::int64_t n) {
  if (n <= 0) return 0;
  std::int64_t below = odd_steps(n - 1);
  if (below & 1) sink = below;
  return below + (n & 2);
}
[[gnu::noinline]] std::int64_t odd_steps(std::int64_t n) {
  if (n <= 0) return 1;
  std::int64_t below = even_steps(n - 1);
  if (below & 2) sink = below;
  return below * 3 + (n & 1);
}

// Two functions that hand over to each other by tail calls: each commits before its call.
[[gnu::noinline]] std::int64_t tail_odd(std::int64_t n, std::int64_t acc);
[[gnu::noinline]] std::int64_t tail_even(std::int64_t n, std::int64_t acc) {
  if (n <= 0) return acc;
  if (n % 3 == 0) acc ^= n * 7;
  [[clang::musttail]] return tail_odd(n - 1, acc + n);
}
[[gnu::noinline]] std::int64_t tail_odd(std::int64_t n, std::int64_t acc) {
  if (n <= 0) return acc;
  if (acc & 1) acc += sink;
  [[clang::musttail]] return tail_even(n - 1, acc * 3);
}

// Pure helpers: the optimiser marks them as touching no memory and never unwinding, although
// each commits at its return once metered.
[[gnu::noinline]] std::int64_t square(std::int64_t x) { return x * x + (x >> 3); }
[[gnu::noinline]] std::int64_t mix(std::int64_t x) { return square(x ^ 0x5a) - square(x + 1); }

std::int64_t pure_chain(std::int64_t n) {
  std::int64_t total = 0;
#pragma clang loop unroll(disable)
  for (std::int64_t i = 0; i < n; ++i) total += i & 1 ? mix(i) : square(i);
  return total;
}

std::int64_t computed_goto(std::int64_t n) {
  static void* const kSteps[] = {&&add, &&shift, &&flip};
  std::int64_t value = sink;
  std::int64_t i = 0;
next:
  if (i == n) return value;
  goto* kSteps[static_cast<std::uint64_t>(value + i++) % 3];
add:
  value += i;
  goto next;
shift:
  value = (value << 1) ^ i;
  goto next;
flip:
  value = ~value;
  goto next;
}

std::int64_t jump_table_loop(std::int64_t n) {
  std::int64_t value = 1;
#pragma clang loop unroll(disable)
  for (std::int64_t i = 0; i < n; ++i) {
    switch ((value + i) & 7) {
      case 0: value += 3; break;
      case 1: value *= 5; break;
      case 2: value ^= i; break;
      case 3: value -= 7; break;
      case 4: value <<= 1; break;
      case 5: value >>= 2; break;
      case 6: value = ~value; break;
      default: value += sink; break;
    }
  }
  return value;
}

// Many blocks in one function, and a loop that calls nothing.
std::int64_t big_function(std::int64_t n) {
  std::int64_t v = sink + n;
#define PELMO_STEP(k) \
  if (v & (1 << (k % 16))) v = v * 3 + k; else v ^= k * 11;
  PELMO_STEP(0) PELMO_STEP(1) PELMO_STEP(2) PELMO_STEP(3) PELMO_STEP(4) PELMO_STEP(5)
  PELMO_STEP(6) PELMO_STEP(7) PELMO_STEP(8) PELMO_STEP(9) PELMO_STEP(10) PELMO_STEP(11)
  PELMO_STEP(12) PELMO_STEP(13) PELMO_STEP(14) PELMO_STEP(15) PELMO_STEP(16) PELMO_STEP(17)
#undef PELMO_STEP
  std::int64_t total = 0;
#pragma clang loop unroll(disable)
  for (std::int64_t i = 0; i < n; ++i) total += (v >> (i & 31)) & 3;
  return total + v;
}

}  // namespace

// Runs workload `which` (see the table in metering_test.cc) with size `n`.
EXPORT std::int64_t workload(int which, std::int64_t n) {
  sink = 0;  // the same path on every run, in every build
  switch (which) {
    case 0: return recurse(n);
    case 1: return even_steps(n);
    case 2: return tail_even(n, 0);
    case 3: return pure_chain(n);
    case 4: return computed_goto(n);
    case 5: return jump_table_loop(n);
    case 6: return big_function(n);
    case 7: {  // fuel left pending by calls into unmetered code, then a loop that calls nothing
      std::int64_t total = 0;
#pragma clang loop unroll(disable)
      for (std::int64_t i = 0; i < n; ++i) total += plain_side(i & 3) + (i & 5);
#pragma clang loop unroll(disable)
      for (std::int64_t i = 0; i < 40 * n; ++i) total += (sink + i) & 3;
      return total;
    }
    case 8: {  // a loop whose only calls are of routines that charge the thread's word
      static char from[128] = "a text that the loop copies and measures, again and again";
      static char to[128];
      std::int64_t total = sink;
      std::int64_t i = 0;
#pragma clang loop unroll(disable)
      do {  // entered from a block of its own, not from a test of n
        std::memcpy(to, from, 64 + static_cast<std::size_t>((i & 7) ^ sink));
        total += static_cast<std::int64_t>(std::strlen(to));
      } while (++i < n);
      return total;
    }
    default: return -1;
  }
}
