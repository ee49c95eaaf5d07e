// How fast the simulated platform computes what solvers ask of cuBLAS and cuRAND: the CPU gemm
// kernel on one thread, and cublasSgemm_v2 / curandGenerateUniform through the libraries (spread
// over the kernel threads, queued on a stream and waited for); and the core's single-precision
// peak that the sgemm figures are read against.
//   simdev_math_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/core.h"
#include "cublas/gemm.h"
#include "gpu/cublas/sys/status.h"
#include "gpu/cublas/sys/types.h"
#include "gpu/curand/sys/status.h"
#include "gpu/curand/sys/types.h"

namespace cublas = pelmo::gpu::cublas::sys;
namespace curand = pelmo::gpu::curand::sys;

extern "C" {
// These prototypes are written by hand. C linkage carries no parameter types, so the linker would
// not notice a mismatch with the libraries' own signatures.
cublas::cublasStatus_t cublasCreate_v2(cublas::cublasHandle_t* handle);
cublas::cublasStatus_t cublasSetStream_v2(cublas::cublasHandle_t handle, cublas::cudaStream_t s);
cublas::cublasStatus_t cublasDestroy_v2(cublas::cublasHandle_t handle);
cublas::cublasStatus_t cublasSgemm_v2(cublas::cublasHandle_t handle, cublas::cublasOperation_t ta,
                                      cublas::cublasOperation_t tb, int m, int n, int k,
                                      const float* alpha, const float* a, int lda, const float* b,
                                      int ldb, const float* beta, float* c, int ldc);
curand::curandStatus_t curandCreateGenerator(curand::curandGenerator_t* g,
                                             curand::curandRngType_t t);
curand::curandStatus_t curandSetStream(curand::curandGenerator_t g, curand::cudaStream_t s);
curand::curandStatus_t curandGenerateUniform(curand::curandGenerator_t g, float* out, size_t n);
curand::curandStatus_t curandDestroyGenerator(curand::curandGenerator_t g);
}

namespace {

namespace blas = pelmo::simdev::blas;
namespace simdev = pelmo::simdev;

// The core's single-precision peak: fused multiply-adds of one vector width, twelve independent
// chains in flight (more than an FMA's latency times the pipes that issue them), nothing else in
// the loop. Two flops per lane per FMA.
constexpr int kChains = 12;

// Forced inline so that the loop is compiled with the target features of the function that calls
// it. Each step computes acc[i] * x + y from that chain's previous value, so a chain is serial
// while the chains are independent of one another.
template <class V>
[[gnu::always_inline]] inline void fma_chains(V* acc, const V& x, const V& y, std::int64_t rounds) {
  for (std::int64_t r = 0; r < rounds; ++r) {
    for (int i = 0; i < kChains; ++i) acc[i] = __builtin_elementwise_fma(acc[i], x, y);
  }
}

template <class V>
[[gnu::always_inline]] inline float run_chains(std::int64_t rounds) {
  V acc[kChains], x, y;
  // Adding a scalar to a zero vector copies it to every lane. The chains start at 0 to 11, so no
  // two hold the same values.
  for (int i = 0; i < kChains; ++i) acc[i] = V{} + static_cast<float>(i);
  // These constants pull each lane slowly towards y / (1 - x), which is close to 1. However many
  // rounds run, the values neither overflow nor shrink into denormals, which could change the
  // speed of the arithmetic.
  x = V{} + 0.999999f;
  y = V{} + 1e-6f;
  benchmark::DoNotOptimize(acc);  // twelve chains the compiler cannot merge or fold
  fma_chains(acc, x, y, rounds);
  // One lane of each chain goes into the result, so each chain has a use and cannot be dropped as
  // dead code.
  float sum = 0;
  for (int i = 0; i < kChains; ++i) sum += acc[i][0];
  return sum;
}

using V4 = float __attribute__((vector_size(16)));
#if defined(__x86_64__)
using V8 = float __attribute__((vector_size(32)));
using V16 = float __attribute__((vector_size(64)));
// The target attribute enables these instructions for this function alone, so the rest of the
// binary does not depend on them. Call it only after the CPU check in machine_fma_peak.
[[gnu::target("avx512f,fma")]] float chains_512(std::int64_t rounds) { return run_chains<V16>(rounds); }
[[gnu::target("avx2,fma")]] float chains_256(std::int64_t rounds) { return run_chains<V8>(rounds); }
#endif
[[gnu::noinline]] float chains_128(std::int64_t rounds) { return run_chains<V4>(rounds); }

// Picks the loop for the requested width. A width that the build or the CPU does not offer leaves
// the pointer null and is reported as skipped: 128 on x86-64, or 256 and 512 on AArch64.
void machine_fma_peak(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  float (*chains)(std::int64_t) = nullptr;
#if defined(__x86_64__)
  if (bits == 512 && __builtin_cpu_supports("avx512f")) chains = chains_512;
  if (bits == 256 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) chains = chains_256;
#elif defined(__aarch64__)
  if (bits == 128) chains = chains_128;
#endif
  if (chains == nullptr) {
    state.SkipWithError("this machine has no FMA of that width");
    return;
  }
  constexpr std::int64_t kRounds = 1 << 20;
  for (auto _ : state) benchmark::DoNotOptimize(chains(kRounds));
  // Flops of one iteration, which the library multiplies by the iteration count and divides by the
  // time. At 256 bits there are 8 lanes, so a round is 2 * 12 * 8 = 192 flops and an iteration 192
  // * 1 048 576 = 201 326 592.
  state.counters["FLOP/s"] = benchmark::Counter(2.0 * kChains * (bits / 32) * kRounds,
                                                benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}
BENCHMARK(machine_fma_peak)->Arg(128)->Arg(256)->Arg(512)->ArgName("bits");

void kernel_sgemm(benchmark::State& state) {
  const auto n = static_cast<std::int64_t>(state.range(0));
  const bool transposed = state.range(1) != 0;
  std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n, 0.0f);
  // The same storage c appears twice, first as a read-only view and then as the writable one. Only
  // the view of a takes the transposed flag.
  blas::GemmProblem<float> p{blas::column_major<const float>(a.data(), n, n, n, transposed),
                             blas::column_major<const float>(b.data(), n, n, n, false),
                             blas::column_major<const float>(c.data(), n, n, n, false),
                             blas::column_major<float>(c.data(), n, n, n, false),
                             1.0f,
                             0.0f};
  for (auto _ : state) {
    // The range 0 to n covers all columns of the result in one direct call, with no stream or
    // library handle involved.
    blas::gemm_columns(p, 0, n);
    benchmark::DoNotOptimize(c.data());
  }
  // A product of two n by n matrices takes n * n * n multiply-adds of two flops each: 524 288
  // flops for n = 64.
  state.counters["FLOP/s"] = benchmark::Counter(
      2.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}
// The product of the two lists gives four runs: both sizes, each with a plain and a transposed.
BENCHMARK(kernel_sgemm)->ArgsProduct({{64, 256}, {0, 1}})->ArgNames({"n", "transposed_a"});

// Device 0's primary context, current, with one stream.
struct Device {
  // The order matters: the platform is initialised first, and the context is retained and made
  // current before the stream is created.
  Device() {
    simdev::initialise();
    (void)simdev::primary_context_retain(0, &context);
    (void)simdev::set_current_context(context);
    (void)simdev::stream_create(1, 0, &stream);
  }
  // The stream goes before the context it was created in. Buffers from alloc are not tracked, so
  // callers free them before this runs.
  ~Device() {
    (void)simdev::stream_destroy(stream);
    (void)simdev::primary_context_release(0);
  }
  // The count is in floats, not bytes. The result is a device address in pointer form, to be
  // handed to the libraries and given back through free.
  float* alloc(std::size_t count) {
    std::uint64_t address = 0;
    (void)simdev::allocate(count * sizeof(float), simdev::MemoryKind::kDevice, &address, "bench");
    return reinterpret_cast<float*>(address);
  }
  void free(float* p) {
    (void)simdev::free_now(reinterpret_cast<std::uintptr_t>(p), simdev::MemoryKind::kDevice,
                           "bench");
  }
  void* context = nullptr;
  void* stream = nullptr;
};

void library_sgemm(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Device device;
  // The int product is large enough for the sizes registered below: 2048 * 2048 = 4 194 304
  // floats, or 16 MiB per matrix.
  float *a = device.alloc(n * n), *b = device.alloc(n * n), *c = device.alloc(n * n);
  cublas::cublasHandle_t handle = nullptr;
  (void)cublasCreate_v2(&handle);
  (void)cublasSetStream_v2(handle, static_cast<cublas::cudaStream_t>(device.stream));
  const float one = 1.0f, zero = 0.0f;
  for (auto _ : state) {
    // The matrices are square and tightly packed, so n is also each leading dimension. The scalars
    // are passed by address, and with a beta of zero BLAS does not read c, so its contents need no
    // setup.
    if (cublasSgemm_v2(handle, cublas::CUBLAS_OP_N, cublas::CUBLAS_OP_T, n, n, n, &one, a, n, b, n,
                       &zero, c, n) != cublas::CUBLAS_STATUS_SUCCESS) {
      state.SkipWithError("cublasSgemm_v2 failed");
      // Leaves the loop without returning, so the handle and the buffers are still released below.
      break;
    }
    (void)simdev::stream_synchronize(device.stream);
  }
  // The leading 2.0 makes the whole product a double. In int arithmetic 2048 * 2048 * 2048 = 8 589
  // 934 592 would overflow.
  state.counters["FLOP/s"] = benchmark::Counter(
      2.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
  (void)cublasDestroy_v2(handle);
  for (float* p : {a, b, c}) device.free(p);
}
// Wall time, because the calling thread mostly waits while the kernel threads compute.
BENCHMARK(library_sgemm)->Arg(256)->Arg(512)->Arg(2048)->ArgName("n")->UseRealTime();

void library_uniform(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Device device;
  float* out = device.alloc(count);
  curand::curandGenerator_t generator = nullptr;
  (void)curandCreateGenerator(&generator, curand::CURAND_RNG_PSEUDO_DEFAULT);
  (void)curandSetStream(generator, static_cast<curand::cudaStream_t>(device.stream));
  // Each iteration waits for the stream after queuing, so the numbers have been generated before
  // the next request is timed.
  for (auto _ : state) {
    if (curandGenerateUniform(generator, out, count) != curand::CURAND_STATUS_SUCCESS) {
      state.SkipWithError("curandGenerateUniform failed");
      break;
    }
    (void)simdev::stream_synchronize(device.stream);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  (void)curandDestroyGenerator(generator);
  // The buffer is freed while device is still alive; its destructor releases the stream and
  // context at the closing brace.
  device.free(out);
}
BENCHMARK(library_uniform)->Arg(1 << 20)->ArgName("count")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
