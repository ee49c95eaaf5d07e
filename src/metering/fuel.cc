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
#define PELMO_EXPORTED_COUNTER(type, name, owner, initial) \
  PELMO_STORAGE_##owner(type, name, initial)
#define PELMO_STORAGE_metering(type, name, initial) alignas(8) type pelmo_word_##name = initial;
#define PELMO_STORAGE_gpu(type, name, initial)
#include "abi/exports.inc"
#undef PELMO_STORAGE_metering
#undef PELMO_STORAGE_gpu

#define PELMO_EXPORTED_COUNTER(type, name, owner, initial) PELMO_EXPORT_##owner(type, name)
#define PELMO_EXPORT_metering(type, name) \
  extern type __##name __attribute__((alias("pelmo_word_" #name), visibility("default")));
#define PELMO_EXPORT_gpu(type, name)
#include "abi/exports.inc"
#undef PELMO_EXPORT_metering
#undef PELMO_EXPORT_gpu
}

// The two per-thread words, one record: the signature sits right after the fuel, so a flush of
// both is one pair load and one pair store on AArch64; then the load-time flag
// (pelmo_loading_depth, nonzero while the thread runs the library's load-time initialisers, see
// __pelmo_load_begin), which the commit at a return reads. The pass relies on this layout and
// addresses the signature and the flag as the fuel word plus 8 and plus 16. Written in assembler
// because only that fixes the layout while both words keep their own names. Metered code reaches
// them with the initial-exec model: a fixed offset from the thread pointer, no call of
// __tls_get_addr, even in a dlopen'ed library (it uses the static TLS surplus).
asm(R"(
  .section .tbss,"awT",@nobits
  .p2align 4
  .globl __thread_local_fuel_used
  .hidden __thread_local_fuel_used
  .type __thread_local_fuel_used, @tls_object
  .size __thread_local_fuel_used, 8
__thread_local_fuel_used:
  .zero 8
  .globl __thread_local_runtime_signature
  .hidden __thread_local_runtime_signature
  .type __thread_local_runtime_signature, @tls_object
  .size __thread_local_runtime_signature, 8
__thread_local_runtime_signature:
  .zero 8
  .globl pelmo_loading_depth
  .hidden pelmo_loading_depth
  .type pelmo_loading_depth, @tls_object
  .size pelmo_loading_depth, 4
pelmo_loading_depth:
  .zero 8
  .text
)");

namespace {

// Set while this thread runs the exhaustion exit. Metered exit handlers (static destructors of the
// library) commit too; without this they would find the budget still spent and call exit a second
// time from inside exit, which is undefined behaviour.
thread_local bool exiting_on_exhaustion = false;

}  // namespace

extern "C" void __pelmo_fuel_exhausted() noexcept;

extern "C" void __check_fuel(std::int64_t amount) noexcept {
  auto old_value =
      std::atomic_ref(pelmo_word_fuel_remaining).fetch_sub(amount, std::memory_order_relaxed);
  // Two's-complement wrap, as the atomic subtraction itself does.
  auto new_value = static_cast<std::int64_t>(static_cast<std::uint64_t>(old_value) -
                                             static_cast<std::uint64_t>(amount));
  // A positive amount that makes the value larger wrapped around below INT64_MIN: still spent.
  bool exhausted = new_value < 0 || (amount > 0 && new_value > old_value);
  if (exhausted) __pelmo_fuel_exhausted();
}

// The budget is spent: print the signature and end the process. The commit that metered code
// writes out at its returns calls this directly, with the thread's words as __commit_tls would
// hold them at this point.
extern "C" void __pelmo_fuel_exhausted() noexcept {
  if (exiting_on_exhaustion) return;
  exiting_on_exhaustion = true;
  std::printf("\nRuntime signature: %lu\n",
              static_cast<unsigned long>(
                  std::atomic_ref(pelmo_word_runtime_signature).load(std::memory_order_relaxed)));
  std::exit(87);
}

extern "C" void __pelmo_load_begin() noexcept { ++pelmo_loading_depth; }

extern "C" void __pelmo_load_end() noexcept {
  __thread_local_fuel_used = 0;
  __thread_local_runtime_signature = 0;
  --pelmo_loading_depth;
}

extern "C" void __commit_tls() noexcept {
  if (pelmo_loading_depth != 0) {  // load time: nothing reaches the exported words
    __thread_local_fuel_used = 0;
    __thread_local_runtime_signature = 0;
    return;
  }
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
