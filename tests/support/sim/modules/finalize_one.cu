// finalize_kernel reports the device-side fuel as spent with flag 1.
#define FINALIZE_EXHAUSTED_FLAG 1ull
#include "test_kernels.cuh"
