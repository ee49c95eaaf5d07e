// Lets one CUDA C++ source build both as PTX (nvcc) and as a host module of the simulated
// platform.
//
// A kernel source includes this header and exports what the host looks up by name:
//
//   #include "simdev/kernel.h"
//
//   extern "C" __global__ void scale(float* data, float factor, unsigned n) {
//     unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
//     if (i < n) data[i] *= factor;
//   }
//   SIMDEV_EXPORT_KERNEL(scale);
//
//   __device__ unsigned long long launches;
//   SIMDEV_EXPORT_GLOBAL(launches);
//
// Under nvcc (__CUDACC__) this header defines nothing but the two export macros, which expand to
// nothing that reaches the PTX. Otherwise the source is compiled as C++ into a shared object (see
// pelmo_add_kernel_module in cmake/PelmoKernels.cmake): the CUDA keywords, built-in variables,
// atomics and math functions below map to host code, and each SIMDEV_EXPORT_KERNEL registers a
// launcher that unpacks `void** kernelParams` by the kernel's parameter types, so the simulated
// driver knows how many parameters a kernel takes and which of them are device addresses.
//
// The simulated platform runs the threads of a block one after the other (and blocks in
// parallel), so it cannot run kernels that need the threads of a block to meet: __syncthreads,
// __shared__ memory and the warp-level primitives are refused when the module is built.
// PELMO_SIMDEV_HOST_MODULE is 1 in the host build, for the rare source that must tell.
// __noinline__ is not mapped: the C++ standard library spells GCC's attribute with that name, so
// a macro would break every standard header included after this one.
#pragma once

#if defined(PELMO_KERNEL_CLANG_DEVICE)  // clang's device compilation, without CUDA's headers

#include "simdev/clang_device.h"
#define SIMDEV_EXPORT_KERNEL(name) static_assert(true, "")
#define SIMDEV_EXPORT_GLOBAL(name) static_assert(true, "")

#elif defined(__CUDACC__)

#define SIMDEV_EXPORT_KERNEL(name) static_assert(true, "")
#define SIMDEV_EXPORT_GLOBAL(name) static_assert(true, "")

#else  // host module for the simulated platform

#define PELMO_SIMDEV_HOST_MODULE 1

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstring>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "simdev/module_abi.h"

// Kernels carry a mark that the device metering pass finds (tools/fuel_pass/device.cc).
#define __global__ __attribute__((annotate("pelmo.kernel")))
#define __device__
#define __host__
#define __constant__
#define __managed__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
#define __grid_constant__

#define PELMO_SIMDEV_REFUSAL(what)                                                           \
  static_assert(false, what " cannot run on the simulated platform, which runs the threads of " \
                            "a block one after the other")
// As a declaration (for __shared__) and as an expression (for the functions).
#define __shared__ PELMO_SIMDEV_REFUSAL("__shared__ memory");
#define PELMO_SIMDEV_REFUSED(what) ([]() -> int { PELMO_SIMDEV_REFUSAL(what); return 0; }())
#define __syncthreads() PELMO_SIMDEV_REFUSED("__syncthreads()")
#define __syncthreads_count(...) PELMO_SIMDEV_REFUSED("__syncthreads_count()")
#define __syncthreads_and(...) PELMO_SIMDEV_REFUSED("__syncthreads_and()")
#define __syncthreads_or(...) PELMO_SIMDEV_REFUSED("__syncthreads_or()")
#define __syncwarp(...) PELMO_SIMDEV_REFUSED("__syncwarp()")
#define __shfl_sync(...) PELMO_SIMDEV_REFUSED("__shfl_sync()")
#define __shfl_up_sync(...) PELMO_SIMDEV_REFUSED("__shfl_up_sync()")
#define __shfl_down_sync(...) PELMO_SIMDEV_REFUSED("__shfl_down_sync()")
#define __shfl_xor_sync(...) PELMO_SIMDEV_REFUSED("__shfl_xor_sync()")
#define __ballot_sync(...) PELMO_SIMDEV_REFUSED("__ballot_sync()")
#define __any_sync(...) PELMO_SIMDEV_REFUSED("__any_sync()")
#define __all_sync(...) PELMO_SIMDEV_REFUSED("__all_sync()")
#define __activemask() PELMO_SIMDEV_REFUSED("__activemask()")

// ---- built-in types and variables ----
struct uint3 {
  unsigned int x, y, z;
};
struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
};

#define PELMO_SIMDEV_VECTOR2(type, base) \
  struct type {                          \
    base x, y;                           \
  };                                     \
  inline type make_##type(base x, base y) { return type{x, y}; }
#define PELMO_SIMDEV_VECTOR3(type, base) \
  struct type {                          \
    base x, y, z;                        \
  };                                     \
  inline type make_##type(base x, base y, base z) { return type{x, y, z}; }
#define PELMO_SIMDEV_VECTOR4(type, base)                                   \
  struct alignas(4 * sizeof(base)) type {                                  \
    base x, y, z, w;                                                       \
  };                                                                       \
  inline type make_##type(base x, base y, base z, base w) { return type{x, y, z, w}; }
PELMO_SIMDEV_VECTOR2(float2, float)
PELMO_SIMDEV_VECTOR3(float3, float)
PELMO_SIMDEV_VECTOR4(float4, float)
PELMO_SIMDEV_VECTOR2(double2, double)
PELMO_SIMDEV_VECTOR2(int2, int)
PELMO_SIMDEV_VECTOR3(int3, int)
PELMO_SIMDEV_VECTOR4(int4, int)
PELMO_SIMDEV_VECTOR2(uint2, unsigned int)
PELMO_SIMDEV_VECTOR4(uint4, unsigned int)
#undef PELMO_SIMDEV_VECTOR2
#undef PELMO_SIMDEV_VECTOR3
#undef PELMO_SIMDEV_VECTOR4
inline uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) { return uint3{x, y, z}; }

// Set by the launcher before each thread of a launch runs; per OS thread, since blocks of one
// grid and grids of several streams run at the same time.
//
// With PELMO_SIMDEV_BUILTIN_PROPERTIES (and clang's -fdeclspec; pelmo_add_kernel_module sets
// both), the variables are read the way clang's CUDA front end reads them on the device: each
// component through a call of a static getter (threadIdx.x is threadIdx.__fetch_builtin_x()). A
// kernel's code then has the same shape in both builds, which the device metering relies on to
// count the same costs.
#if defined(PELMO_SIMDEV_BUILTIN_PROPERTIES)
namespace pelmo_simdev {
inline thread_local uint3 thread_index;
inline thread_local uint3 block_index;
inline thread_local dim3 block_dim;
inline thread_local dim3 grid_dim;
}  // namespace pelmo_simdev
#define PELMO_SIMDEV_BUILTIN(name, type, storage)                                    \
  struct pelmo_simdev_builtin_##name {                                               \
    static unsigned int __fetch_builtin_x() { return storage.x; }                    \
    static unsigned int __fetch_builtin_y() { return storage.y; }                    \
    static unsigned int __fetch_builtin_z() { return storage.z; }                    \
    __declspec(property(get = __fetch_builtin_x)) unsigned int x;                    \
    __declspec(property(get = __fetch_builtin_y)) unsigned int y;                    \
    __declspec(property(get = __fetch_builtin_z)) unsigned int z;                    \
    operator type() const { return storage; }                                        \
  };                                                                                 \
  inline constexpr pelmo_simdev_builtin_##name name {}
PELMO_SIMDEV_BUILTIN(threadIdx, uint3, ::pelmo_simdev::thread_index);
PELMO_SIMDEV_BUILTIN(blockIdx, uint3, ::pelmo_simdev::block_index);
PELMO_SIMDEV_BUILTIN(blockDim, dim3, ::pelmo_simdev::block_dim);
PELMO_SIMDEV_BUILTIN(gridDim, dim3, ::pelmo_simdev::grid_dim);
#undef PELMO_SIMDEV_BUILTIN
#define PELMO_SIMDEV_THREAD_INDEX ::pelmo_simdev::thread_index
#define PELMO_SIMDEV_BLOCK_INDEX ::pelmo_simdev::block_index
#define PELMO_SIMDEV_BLOCK_DIM ::pelmo_simdev::block_dim
#define PELMO_SIMDEV_GRID_DIM ::pelmo_simdev::grid_dim
#else
inline thread_local uint3 threadIdx;
inline thread_local uint3 blockIdx;
inline thread_local dim3 blockDim;
inline thread_local dim3 gridDim;
#define PELMO_SIMDEV_THREAD_INDEX threadIdx
#define PELMO_SIMDEV_BLOCK_INDEX blockIdx
#define PELMO_SIMDEV_BLOCK_DIM blockDim
#define PELMO_SIMDEV_GRID_DIM gridDim
#endif
inline constexpr int warpSize = 32;

// ---- access checking ----
// A module built for checking (pelmo_add_kernel_module's <target>_checked, PELMO_SIMDEV_CHECKED)
// has every load and store of its code instrumented (clang's -fsanitize-coverage=trace-loads,
// trace-stores, for accesses of 1 to 16 bytes; the metering pass's -fuel-kernel-access-checks
// for the rest: memcpy, memmove and memset, aggregate copies, atomics and accesses of other
// sizes, each one range); the callbacks below hand each access to the simulated driver's
// checker, which the driver installs in `pelmo_simdev_access_check` when it loads the module.
// Bit 0 of `flags` is a write; bit 1 says the bytes may lie at any alignment (copies and fills),
// bit 2 that they must be aligned to their size (atomics).
// The built-in variables above are the module's own and need no check.
#if defined(PELMO_SIMDEV_CHECKED)
extern "C" {
__attribute__((visibility("default"))) void (*pelmo_simdev_access_check)(const void* address,
                                                                          unsigned bytes,
                                                                          int flags) = nullptr;
}
namespace pelmo_simdev {
inline bool is_builtin_variable(const void* address) {
  const char* a = static_cast<const char*>(address);
  const auto inside = [a](const auto& v) {
    const char* begin = reinterpret_cast<const char*>(&v);
    return a >= begin && a < begin + sizeof v;
  };
  return inside(PELMO_SIMDEV_THREAD_INDEX) || inside(PELMO_SIMDEV_BLOCK_INDEX) ||
         inside(PELMO_SIMDEV_BLOCK_DIM) || inside(PELMO_SIMDEV_GRID_DIM);
}
inline void check_access(const void* address, unsigned bytes, int flags) {
  if (pelmo_simdev_access_check != nullptr && !is_builtin_variable(address)) {
    pelmo_simdev_access_check(address, bytes, flags);
  }
}
}  // namespace pelmo_simdev
extern "C" void pelmo_simdev_check_range(const void* address, unsigned long long bytes, int flags) {
  if (bytes == 0) return;
  const unsigned most = ~0u;  // past every allocation the checker could hold it within
  pelmo_simdev::check_access(address, bytes > most ? most : static_cast<unsigned>(bytes), flags);
}
#define PELMO_SIMDEV_ACCESS_CALLBACKS(n)                                                      \
  extern "C" void __sanitizer_cov_load##n(void* address) {                                   \
    pelmo_simdev::check_access(address, n, 0);                                               \
  }                                                                                          \
  extern "C" void __sanitizer_cov_store##n(void* address) {                                  \
    pelmo_simdev::check_access(address, n, 1);                                               \
  }
PELMO_SIMDEV_ACCESS_CALLBACKS(1)
PELMO_SIMDEV_ACCESS_CALLBACKS(2)
PELMO_SIMDEV_ACCESS_CALLBACKS(4)
PELMO_SIMDEV_ACCESS_CALLBACKS(8)
PELMO_SIMDEV_ACCESS_CALLBACKS(16)
#undef PELMO_SIMDEV_ACCESS_CALLBACKS
// The instrumentation needs a coverage mode; its counters are not used.
extern "C" void __sanitizer_cov_8bit_counters_init(char*, char*) {}
#endif

// ---- atomics (relaxed, as on the device) ----
// A misaligned atomic is the device's fault to report: a checked module's checker answers
// CUDA_ERROR_MISALIGNED_ADDRESS, as a GPU does, and the operation then goes to a word of the
// module's own (some CPUs fault on a misaligned atomic themselves, as AArch64 does); a sanitizer
// build of the host module leaves it to the checker rather than stopping the kernel first.
namespace pelmo_simdev {
template <class T>
__attribute__((no_sanitize("alignment"))) inline std::atomic_ref<T> atomic(T* address) {
#if defined(PELMO_SIMDEV_CHECKED)
  constexpr std::size_t kAlignment = std::atomic_ref<T>::required_alignment;
  if (reinterpret_cast<std::uintptr_t>(address) % kAlignment != 0) {
    check_access(address, sizeof(T), 1 | 4);
    alignas(kAlignment) static T faulted;
    address = &faulted;
  }
#endif
  return std::atomic_ref<T>(*address);
}
template <class T, class F>
__attribute__((no_sanitize("alignment"))) inline T atomic_update(T* address, F next) {
  std::atomic_ref<T> a = atomic(address);
  T old = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(old, next(old), std::memory_order_relaxed)) {
  }
  return old;
}
}  // namespace pelmo_simdev

template <class T>
inline T atomicAdd(T* address, T value) {
  return pelmo_simdev::atomic(address).fetch_add(value, std::memory_order_relaxed);
}
template <class T>
inline T atomicSub(T* address, T value) {
  return pelmo_simdev::atomic(address).fetch_sub(value, std::memory_order_relaxed);
}
template <class T>
inline T atomicExch(T* address, T value) {
  return pelmo_simdev::atomic(address).exchange(value, std::memory_order_relaxed);
}
template <class T>
inline T atomicCAS(T* address, T compare, T value) {
  pelmo_simdev::atomic(address).compare_exchange_strong(compare, value, std::memory_order_relaxed);
  return compare;
}
template <class T>
inline T atomicMin(T* address, T value) {
  return pelmo_simdev::atomic_update(address, [value](T old) { return value < old ? value : old; });
}
template <class T>
inline T atomicMax(T* address, T value) {
  return pelmo_simdev::atomic_update(address, [value](T old) { return value > old ? value : old; });
}
template <class T>
inline T atomicAnd(T* address, T value) {
  return pelmo_simdev::atomic(address).fetch_and(value, std::memory_order_relaxed);
}
template <class T>
inline T atomicOr(T* address, T value) {
  return pelmo_simdev::atomic(address).fetch_or(value, std::memory_order_relaxed);
}
template <class T>
inline T atomicXor(T* address, T value) {
  return pelmo_simdev::atomic(address).fetch_xor(value, std::memory_order_relaxed);
}
inline unsigned int atomicInc(unsigned int* address, unsigned int limit) {
  return pelmo_simdev::atomic_update(address,
                                     [limit](unsigned int old) { return old >= limit ? 0 : old + 1; });
}
inline unsigned int atomicDec(unsigned int* address, unsigned int limit) {
  return pelmo_simdev::atomic_update(address, [limit](unsigned int old) {
    return (old == 0 || old > limit) ? limit : old - 1;
  });
}

inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_block() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// ---- loads, timing, traps ----
template <class T>
inline T __ldg(const T* p) {
  return *p;
}
inline long long clock64() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}
inline void __nanosleep(unsigned int ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }
[[noreturn]] inline void __trap() { abort(); }

// ---- integer intrinsics ----
inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x)); }
inline int __clzll(long long x) {
  return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x));
}
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned int __brev(unsigned int x) { return __builtin_bitreverse32(x); }
inline unsigned long long __brevll(unsigned long long x) { return __builtin_bitreverse64(x); }
inline unsigned int __umulhi(unsigned int a, unsigned int b) {
  return static_cast<unsigned int>((static_cast<unsigned long long>(a) * b) >> 32);
}
inline int __mulhi(int a, int b) { return static_cast<int>((static_cast<long long>(a) * b) >> 32); }
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
  return static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64);
}
inline long long __mul64hi(long long a, long long b) {
  return static_cast<long long>((static_cast<__int128>(a) * b) >> 64);
}
inline unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift) {
  unsigned long long both = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned int>((both << (shift & 31)) >> 32);
}
inline unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift) {
  unsigned long long both = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned int>(both >> (shift & 31));
}

// min and max as the device overloads them.
#define PELMO_SIMDEV_MINMAX(type)                                   \
  inline type min(type a, type b) { return b < a ? b : a; }         \
  inline type max(type a, type b) { return a < b ? b : a; }
PELMO_SIMDEV_MINMAX(int)
PELMO_SIMDEV_MINMAX(unsigned int)
PELMO_SIMDEV_MINMAX(long long)
PELMO_SIMDEV_MINMAX(unsigned long long)
#undef PELMO_SIMDEV_MINMAX
inline unsigned int min(int a, unsigned int b) { return min(static_cast<unsigned int>(a), b); }
inline unsigned int min(unsigned int a, int b) { return min(a, static_cast<unsigned int>(b)); }
inline unsigned int max(int a, unsigned int b) { return max(static_cast<unsigned int>(a), b); }
inline unsigned int max(unsigned int a, int b) { return max(a, static_cast<unsigned int>(b)); }
inline float min(float a, float b) { return fminf(a, b); }
inline float max(float a, float b) { return fmaxf(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double max(double a, double b) { return fmax(a, b); }

// ---- bit casts and conversions ----
inline int __float_as_int(float x) { return __builtin_bit_cast(int, x); }
inline unsigned int __float_as_uint(float x) { return __builtin_bit_cast(unsigned int, x); }
inline float __int_as_float(int x) { return __builtin_bit_cast(float, x); }
inline float __uint_as_float(unsigned int x) { return __builtin_bit_cast(float, x); }
inline long long __double_as_longlong(double x) { return __builtin_bit_cast(long long, x); }
inline double __longlong_as_double(long long x) { return __builtin_bit_cast(double, x); }
inline int __float2int_rn(float x) { return static_cast<int>(nearbyintf(x)); }
inline int __float2int_rz(float x) { return static_cast<int>(x); }
inline int __float2int_rd(float x) { return static_cast<int>(floorf(x)); }
inline int __float2int_ru(float x) { return static_cast<int>(ceilf(x)); }
inline unsigned int __float2uint_rn(float x) { return static_cast<unsigned int>(nearbyintf(x)); }
inline unsigned int __float2uint_rz(float x) { return static_cast<unsigned int>(x); }
inline long long __float2ll_rn(float x) { return static_cast<long long>(nearbyintf(x)); }
inline float __int2float_rn(int x) { return static_cast<float>(x); }
inline float __uint2float_rn(unsigned int x) { return static_cast<float>(x); }
inline float __ll2float_rn(long long x) { return static_cast<float>(x); }
inline float __ull2float_rn(unsigned long long x) { return static_cast<float>(x); }
inline float __double2float_rn(double x) { return static_cast<float>(x); }

// ---- float intrinsics and functions missing from the C library ----
inline float __fdividef(float a, float b) { return a / b; }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __fmaf_rn(float a, float b, float c) { return fmaf(a, b, c); }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return sqrtf(x); }
inline float __frsqrt_rn(float x) { return 1.0f / sqrtf(x); }
inline float __saturatef(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
inline float __expf(float x) { return expf(x); }
inline float __exp10f(float x) { return powf(10.0f, x); }
inline float __logf(float x) { return logf(x); }
inline float __log2f(float x) { return log2f(x); }
inline float __log10f(float x) { return log10f(x); }
inline float __sinf(float x) { return sinf(x); }
inline float __cosf(float x) { return cosf(x); }
inline float __tanf(float x) { return tanf(x); }
inline float __powf(float x, float y) { return powf(x, y); }
inline void __sincosf(float x, float* s, float* c) {
  *s = sinf(x);
  *c = cosf(x);
}
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline double rsqrt(double x) { return 1.0 / sqrt(x); }
inline float rcbrtf(float x) { return 1.0f / cbrtf(x); }
inline float sinpif(float x) { return sinf(x * 3.14159265358979323846f); }
inline float cospif(float x) { return cosf(x * 3.14159265358979323846f); }
inline float normcdff(float x) { return 0.5f * erfcf(-x * 0.70710678118654752f); }
inline double normcdf(double x) { return 0.5 * erfc(-x * 0.70710678118654752); }
// Inverse error function: a rational first guess, refined by two Newton steps on erf in double.
inline double erfinv(double y) {
  if (y <= -1.0) return y == -1.0 ? -HUGE_VAL : NAN;
  if (y >= 1.0) return y == 1.0 ? HUGE_VAL : NAN;
  double w = -log((1.0 - y) * (1.0 + y));
  double x;
  if (w < 5.0) {
    w -= 2.5;
    x = 2.81022636e-08;
    x = 3.43273939e-07 + x * w;
    x = -3.5233877e-06 + x * w;
    x = -4.39150654e-06 + x * w;
    x = 0.00021858087 + x * w;
    x = -0.00125372503 + x * w;
    x = -0.00417768164 + x * w;
    x = 0.246640727 + x * w;
    x = 1.50140941 + x * w;
  } else {
    w = sqrt(w) - 3.0;
    x = -0.000200214257;
    x = 0.000100950558 + x * w;
    x = 0.00134934322 + x * w;
    x = -0.00367342844 + x * w;
    x = 0.00573950773 + x * w;
    x = -0.0076224613 + x * w;
    x = 0.00943887047 + x * w;
    x = 1.00167406 + x * w;
    x = 2.83297682 + x * w;
  }
  x *= y;
  for (int i = 0; i < 2; ++i) {
    x -= (erf(x) - y) / (1.1283791670955126 * exp(-x * x));
  }
  return x;
}
inline float erfinvf(float y) { return static_cast<float>(erfinv(y)); }
inline double erfcinv(double y) { return erfinv(1.0 - y); }
inline float erfcinvf(float y) { return static_cast<float>(erfinv(1.0 - static_cast<double>(y))); }
inline float normcdfinvf(float p) {
  return static_cast<float>(-1.4142135623730951 * erfcinv(2.0 * static_cast<double>(p)));
}
inline double normcdfinv(double p) { return -1.4142135623730951 * erfcinv(2.0 * p); }

// ---- the module manifest and the export macros ----
namespace pelmo_simdev {

inline pelmo_simdev_module manifest = {PELMO_SIMDEV_MODULE_ABI_VERSION, nullptr, nullptr};

// Runs on the OS thread of a launcher once it has run its range of blocks, before the launch can
// complete: what the module keeps per OS thread during a launch (simdev/device_metering.h's
// pending device counters) is published here.
inline void (*after_blocks)() = nullptr;

template <class T>
constexpr pelmo_simdev_param describe() {
  return pelmo_simdev_param{static_cast<unsigned>(sizeof(T)), std::is_pointer_v<T> ? 1u : 0u};
}

template <class T>
inline T load(const void* p) {
  static_assert(std::is_trivially_copyable_v<T>, "kernel parameters must be trivially copyable");
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

template <class F, F Kernel>
struct Export;

template <class... P, void (*Kernel)(P...)>
struct Export<void (*)(P...), Kernel> {
  static constexpr unsigned param_count = sizeof...(P);
  static constexpr pelmo_simdev_param params[sizeof...(P) > 0 ? sizeof...(P) : 1] = {
      describe<std::remove_cv_t<P>>()...};

  static void run(const pelmo_simdev_launch* launch, unsigned long long first,
                  unsigned long long end, void* const* values) {
    run_unpacked(launch, first, end, values, std::index_sequence_for<P...>{});
  }

 private:
  template <std::size_t... I>
  static void run_unpacked(const pelmo_simdev_launch* launch, unsigned long long first,
                           unsigned long long end, void* const* values,
                           std::index_sequence<I...>) {
    [[maybe_unused]] std::tuple<std::remove_cv_t<P>...> args{
        load<std::remove_cv_t<P>>(values[I])...};
    const unsigned gx = launch->grid[0], gy = launch->grid[1];
    const unsigned bx = launch->block[0], by = launch->block[1], bz = launch->block[2];
    PELMO_SIMDEV_GRID_DIM = dim3(gx, gy, launch->grid[2]);
    PELMO_SIMDEV_BLOCK_DIM = dim3(bx, by, bz);
    for (unsigned long long b = first; b < end; ++b) {
      PELMO_SIMDEV_BLOCK_INDEX = uint3{static_cast<unsigned>(b % gx), static_cast<unsigned>((b / gx) % gy),
                       static_cast<unsigned>(b / (static_cast<unsigned long long>(gx) * gy))};
      for (unsigned z = 0; z < bz; ++z) {
        for (unsigned y = 0; y < by; ++y) {
          for (unsigned x = 0; x < bx; ++x) {
            PELMO_SIMDEV_THREAD_INDEX = uint3{x, y, z};
            Kernel(std::get<I>(args)...);
          }
        }
      }
    }
    if (after_blocks != nullptr) after_blocks();
  }
};

struct KernelRegistration {
  pelmo_simdev_kernel kernel;
  KernelRegistration(const char* name, unsigned count, const pelmo_simdev_param* params,
                     pelmo_simdev_run_blocks run)
      : kernel{name, count, params, run, manifest.kernels} {
    manifest.kernels = &kernel;
  }
};

struct GlobalRegistration {
  pelmo_simdev_global global;
  GlobalRegistration(const char* name, void* address, unsigned long long size)
      : global{name, address, size, manifest.globals} {
    manifest.globals = &global;
  }
};

}  // namespace pelmo_simdev

extern "C" __attribute__((visibility("default"), weak)) const pelmo_simdev_module*
pelmo_simdev_module_info(void) {
  return &pelmo_simdev::manifest;
}

#define SIMDEV_EXPORT_KERNEL(name)                                                       \
  static ::pelmo_simdev::KernelRegistration pelmo_simdev_kernel_registration_##name(    \
      #name, ::pelmo_simdev::Export<decltype(&name), &name>::param_count,                \
      ::pelmo_simdev::Export<decltype(&name), &name>::params,                            \
      &::pelmo_simdev::Export<decltype(&name), &name>::run)
#define SIMDEV_EXPORT_GLOBAL(name)                                                       \
  static ::pelmo_simdev::GlobalRegistration pelmo_simdev_global_registration_##name(    \
      #name, (void*)&(name), sizeof(name))

#endif  // __CUDACC__
