// The exported words, the per-thread pending words and the commit.
//
// All exported words live in this one object file. Every metered function references
// `__commit_tls`, so linking the runtime archive always pulls this file in and the host finds every
// counter in the dynamic symbol table, even in a library that never allocates.

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "metering/block_constant.h"
#include "metering/metering.h"
#include "metering/words.h"

#ifndef PELMO_FUEL_SEED
#error "PELMO_FUEL_SEED must be defined by the build"
#endif

extern "C" {
// The runtime uses these hidden names; the exported names are aliases of them, so a second copy
// of the counters elsewhere in the process (an executable exporting its own) can never interpose
// on the words this library updates.
alignas(8) std::int64_t pelmo_word_fuel_remaining = 10000;
alignas(8) std::uint64_t pelmo_word_runtime_signature =
    pelmo::metering::initial_signature(PELMO_FUEL_SEED);
alignas(8) std::int64_t pelmo_word_curr_memory_usage = 0;
alignas(8) std::int64_t pelmo_word_max_memory_usage = 0;
alignas(8) std::int64_t pelmo_word_total_memory_usage = 0;

#define PELMO_EXPORT_WORD(type, name, storage) \
  extern type name __attribute__((alias(#storage), visibility("default")))
PELMO_EXPORT_WORD(std::int64_t, __fuel_remaining, pelmo_word_fuel_remaining);
PELMO_EXPORT_WORD(std::uint64_t, __runtime_signature, pelmo_word_runtime_signature);
PELMO_EXPORT_WORD(std::int64_t, __curr_memory_usage, pelmo_word_curr_memory_usage);
PELMO_EXPORT_WORD(std::int64_t, __max_memory_usage, pelmo_word_max_memory_usage);
PELMO_EXPORT_WORD(std::int64_t, __total_memory_usage, pelmo_word_total_memory_usage);
#undef PELMO_EXPORT_WORD

// Initial-exec: a block's update is then a fixed offset from the thread pointer, with no call of
// __tls_get_addr, even in a dlopen'ed library (it uses the static TLS surplus).
__attribute__((tls_model("initial-exec"))) __thread std::int64_t __thread_local_fuel_used = 0;
__attribute__((tls_model("initial-exec"))) __thread std::uint64_t __thread_local_runtime_signature =
    0;
}

namespace {

// Set while this thread runs the exhaustion exit. Metered exit handlers (static destructors of the
// library) commit too; without this they would find the budget still spent and call exit a second
// time from inside exit, which is undefined behaviour.
thread_local bool exiting_on_exhaustion = false;

}  // namespace

extern "C" void __check_fuel(std::int64_t amount) noexcept {
  auto old_value =
      std::atomic_ref(pelmo_word_fuel_remaining).fetch_sub(amount, std::memory_order_relaxed);
  // Two's-complement wrap, as the atomic subtraction itself does.
  auto new_value = static_cast<std::int64_t>(static_cast<std::uint64_t>(old_value) -
                                             static_cast<std::uint64_t>(amount));
  // A positive amount that makes the value larger wrapped around below INT64_MIN: still spent.
  bool exhausted = new_value < 0 || (amount > 0 && new_value > old_value);
  if (!exhausted || exiting_on_exhaustion) return;
  exiting_on_exhaustion = true;
  std::printf("\nRuntime signature: %lu\n",
              static_cast<unsigned long>(
                  std::atomic_ref(pelmo_word_runtime_signature).load(std::memory_order_relaxed)));
  std::exit(87);
}

extern "C" void __commit_tls() noexcept {
  if (std::int64_t fuel = __thread_local_fuel_used; fuel >= 1) {
    __check_fuel(fuel);
    __thread_local_fuel_used = 0;
  }
  if (std::uint64_t signature = __thread_local_runtime_signature; signature != 0) {
    std::atomic_ref(pelmo_word_runtime_signature).fetch_xor(signature, std::memory_order_relaxed);
    __thread_local_runtime_signature = 0;
  }
}

namespace pelmo::metering {

std::uint64_t initial_runtime_signature() noexcept { return initial_signature(PELMO_FUEL_SEED); }

}  // namespace pelmo::metering
