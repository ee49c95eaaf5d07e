// RTSigFuel: the GPU layer's process-wide counters, as operations.
//
// The counters are the exported words of gpu/counters.h; every change is a single relaxed
// atomic read-modify-write (wrapping), since other threads of the process, and the host between
// calls, use the same words.
#pragma once

#include <atomic>
#include <cstdint>

#include "gpu/counters.h"

namespace pelmo::gpu::driver::safe {

/// The GPU layer's exported counters (gpu/counters.h): the fuel it charged on the host, and the
/// device and host memory it holds. Relaxed atomic operations, safe from any thread.
struct RTSigFuel {
  // Returns the fuel charged since the previous take and leaves 0 behind (one exchange).
  static std::uint64_t take_fuel_used() noexcept {
    return gpu::fuel_used().exchange(0, std::memory_order_relaxed);
  }
  /// Adds `bytes` to the device-memory counter.
  static void add_device_memory_used(std::uint64_t bytes) noexcept {
    gpu::device_memory_used().fetch_add(bytes, std::memory_order_relaxed);
  }
  /// Subtracts `bytes` from the device-memory counter.
  static void remove_device_memory_used(std::uint64_t bytes) noexcept {
    gpu::device_memory_used().fetch_sub(bytes, std::memory_order_relaxed);
  }
  /// Adds `bytes` to the host-memory counter.
  static void add_host_memory_used(std::uint64_t bytes) noexcept {
    gpu::host_memory_used().fetch_add(bytes, std::memory_order_relaxed);
  }
  /// Subtracts `bytes` from the host-memory counter.
  static void remove_host_memory_used(std::uint64_t bytes) noexcept {
    gpu::host_memory_used().fetch_sub(bytes, std::memory_order_relaxed);
  }
};

}  // namespace pelmo::gpu::driver::safe
