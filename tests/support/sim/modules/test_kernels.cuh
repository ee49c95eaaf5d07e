// Kernels of the object-model test modules. Every module has the plain kernels; a module built
// with FINALIZE_EXHAUSTED_FLAG defined also has a `finalize_kernel` that leaves that value in its
// third buffer and remembers the pending fuel it was handed (read back by `read_received_fuel`).
#include "simdev/kernel.h"

extern "C" __global__ void fill_u32(unsigned* out, unsigned value, unsigned n) {
  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = value;
}
SIMDEV_EXPORT_KERNEL(fill_u32);

extern "C" __global__ void add_u32(const unsigned* in, unsigned* out, unsigned addend, unsigned n) {
  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = in[i] + addend;
}
SIMDEV_EXPORT_KERNEL(add_u32);

#ifdef FINALIZE_EXHAUSTED_FLAG
__device__ unsigned long long received_fuel;
SIMDEV_EXPORT_GLOBAL(received_fuel);
__device__ unsigned long long finalize_runs;
SIMDEV_EXPORT_GLOBAL(finalize_runs);

extern "C" __global__ void finalize_kernel(unsigned long long* pending_fuel,
                                           unsigned long long* word,
                                           unsigned long long* exhausted) {
  received_fuel = *pending_fuel;
  finalize_runs += 1;
  *word = finalize_runs;
  *exhausted = FINALIZE_EXHAUSTED_FLAG;
}
SIMDEV_EXPORT_KERNEL(finalize_kernel);

extern "C" __global__ void read_received_fuel(unsigned long long* out) {
  out[0] = received_fuel;
  out[1] = finalize_runs;
}
SIMDEV_EXPORT_KERNEL(read_received_fuel);
#endif
