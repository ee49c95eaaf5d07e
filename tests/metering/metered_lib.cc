// A metered library for the process-level tests: small functions with known shapes that a test
// host drives through their exported C names.

#include <cstdint>
#include <cstdlib>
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
// Releases memory the caller obtained elsewhere, stating its size (as a host's text is released).
EXPORT void release_foreign(void* p, std::size_t size) { pelmo::metering::release(p, size, 1); }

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
