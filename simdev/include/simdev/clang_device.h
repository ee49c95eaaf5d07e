// The device API that kernel sources use, for clang's own CUDA device compilation without the CUDA
// toolkit's headers (clang -x cuda --cuda-device-only -nocudainc -nocudalib, which
// pelmo_add_kernel_module runs to build a metered module's PTX). Included by simdev/kernel.h when
// PELMO_KERNEL_CLANG_DEVICE is defined; every function maps to one of clang's NVVM or generic built-ins.
//
// It covers what the simulated platform also runs (no shared memory, no block barriers): the
// qualifiers, the built-in variables, rounded float arithmetic, integer bit functions, the
// atomics on 32- and 64-bit words, and the warp functions that the device metering's commit uses.
#pragma once

#if !defined(__CUDA__) || !defined(__clang__)
#error "simdev/clang_device.h is for clang's CUDA device compilation"
#endif

#define __global__ __attribute__((global))
#define __device__ __attribute__((device))
#define __host__ __attribute__((host))
#define __constant__ __attribute__((constant))
#define __managed__ __attribute__((managed))
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...) __attribute__((launch_bounds(__VA_ARGS__)))
#define __grid_constant__ __attribute__((grid_constant))

struct uint3 {
  unsigned int x, y, z;
};
struct dim3 {
  unsigned int x, y, z;
  __host__ __device__ constexpr dim3(unsigned int vx = 1, unsigned int vy = 1,
                                     unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
};
#include <__clang_cuda_builtin_vars.h>
#define PELMO_CLANG_DEVICE_CONVERSIONS(type)                                      \
  __device__ inline type::operator dim3() const { return dim3(x, y, z); }        \
  __device__ inline type::operator uint3() const { return uint3{x, y, z}; }
PELMO_CLANG_DEVICE_CONVERSIONS(__cuda_builtin_threadIdx_t)
PELMO_CLANG_DEVICE_CONVERSIONS(__cuda_builtin_blockIdx_t)
PELMO_CLANG_DEVICE_CONVERSIONS(__cuda_builtin_blockDim_t)
PELMO_CLANG_DEVICE_CONVERSIONS(__cuda_builtin_gridDim_t)
#undef PELMO_CLANG_DEVICE_CONVERSIONS

// ---- float arithmetic, rounded to nearest ----
__device__ inline float __fadd_rn(float a, float b) { return __nvvm_add_rn_f(a, b); }
__device__ inline float __fsub_rn(float a, float b) { return __nvvm_add_rn_f(a, -b); }
__device__ inline float __fmul_rn(float a, float b) { return __nvvm_mul_rn_f(a, b); }
__device__ inline float __fdiv_rn(float a, float b) { return __nvvm_div_rn_f(a, b); }
__device__ inline float __fmaf_rn(float a, float b, float c) { return __nvvm_fma_rn_f(a, b, c); }
__device__ inline float __fsqrt_rn(float a) { return __nvvm_sqrt_rn_f(a); }
__device__ inline float sqrtf(float a) { return __nvvm_sqrt_rn_f(a); }
__device__ inline float fminf(float a, float b) { return __nvvm_fmin_f(a, b); }
__device__ inline float fmaxf(float a, float b) { return __nvvm_fmax_f(a, b); }
__device__ inline float fabsf(float a) { return __nvvm_fabs_f(a); }

// ---- integer bit functions ----
__device__ inline int __popc(unsigned int x) { return __builtin_popcount(x); }
__device__ inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
__device__ inline int __clz(int x) {
  return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x));
}
__device__ inline int __ffs(int x) { return __builtin_ffs(x); }
__device__ inline unsigned int __brev(unsigned int x) { return __builtin_bitreverse32(x); }

// ---- atomics (relaxed, device scope) ----
__device__ inline int atomicAdd(int* p, int v) { return __nvvm_atom_add_gen_i(p, v); }
__device__ inline unsigned int atomicAdd(unsigned int* p, unsigned int v) {
  return static_cast<unsigned int>(
      __nvvm_atom_add_gen_i(reinterpret_cast<int*>(p), static_cast<int>(v)));
}
__device__ inline unsigned long long atomicAdd(unsigned long long* p, unsigned long long v) {
  return static_cast<unsigned long long>(
      __nvvm_atom_add_gen_ll(reinterpret_cast<long long*>(p), static_cast<long long>(v)));
}
__device__ inline float atomicAdd(float* p, float v) { return __nvvm_atom_add_gen_f(p, v); }
__device__ inline int atomicMin(int* p, int v) { return __nvvm_atom_min_gen_i(p, v); }
__device__ inline int atomicMax(int* p, int v) { return __nvvm_atom_max_gen_i(p, v); }
__device__ inline unsigned int atomicMin(unsigned int* p, unsigned int v) {
  return __nvvm_atom_min_gen_ui(p, v);
}
__device__ inline unsigned int atomicMax(unsigned int* p, unsigned int v) {
  return __nvvm_atom_max_gen_ui(p, v);
}
__device__ inline int atomicExch(int* p, int v) { return __nvvm_atom_xchg_gen_i(p, v); }
__device__ inline int atomicCAS(int* p, int compare, int v) {
  return __nvvm_atom_cas_gen_i(p, compare, v);
}
__device__ inline unsigned long long atomicCAS(unsigned long long* p, unsigned long long compare,
                                               unsigned long long v) {
  return static_cast<unsigned long long>(
      __nvvm_atom_cas_gen_ll(reinterpret_cast<long long*>(p), static_cast<long long>(compare),
                             static_cast<long long>(v)));
}
__device__ inline void __threadfence() { __nvvm_membar_gl(); }

// ---- warp functions ----
__device__ inline unsigned int __activemask() { return __nvvm_activemask(); }
__device__ inline unsigned int __shfl_sync(unsigned int mask, unsigned int value, int lane) {
  return static_cast<unsigned int>(
      __nvvm_shfl_sync_idx_i32(mask, static_cast<int>(value), lane, 0x1f));
}
__device__ inline unsigned long long __shfl_sync(unsigned int mask, unsigned long long value,
                                                 int lane) {
  const unsigned int low = __shfl_sync(mask, static_cast<unsigned int>(value), lane);
  const unsigned int high = __shfl_sync(mask, static_cast<unsigned int>(value >> 32), lane);
  return (static_cast<unsigned long long>(high) << 32) | low;
}
