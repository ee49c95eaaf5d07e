// A kernel the simulated platform cannot run: its build must fail with a clear message.
// REFUSE selects what it uses: 1 = __syncthreads, 2 = __shared__ memory, 3 = a warp shuffle.
#include "simdev/kernel.h"

extern "C" __global__ void needs_its_block(float* data) {
#if REFUSE == 1
  data[threadIdx.x] += 1.0f;
  __syncthreads();
#elif REFUSE == 2
  __shared__ float tile[32];
  tile[threadIdx.x] = data[threadIdx.x];
  data[threadIdx.x] = tile[31 - threadIdx.x];
#elif REFUSE == 3
  data[threadIdx.x] = __shfl_down_sync(0xffffffffu, data[threadIdx.x], 1);
#endif
}
SIMDEV_EXPORT_KERNEL(needs_its_block);
