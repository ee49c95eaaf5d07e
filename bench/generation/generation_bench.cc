// Instance generation of num_queries 1000 (100 000 database vectors of 250 floats) on the
// simulated device, by the number of threads that run the kernel grid. Run with
//   LD_LIBRARY_PATH=<build>/simdev/lib <build>/bench/generation/generation_bench
// The module path defaults to the one built with this benchmark; PELMO_VECTOR_SEARCH_MODULE
// overrides it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "challenges/vector_search/challenge.h"
#include "gpu/driver/safe/core/context.h"
#include "simdev/control.h"

namespace vs = pelmo::challenges::vector_search;
using pelmo::gpu::driver::safe::CudaContext;
using pelmo::gpu::driver::safe::ModuleFile;

namespace {

void BM_GenerateInstance(benchmark::State& state) {
  const char* path = std::getenv("PELMO_VECTOR_SEARCH_MODULE");
  if (path == nullptr) path = PELMO_VECTOR_SEARCH_MODULE_PATH;
  auto context = CudaContext::create(0);
  if (!context) return state.SkipWithError("no context");
  auto module = (*context)->load_module(ModuleFile{path});
  if (!module) return state.SkipWithError("the kernel module does not load");
  auto stream = (*context)->default_stream();
  simdev_set_kernel_threads(static_cast<unsigned>(state.range(1)));

  const vs::Seed seed{};
  const vs::Track track{static_cast<std::uint32_t>(state.range(0))};
  for (auto _ : state) {
    auto challenge = vs::Challenge::generate_instance(seed, track, *module, stream);
    if (!challenge) return state.SkipWithError(challenge.error().message.c_str());
    benchmark::DoNotOptimize(challenge->d_database_vectors.device_address());
  }
  state.counters["vectors_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 101.0 * static_cast<double>(track.num_queries),
      benchmark::Counter::kIsRate);
}

void Threads(benchmark::internal::Benchmark* b) {
  const long all = std::max(1u, std::thread::hardware_concurrency());
  for (long threads = 1; threads < all; threads *= 2) b->Args({1000, threads});
  b->Args({1000, all});
}

BENCHMARK(BM_GenerateInstance)->ArgNames({"num_queries", "kernel_threads"})->Apply(Threads)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
