// The runtime's own (hidden) names of the exported counters and the per-thread words. Only the
// runtime's sources include this; everybody else uses the exported names of metering.h.
#pragma once

#include <cstdint>

extern "C" {
extern std::int64_t pelmo_word_fuel_remaining;      ///< the fuel budget left
extern std::uint64_t pelmo_word_runtime_signature;  ///< the metered code's signature
extern std::int64_t pelmo_word_curr_memory_usage;   ///< host memory held now, in bytes
extern std::int64_t pelmo_word_max_memory_usage;    ///< the most host memory held at once
extern std::int64_t pelmo_word_total_memory_usage;  ///< all host memory ever allocated

/// The calling thread's fuel not yet committed into the budget.
extern __attribute__((tls_model("initial-exec"))) __thread std::int64_t __thread_local_fuel_used;
/// The calling thread's signature not yet committed into the exported word.
extern __attribute__((
    tls_model("initial-exec"))) __thread std::uint64_t __thread_local_runtime_signature;
}
