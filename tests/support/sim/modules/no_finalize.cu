// A module without finalize_kernel: launches on a fuel-check stream run unmetered.
#include "test_kernels.cuh"
