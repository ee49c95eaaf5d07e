// Kernels of the simulated driver's own tests: one of each parameter kind (u32, f32, u64, device
// address), multi-dimensional indexing, atomics and a module global.
#include "simdev/kernel.h"

// A test hands fill_index a misaligned address on purpose (the checked module reports it): the
// host module of a sanitizer build must not stop at the store first.
#if defined(__CUDACC__)
#define TEST_KERNEL_MAY_MISALIGN
#else
#define TEST_KERNEL_MAY_MISALIGN __attribute__((no_sanitize("alignment")))
#endif

// out[i] = i + base for i < n; threads past n write nothing.
extern "C" __global__ TEST_KERNEL_MAY_MISALIGN void fill_index(unsigned* out, unsigned base, unsigned n) {
  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = i + base;
}
SIMDEV_EXPORT_KERNEL(fill_index);

// y[i] = a * x[i] + y[i].
extern "C" __global__ void axpy(float a, const float* x, float* y, unsigned n) {
  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}
SIMDEV_EXPORT_KERNEL(axpy);

// out[i] = value + i, 64-bit, i along x; in a grid of more dimensions only the threads of the
// first y/z row write, so that no two threads write one element.
extern "C" __global__ void add_u64(unsigned long long* out, unsigned long long value, unsigned n) {
  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  bool first_row = blockIdx.y == 0 && blockIdx.z == 0 && threadIdx.y == 0 && threadIdx.z == 0;
  if (i < n && first_row) out[i] = value + i;
}
SIMDEV_EXPORT_KERNEL(add_u64);

// Every thread of a 3-D grid of 3-D blocks writes where it is, at its linear global index.
extern "C" __global__ void where_am_i(uint4* out) {
  unsigned block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  unsigned thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  unsigned threads = blockDim.x * blockDim.y * blockDim.z;
  out[block * threads + thread] = make_uint4(block, thread, threads, gridDim.x * gridDim.y * gridDim.z);
}
SIMDEV_EXPORT_KERNEL(where_am_i);

// Counts the threads that ran, and the largest index seen.
extern "C" __global__ void count_threads(unsigned long long* count, unsigned* largest) {
  atomicAdd(count, 1ull);
  atomicMax(largest, blockIdx.x * blockDim.x + threadIdx.x);
}
SIMDEV_EXPORT_KERNEL(count_threads);

__device__ unsigned long long launches;
SIMDEV_EXPORT_GLOBAL(launches);

// Adds one to the module global per launch (run it with one thread).
extern "C" __global__ void bump_launches() { atomicAdd(&launches, 1ull); }
SIMDEV_EXPORT_KERNEL(bump_launches);

// out[index] = 1 (run it with one thread).
extern "C" __global__ void store_at(unsigned* out, unsigned index) { out[index] = 1; }
SIMDEV_EXPORT_KERNEL(store_at);

// Accesses that load and store tracing alone does not see (run them with one thread): an
// atomic, copies of a 64-byte and of a 256-byte aggregate, and a memcpy and a memset of n bytes.
extern "C" __global__ void atomic_add_at(unsigned* out, unsigned index) { atomicAdd(&out[index], 1u); }
SIMDEV_EXPORT_KERNEL(atomic_add_at);

struct Bytes64 {
  unsigned char b[64];
};
struct Bytes256 {
  unsigned char b[256];
};
extern "C" __global__ void copy_64(Bytes64* out, const Bytes64* in) { *out = *in; }
SIMDEV_EXPORT_KERNEL(copy_64);
extern "C" __global__ void copy_256(Bytes256* out, const Bytes256* in) { *out = *in; }
SIMDEV_EXPORT_KERNEL(copy_256);

extern "C" __global__ void copy_bytes(unsigned char* out, const unsigned char* in, unsigned n) {
  memcpy(out, in, n);
}
SIMDEV_EXPORT_KERNEL(copy_bytes);
extern "C" __global__ void set_bytes(unsigned char* out, unsigned n) { memset(out, 7, n); }
SIMDEV_EXPORT_KERNEL(set_bytes);
