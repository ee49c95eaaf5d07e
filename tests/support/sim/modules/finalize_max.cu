// finalize_kernel reports the device-side fuel as spent with the largest flag value.
#define FINALIZE_EXHAUSTED_FLAG 0xFFFFFFFFFFFFFFFFull
#include "test_kernels.cuh"
