// The runtime's own (hidden) names of the exported counters and the per-thread words. Only the
// runtime's sources include this; everybody else uses the exported names of metering.h.
#pragma once

#include <cstdint>

extern "C" {
extern std::int64_t pelmo_word_fuel_remaining;
extern std::uint64_t pelmo_word_runtime_signature;
extern std::int64_t pelmo_word_curr_memory_usage;
extern std::int64_t pelmo_word_max_memory_usage;
extern std::int64_t pelmo_word_total_memory_usage;

extern __attribute__((tls_model("initial-exec"))) __thread std::int64_t __thread_local_fuel_used;
// Nonzero while the thread runs load-time initialisers: commits and memory accounting are off.
extern __attribute__((tls_model("initial-exec"))) __thread int pelmo_loading_depth;
extern __attribute__((
    tls_model("initial-exec"))) __thread std::uint64_t __thread_local_runtime_signature;
}
