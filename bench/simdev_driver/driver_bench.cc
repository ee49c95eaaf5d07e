// What the simulated driver costs the tests and the main job that run on it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gpu/driver/sys/status.h"
#include "gpu/driver/sys/types.h"
#include "simdev/control.h"

namespace {

using namespace pelmo::gpu::driver::sys;

extern "C" {
#define PELMO_ENTRY(ret, name, params, args) ret name params;
#include "gpu/driver/sys/entry_points.inc"
#undef PELMO_ENTRY
}

void check(CUresult r) {
  if (r != CUDA_SUCCESS) std::abort();
}

// The current context, a non-blocking stream and the kernels, made once.
struct Setup {
  CUstream stream = nullptr;
  CUfunction fill = nullptr;
  Setup() {
    check(cuInit(0));
    CUcontext context = nullptr;
    check(cuDevicePrimaryCtxRetain(&context, 0));
    check(cuCtxSetCurrent(context));
    check(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
    CUmodule module = nullptr;
    check(cuModuleLoad(&module, PELMO_SIMDEV_BENCH_KERNELS));
    check(cuModuleGetFunction(&fill, module, "fill_index"));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// One driver call: the call log, fault-injection check and the work of a cheap entry point.
void BM_DriverCall(benchmark::State& state) {
  setup();
  CUcontext current = nullptr;
  for (auto _ : state) {
    check(cuCtxGetCurrent(&current));
    benchmark::DoNotOptimize(current);
  }
  simdev_log_clear();
}
BENCHMARK(BM_DriverCall);

// A one-thread launch and the wait for it: the latency a metered launch pays twice.
void BM_LaunchRoundTrip(benchmark::State& state) {
  Setup& s = setup();
  CUdeviceptr out = 0;
  check(cuMemAlloc_v2(&out, 4));
  unsigned base = 0, n = 1;
  void* params[] = {&out, &base, &n};
  for (auto _ : state) {
    check(cuLaunchKernel(s.fill, 1, 1, 1, 1, 1, 1, 0, s.stream, params, nullptr));
    check(cuStreamSynchronize(s.stream));
  }
  check(cuMemFree_v2(out));
  simdev_log_clear();
}
BENCHMARK(BM_LaunchRoundTrip)->UseRealTime();

// Threads per second of a simple grid, by number of kernel threads (0 = the default).
void BM_GridThroughput(benchmark::State& state) {
  Setup& s = setup();
  unsigned threads = static_cast<unsigned>(state.range(0));
  unsigned previous = simdev_kernel_threads();
  if (threads != 0) simdev_set_kernel_threads(threads);
  const unsigned n = 1u << 22;
  CUdeviceptr out = 0;
  check(cuMemAlloc_v2(&out, n * 4ull));
  unsigned base = 0, count = n;
  void* params[] = {&out, &base, &count};
  for (auto _ : state) {
    check(cuLaunchKernel(s.fill, n / 1024, 1, 1, 1024, 1, 1, 0, s.stream, params, nullptr));
    check(cuStreamSynchronize(s.stream));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
  check(cuMemFree_v2(out));
  simdev_set_kernel_threads(previous);
  simdev_log_clear();
}
BENCHMARK(BM_GridThroughput)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// Host-to-device and device-to-host copies of 16 MiB, synchronous.
void BM_CopyRoundTrip(benchmark::State& state) {
  setup();
  const std::size_t bytes = 16u << 20;
  std::vector<std::uint8_t> host(bytes, 1);
  CUdeviceptr device = 0;
  check(cuMemAlloc_v2(&device, bytes));
  for (auto _ : state) {
    check(cuMemcpyHtoD_v2(device, host.data(), bytes));
    check(cuMemcpyDtoH_v2(host.data(), device, bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * bytes);
  check(cuMemFree_v2(device));
  simdev_log_clear();
}
BENCHMARK(BM_CopyRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
