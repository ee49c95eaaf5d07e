// The unmetered part of the metered test library: compiled without the pass, linked into the same
// shared object.

#include <cstdint>
#include <cstdlib>

#include "metering/metering.h"
#include "shared_template.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
extern __attribute__((tls_model("initial-exec"))) __thread std::int64_t __thread_local_fuel_used;
}

template std::int64_t explicit_sum<std::int64_t>(std::int64_t);

EXPORT std::int64_t plain_side(std::int64_t n) { return sum_of_squares(n); }
EXPORT std::int64_t plain_explicit(std::int64_t n) { return explicit_sum(n); }

EXPORT void* plain_malloc(std::size_t size) { return std::malloc(size); }
EXPORT void plain_free(void* p) { std::free(p); }

// The calling thread's pending fuel.
EXPORT std::int64_t pending_fuel() { return __thread_local_fuel_used; }

// A commit that is not part of any metered function.
EXPORT void commit_now() { __commit_tls(); }
