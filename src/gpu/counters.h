// The GPU layer's counters, exported to the host by name.
//
// Each is a plain 8-byte word with C linkage, zero at load, that the host may read and write
// between calls. Inside the library every update is a relaxed atomic read-modify-write through
// `std::atomic_ref` (use the accessors below); nothing orders them against other memory.
//
// Protected visibility: the words are exported, but this library's own references always bind to
// its own copy, even when the host process exports words of the same name (a host that links this
// layer statically has its own set).
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {
// Fuel charged by metered cuBLAS wrappers since it was last taken.
[[gnu::visibility("protected")]] alignas(8) extern std::uint64_t __gravik_fuel_used;
// XOR of the signature constants of every metered cuBLAS call.
[[gnu::visibility("protected")]] alignas(8) extern std::uint64_t __gravik_runtime_signature;
// Device bytes in use through contexts with memory tracking.
[[gnu::visibility("protected")]] alignas(8) extern std::uint64_t __gravik_device_memory_used;
// Host bytes accounted by the GPU layer.
[[gnu::visibility("protected")]] alignas(8) extern std::uint64_t __gravik_host_memory_used;
}

namespace pelmo::gpu {

inline std::atomic_ref<std::uint64_t> fuel_used() noexcept {
  return std::atomic_ref<std::uint64_t>(__gravik_fuel_used);
}
inline std::atomic_ref<std::uint64_t> runtime_signature() noexcept {
  return std::atomic_ref<std::uint64_t>(__gravik_runtime_signature);
}
inline std::atomic_ref<std::uint64_t> device_memory_used() noexcept {
  return std::atomic_ref<std::uint64_t>(__gravik_device_memory_used);
}
inline std::atomic_ref<std::uint64_t> host_memory_used() noexcept {
  return std::atomic_ref<std::uint64_t>(__gravik_host_memory_used);
}

}  // namespace pelmo::gpu
