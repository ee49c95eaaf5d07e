// The metering runtime: the exported counters, the commit of a thread's pending metering, and the
// accounted allocation front that metered code allocates through.
//
// Metered code never calls most of this by hand: the pass (tools/fuel_pass) inserts the block
// updates of the two per-thread words, the calls of `__commit_tls` and the redirection of the
// allocation interface. The functions below are for the few places that account by hand (a
// release of memory whose size only the caller knows, such as the host's hyperparameter text).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// Exported process-wide words, written by the host between calls and read after them: the
// counters of abi/exports.inc that metering owns. They are changed only by relaxed atomic
// read-modify-writes.
#define PELMO_EXPORTED_COUNTER(type, name, owner, initial) \
  PELMO_METERING_DECLARE_##owner(type, name)
/// Declares a counter that metering owns.
#define PELMO_METERING_DECLARE_metering(type, name) extern type __##name;
/// Declares nothing: the GPU layer's counters are declared in gpu/counters.h.
#define PELMO_METERING_DECLARE_gpu(type, name)
#include "abi/exports.inc"
#undef PELMO_METERING_DECLARE_metering
#undef PELMO_METERING_DECLARE_gpu

// Folds the calling thread's pending fuel and signature into the exported words, fuel first. Ends
// the process (status 87, after printing the signature) when the budget drops below zero.
void __commit_tls() noexcept;

// Subtracts `amount` from the budget; ends the process when the result is below zero.
void __check_fuel(std::int64_t amount) noexcept;

// Bracket the library's load-time (dynamic) initialisers; the pass calls them from the functions
// listed in llvm.global_ctors. The outermost begin keeps the exported words aside and lifts the
// budget out of reach; the matching end puts every exported word back and discards what is still
// pending on the thread, so the counters hold their initial values once the library is loaded.
void __pelmo_load_begin() noexcept;
void __pelmo_load_end() noexcept;  ///< See __pelmo_load_begin.

// Count memory that the runtime obtains or gives back for metered code outside the accounted
// front (the C++ library's exception objects): the counters move as for an allocation and a
// release, and nothing reaches the host. The runtime's own: metered code cannot name them (the
// pass refuses every `__pelmo` name in it).
void __pelmo_count_obtained(std::size_t size) noexcept;
void __pelmo_count_given_back(std::size_t size) noexcept;  ///< See __pelmo_count_obtained.
}

namespace pelmo::metering {

// The value `__runtime_signature` holds when the library is loaded.
std::uint64_t initial_runtime_signature() noexcept;

// Accounted allocation: update the three memory counters, then call the host primitive. Zero-byte
// requests touch no counter and never reach the host; they return a non-null address that the
// release functions recognise. A failed request stays counted and ends in the host's failure
// handler. A size above PTRDIFF_MAX cannot be counted and throws std::bad_alloc before any
// counter changes. `align` is a power of two.
[[nodiscard]] void* allocate(std::size_t size, std::size_t align);
/// Gives back a block of allocate or resize, with the size and alignment it has now; the
/// counters go down by `size`.
void release(void* address, std::size_t size, std::size_t align) noexcept;
/// Moves a block to `new_size` bytes (the host's resize), counting the difference; a zero-byte
/// block is reallocated, a new size of 0 releases. A failure ends in the host's failure handler.
[[nodiscard]] void* resize(void* address, std::size_t old_size, std::size_t align,
                           std::size_t new_size);

}  // namespace pelmo::metering
