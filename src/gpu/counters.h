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
// The counters of abi/exports.inc that the GPU layer owns.
#define PELMO_EXPORTED_COUNTER(type, name, owner, initial) PELMO_GPU_DECLARE_##owner(type, name)
#define PELMO_GPU_DECLARE_gpu(type, name) \
  [[gnu::visibility("protected")]] alignas(8) extern type __##name;
#define PELMO_GPU_DECLARE_metering(type, name)
#include "abi/exports.inc"
#undef PELMO_GPU_DECLARE_gpu
#undef PELMO_GPU_DECLARE_metering
}

namespace pelmo::gpu {

/// The fuel the GPU layer charged on the host since the last launch that took it.
inline std::atomic_ref<std::uint64_t> fuel_used() noexcept {
  return std::atomic_ref<std::uint64_t>(__gravik_fuel_used);
}
/// The GPU layer's part of the run's signature.
inline std::atomic_ref<std::uint64_t> runtime_signature() noexcept {
  return std::atomic_ref<std::uint64_t>(__gravik_runtime_signature);
}
/// Device memory the GPU layer holds, in bytes.
inline std::atomic_ref<std::uint64_t> device_memory_used() noexcept {
  return std::atomic_ref<std::uint64_t>(__gravik_device_memory_used);
}
/// Host memory the GPU layer holds, in bytes.
inline std::atomic_ref<std::uint64_t> host_memory_used() noexcept {
  return std::atomic_ref<std::uint64_t>(__gravik_host_memory_used);
}

}  // namespace pelmo::gpu
