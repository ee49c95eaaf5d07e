// finalize_kernel reports the device-side fuel as not spent.
#define FINALIZE_EXHAUSTED_FLAG 0ull
#include "test_kernels.cuh"
