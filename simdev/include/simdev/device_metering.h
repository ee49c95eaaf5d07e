// The device side of fuel metering, one copy per kernel module: the module's device counters,
// the commit that every metered thread makes at kernel exit, and finalize_kernel.
//
// pelmo_add_kernel_module (cmake/PelmoKernels.cmake) puts this header first in every metered
// module, builds the module's sources with the metering pass (tools/fuel_pass/device.cc), and
// gives the module's own code to the pass: the functions of the module's sources, not those of
// this header or of simdev/kernel.h, are metered.
//
// Counting rule, the same on the simulator's host module and in the GPU build, since both are the
// same pass at the start of the same optimisation pipeline over the same source: every basic
// block of the module's own code costs its number of IR instructions there (phis, debug and
// lifetime markers aside) and carries a constant derived from the function's name and the block's
// position. A thread adds the cost of each block it runs to its pending fuel and mixes the
// constant into its pending signature (exclusive or), both in registers, and commits once when
// its kernel returns: fuel is added to finalize_fuel_used, the mixed signature to
// finalize_signature, each with one atomic per warp (the lanes' values are summed by shuffles
// first). A device function that is not inlined into its kernel commits at its own returns.
//
// Module globals (64 bits each):
//   finalize_fuel_used    device code's fuel plus the host fuel handed to finalize_kernel (from 0)
//   finalize_fuel_budget  2^64 - 1 until the host writes a budget: no count exceeds it
//   finalize_signature    from a fixed non-zero constant
//   finalize_host_fuel    the host fuel handed to finalize_kernel (from 0)
//
// finalize_kernel (one thread, after every kernel on a fuel-check stream) adds the pending host
// fuel to both counters (saturating at 2^64 - 1), folds it into the signature, writes the new
// signature into its second buffer and sets its third to 1 when the fuel used exceeds the budget
// (0 otherwise). Once exceeded, every later launch reports exhaustion too.
#pragma once

#include "simdev/kernel.h"

// The host's 64-bit word (std::uint64_t), which the parameters of finalize_kernel are.
#if defined(__CUDACC_RTC__)
typedef unsigned long pelmo_device_word;
#else
#include <stdint.h>
typedef uint64_t pelmo_device_word;
#endif

// The pass recognises a device module by this function's definition, and inserts calls to it.
extern "C" __device__ __attribute__((noinline)) void __pelmo_device_commit(unsigned long long fuel,
                                                                        unsigned long long signature);

__device__ unsigned long long finalize_fuel_used = 0;
__device__ unsigned long long finalize_fuel_budget = ~0ull;
__device__ unsigned long long finalize_signature = 0x5EED5EED0F0E1A11ull;
__device__ unsigned long long finalize_host_fuel = 0;
SIMDEV_EXPORT_GLOBAL(finalize_fuel_used);
SIMDEV_EXPORT_GLOBAL(finalize_fuel_budget);
SIMDEV_EXPORT_GLOBAL(finalize_signature);
SIMDEV_EXPORT_GLOBAL(finalize_host_fuel);

namespace pelmo_device_metering {
__device__ inline unsigned long long mix(unsigned long long z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
__device__ inline unsigned long long saturating_add(unsigned long long a, unsigned long long b) {
  unsigned long long sum = a + b;
  return sum < a ? ~0ull : sum;
}
#if defined(PELMO_SIMDEV_HOST_MODULE)
// A simulator thread's pending words (see __pelmo_device_commit), which the functions that touch
// them leave untraced in a checked module: they are the module's own, not device memory.
#define PELMO_DEVICE_COMMIT_UNTRACED __attribute__((no_sanitize("coverage")))
inline thread_local unsigned long long pending_fuel = 0;
inline thread_local unsigned long long pending_signature = 0;
PELMO_DEVICE_COMMIT_UNTRACED inline void publish_pending() {
  if ((pending_fuel | pending_signature) == 0) return;
  atomicAdd(&finalize_fuel_used, pending_fuel);
  atomicAdd(&finalize_signature, pending_signature);
  pending_fuel = 0;
  pending_signature = 0;
}
inline const bool publishes_after_blocks = (pelmo_simdev::after_blocks = &publish_pending, true);
#else
#define PELMO_DEVICE_COMMIT_UNTRACED
#endif
}  // namespace pelmo_device_metering

extern "C" __device__ __attribute__((noinline)) PELMO_DEVICE_COMMIT_UNTRACED void
__pelmo_device_commit(unsigned long long fuel, unsigned long long signature) {
  if ((fuel | signature) == 0) return;  // nothing ran since the last commit
  // Mixed, so that threads that ran the same blocks do not cancel out.
  unsigned long long mixed = pelmo_device_metering::mix(signature + 0x9E3779B97F4A7C15ull);
#if defined(__CUDA_ARCH__)
  const unsigned mask = __activemask();
  const unsigned lane =
      (threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z)) & 31u;
  unsigned long long warp_fuel = 0, warp_signature = 0;
  for (unsigned rest = mask; rest != 0; rest &= rest - 1) {
    const int source = __ffs(static_cast<int>(rest)) - 1;
    warp_fuel += __shfl_sync(mask, fuel, source);
    warp_signature += __shfl_sync(mask, mixed, source);
  }
  if (lane == static_cast<unsigned>(__ffs(static_cast<int>(mask)) - 1)) {
    atomicAdd(&finalize_fuel_used, warp_fuel);
    atomicAdd(&finalize_signature, warp_signature);
  }
#elif defined(PELMO_SIMDEV_HOST_MODULE)
  // The simulator runs a block's threads one after the other: a warp has nothing to gather. The
  // threads that one OS thread runs in a launch sum their commits in that thread's words, which
  // the launcher adds to the counters when its blocks are done (publish_pending above): one pair
  // of atomics per launcher instead of one per thread, which all cores would contend for. Both
  // counters are sums modulo 2^64, so they end the launch as the per-thread atomics left them.
  pelmo_device_metering::pending_fuel += fuel;
  pelmo_device_metering::pending_signature += mixed;
#else
  atomicAdd(&finalize_fuel_used, fuel);
  atomicAdd(&finalize_signature, mixed);
#endif
}

extern "C" __global__ void finalize_kernel(pelmo_device_word* pending_fuel,
                                           pelmo_device_word* signature_word,
                                           pelmo_device_word* exhausted) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  const unsigned long long pending = *pending_fuel;
  finalize_host_fuel = pelmo_device_metering::saturating_add(finalize_host_fuel, pending);
  const unsigned long long used = pelmo_device_metering::saturating_add(finalize_fuel_used, pending);
  finalize_fuel_used = used;
  const unsigned long long signature = pelmo_device_metering::mix(
      finalize_signature ^ pelmo_device_metering::mix(pending + 0x9E3779B97F4A7C15ull));
  finalize_signature = signature;
  *signature_word = static_cast<pelmo_device_word>(signature);
  *exhausted = used > finalize_fuel_budget ? 1 : 0;
}
SIMDEV_EXPORT_KERNEL(finalize_kernel);
