// A kernel whose work is a loop of n rounds in every thread, for the device metering's tests.
#include "simdev/kernel.h"

__device__ unsigned step(unsigned x) { return x * 1664525u + 1013904223u; }

extern "C" __global__ void spin(unsigned n, unsigned* out) {
  unsigned thread = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned x = thread;
  for (unsigned i = 0; i < n; ++i) x = step(x) ^ i;
  out[thread] = x;
}
SIMDEV_EXPORT_KERNEL(spin);
