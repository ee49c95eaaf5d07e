// The simulated kernels' slowdown under device metering: one kernel of the same source launched
// from the metered module and from the unmetered one, on the simulated device.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gpu/driver/sys/status.h"
#include "gpu/driver/sys/types.h"

namespace {

using namespace pelmo::gpu::driver::sys;

extern "C" {
// Each entry in the list becomes a prototype made of its return type, name and parameters; the
// args field is dropped here. The type names in the prototypes resolve through the using directive
// above.
#define PELMO_ENTRY(ret, name, params, args) ret name params;
#include "gpu/driver/sys/entry_points.inc"
#undef PELMO_ENTRY
}

void check(CUresult r) {
  if (r != CUDA_SUCCESS) std::abort();
}

// Handles that belong to one loaded module. That module is never unloaded, so they stay valid
// until the process ends.
struct Module {
  CUfunction spin = nullptr;
  CUfunction evaluate = nullptr;
};

CUstream stream() {
  // Runs once, on the first call. cuInit has to precede the other driver calls, and
  // cuCtxSetCurrent binds the context to the calling thread only, so later driver calls belong on
  // that same thread.
  static CUstream s = [] {
    check(cuInit(0));
    CUcontext context = nullptr;
    check(cuDevicePrimaryCtxRetain(&context, 0));
    check(cuCtxSetCurrent(context));
    CUstream made = nullptr;
    check(cuStreamCreate(&made, CU_STREAM_NON_BLOCKING));
    return made;
  }();
  return s;
}

Module load(const char* path) {
  // Called for its side effect: cuModuleLoad needs a current context.
  stream();
  CUmodule module = nullptr;
  check(cuModuleLoad(&module, path));
  Module m;
  check(cuModuleGetFunction(&m.spin, module, "spin"));
  check(cuModuleGetFunction(&m.evaluate, module, "evaluate_total_distance"));
  return m;
}

// The first call loads both modules whichever one is asked for, so both files must exist even when
// a filter selects one variant.
const Module& module(bool metered) {
  static Module with = load(PELMO_METERED_MODULE);
  static Module without = load(PELMO_UNMETERED_MODULE);
  return metered ? with : without;
}

// Callers keep the result in a function static and never free it: the library may enter a
// benchmark function several times, and the same buffer then serves again.
CUdeviceptr device_buffer(std::size_t bytes) {
  CUdeviceptr p = 0;
  check(cuMemAlloc_v2(&p, bytes));
  check(cuMemsetD8_v2(p, 0, bytes));
  return p;
}

// spin(n) on 64 blocks of 256 threads: a tight loop, metering's worst case.
void BM_Spin(benchmark::State& state) {
  const Module& m = module(state.range(0) != 0);
  unsigned n = 256;
  // One 32-bit word per thread: 64 * 256 * 4 = 65 536 bytes.
  static CUdeviceptr out = device_buffer(64 * 256 * sizeof(std::uint32_t));
  void* params[] = {&n, &out};
  for (auto _ : state) {
    check(cuLaunchKernel(m.spin, 64, 1, 1, 256, 1, 1, 0, stream(), params, nullptr));
    // The launch only queues the kernel, so without this wait the loop would time the queuing.
    check(cuStreamSynchronize(stream()));
  }
  state.SetLabel(state.range(0) != 0 ? "metered" : "unmetered");
}
BENCHMARK(BM_Spin)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// evaluate_total_distance over 1000 queries of 250 components: the challenge's own loop.
void BM_EvaluateTotalDistance(benchmark::State& state) {
  const Module& m = module(state.range(0) != 0);
  unsigned dims = 250, database = 1000, queries = 1000;
  static CUdeviceptr query_vectors = device_buffer(std::size_t{250} * 1000 * sizeof(float));
  static CUdeviceptr database_vectors = device_buffer(std::size_t{250} * 1000 * sizeof(float));
  // The host writes nothing here after the zero fill, so the 1000 indexes handed to the kernel
  // start as 0.
  static CUdeviceptr indexes = device_buffer(1000 * sizeof(std::uint64_t));
  static CUdeviceptr total = device_buffer(sizeof(float));
  static CUdeviceptr code = device_buffer(sizeof(std::uint32_t));
  void* params[] = {&dims, &database, &queries, &query_vectors, &database_vectors,
                    &indexes, &total, &code};
  for (auto _ : state) {
    // A grid of one block with one thread: that single thread does the whole evaluation.
    check(cuLaunchKernel(m.evaluate, 1, 1, 1, 1, 1, 1, 0, stream(), params, nullptr));
    check(cuStreamSynchronize(stream()));
  }
  state.SetLabel(state.range(0) != 0 ? "metered" : "unmetered");
}
BENCHMARK(BM_EvaluateTotalDistance)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
