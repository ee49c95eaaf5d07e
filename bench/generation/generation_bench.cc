// Instance generation of num_queries 1000 (100 000 database vectors of 250 floats) on the
// simulated device, by the number of threads that run a kernel grid, and of num_queries 10000
// (1 000 000 vectors, 1 GB) on all of them:
//   BM_GenerateInstance  the whole operation (allocations, zero fills, both kernels, copies)
//   BM_GenerateVectors   the generate_vectors kernel alone, on buffers made once
//   BM_WriteBound        a memset of the same bytes (database and queries) on buffers made once:
//                        the write-bandwidth bound the generation is measured against
// Run with
//   LD_LIBRARY_PATH=<build>/simdev/lib <build>/bench/generation/generation_bench
// The module path defaults to the one built with this benchmark; PELMO_VECTOR_SEARCH_MODULE
// overrides it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "challenges/vector_search/challenge.h"
#include "challenges/vector_search/instance_shape.h"
#include "challenges/vector_search/kernel_contract.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/safe/launch/launch.h"
#include "simdev/control.h"

namespace vs = pelmo::challenges::vector_search;
using pelmo::abi::Shared;
using pelmo::gpu::driver::safe::CudaContext;
using pelmo::gpu::driver::safe::CudaModule;
using pelmo::gpu::driver::safe::CudaStream;
using pelmo::gpu::driver::safe::ModuleFile;

namespace {

constexpr std::uint32_t kDims = vs::kVectorDims;

// Members are destroyed in reverse order, so the stream and module references are dropped before
// the context reference.
struct Device {
  Shared<CudaContext> context;
  Shared<CudaModule> module;
  Shared<CudaStream> stream;
};

// Null members when the simulated device or the module is missing.
Device open_device() {
  // A variable that is set but empty still replaces the built-in path, because only a null result
  // selects the default.
  const char* path = std::getenv("PELMO_VECTOR_SEARCH_MODULE");
  if (path == nullptr) path = PELMO_VECTOR_SEARCH_MODULE_PATH;
  Device device;
  auto context = CudaContext::create(0);
  if (!context) return device;
  device.context = *context;
  auto module = device.context->load_module(ModuleFile{path});
  if (module) device.module = *module;
  // Set even when the module failed to load: BM_WriteBound needs the context and this stream but
  // no kernel.
  device.stream = device.context->default_stream();
  return device;
}

void BM_GenerateInstance(benchmark::State& state) {
  Device device = open_device();
  // Testing the module is enough here, since open_device leaves it null when the context could not
  // be created as well.
  if (!device.module) return state.SkipWithError("no simulated device or kernel module");
  // Each benchmark in this file sets its own thread count before its loop, so a run does not
  // depend on the count the previous one left behind.
  simdev_set_kernel_threads(static_cast<unsigned>(state.range(1)));
  const vs::Seed seed{};
  const vs::Track track{static_cast<std::uint32_t>(state.range(0))};
  for (auto _ : state) {
    // The challenge is local to the loop body, so its destruction is timed along with its
    // creation.
    auto challenge = vs::Challenge::generate_instance(seed, track, device.module, device.stream);
    if (!challenge) return state.SkipWithError(challenge.error().message.c_str());
    benchmark::DoNotOptimize(challenge->d_database_vectors.device_address());
  }
  // 101 vectors per query: 100 for the database and the query itself. With num_queries 1000, one
  // iteration counts as 101 000 vectors, and kIsRate divides the total by the elapsed time.
  state.counters["vectors_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 101.0 * static_cast<double>(track.num_queries),
      benchmark::Counter::kIsRate);
}

void BM_GenerateVectors(benchmark::State& state) {
  Device device = open_device();
  if (!device.module) return state.SkipWithError("no simulated device or kernel module");
  simdev_set_kernel_threads(static_cast<unsigned>(state.range(1)));
  CudaStream& stream = *device.stream;
  const vs::Seed seed{};
  const std::uint32_t num_queries = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t database_size = num_queries * vs::kDatabaseVectorsPerQuery;
  // The cluster count is drawn from the seed, and it sizes the weights, the centres and the
  // spreads below. The fixed seed keeps those sizes equal between runs with the same num_queries.
  const std::uint32_t num_clusters = vs::num_clusters_for(database_size, vs::host_draw(seed));
  // Equal weights: the kernel's cost does not depend on the distribution.
  const std::vector<float> cdf = vs::cluster_cdf(std::vector<float>(num_clusters, 1.0f));
  auto function = device.module->load_function(vs::kernels::kGenerateVectors);
  auto d_seed = stream.memcpy_stod(std::span<const std::uint8_t>(seed));
  auto d_cdf = stream.memcpy_stod(std::span<const float>(cdf));
  // Nothing fills the centres and spreads, so the kernel reads zeros from them. The sizes are
  // 32-bit products, which must stay below 4 294 967 296: at num_queries 10000 the database takes
  // 250 * 1 000 000 = 250 000 000 floats.
  auto d_centres = stream.alloc_zeros<float>(kDims * num_clusters);
  auto d_spreads = stream.alloc_zeros<float>(kDims * num_clusters);
  auto d_database = stream.alloc_zeros<float>(kDims * database_size);
  auto d_queries = stream.alloc_zeros<float>(kDims * num_queries);
  // The results of the setup calls are tested together, before the first one is dereferenced in
  // the loop.
  if (!function || !d_seed || !d_cdf || !d_centres || !d_spreads || !d_database || !d_queries) {
    return state.SkipWithError("setting up the buffers failed");
  }
  const std::uint32_t dims = kDims;
  for (auto _ : state) {
    // A launch is built afresh in each iteration. Arguments are positional, so the order of the
    // add calls has to match the kernel's parameter list: seed, sizes, cluster tables, then the
    // two outputs.
    auto args = stream.begin_launch(*function);
    args.add_read_arg(*d_seed).add_value_arg(database_size).add_value_arg(num_queries);
    args.add_value_arg(dims).add_value_arg(num_clusters).add_read_arg(*d_cdf);
    args.add_read_arg(*d_centres).add_read_arg(*d_spreads);
    args.add_write_arg(*d_database).add_write_arg(*d_queries);
    // The block count follows from the database size alone, not from the number of queries. A
    // failed launch short-circuits the wait; a successful one is waited for inside the loop, so
    // the time covers the kernel's run and not just its queuing.
    if (!args.launch({{vs::blocks_for(database_size), 1, 1}, {vs::kThreadsPerBlock, 1, 1}, 0}) ||
        !stream.synchronize()) {
      return state.SkipWithError("the launch failed");
    }
  }
}

void BM_WriteBound(benchmark::State& state) {
  Device device = open_device();
  // Only the context is required, so the bound can be measured without the kernel module.
  if (!device.context) return state.SkipWithError("no simulated device");
  simdev_set_kernel_threads(static_cast<unsigned>(state.range(1)));
  CudaStream& stream = *device.stream;
  const std::uint32_t num_queries = static_cast<std::uint32_t>(state.range(0));
  // The extra one counts the query vector. For num_queries 1000 this gives 101 000 vectors, or 25
  // 250 000 floats and 101 000 000 bytes. The size_t operand keeps the products out of 32-bit
  // arithmetic.
  const std::size_t vectors = std::size_t{num_queries} * (vs::kDatabaseVectorsPerQuery + 1);
  auto buffer = stream.alloc_zeros<float>(kDims * vectors);
  // Waiting here finishes the zero fill before timing starts, so the first iteration does not pay
  // for it.
  if (!buffer || !stream.synchronize()) return state.SkipWithError("the allocation failed");
  for (auto _ : state) {
    // The lambda bounds the guard's lifetime: it is held while the memset is queued with the
    // buffer's address and released on return, before the stream is synchronized.
    const auto filled = [&] {
      auto [address, guard] = buffer->use_for_write(stream);
      return pelmo::gpu::driver::result::memset_d8_async(address, 1, buffer->num_bytes(),
                                                         stream.stream_handle());
    }();
    if (!filled || !stream.synchronize()) return state.SkipWithError("the memset failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(buffer->num_bytes()));
}

// Thread counts double while they stay below the machine's count, which is then added once. With 6
// hardware threads the runs use 1, 2, 4 and 6; with 8 they use 1, 2, 4 and 8, without a duplicate.
// The large instance runs only at the full count.
void Threads(benchmark::internal::Benchmark* b) {
  // hardware_concurrency may return 0 when the count is unknown; the maximum turns that into one
  // thread.
  const long all = std::max(1u, std::thread::hardware_concurrency());
  for (long threads = 1; threads < all; threads *= 2) b->Args({1000, threads});
  b->Args({1000, all});
  b->Args({10000, all});
}

// The argument names follow the order of the pairs made by Threads: range(0) is num_queries and
// range(1) the thread count. Wall time is reported because the kernel threads do the work, which
// the main thread's CPU time would miss.
BENCHMARK(BM_GenerateInstance)
    ->ArgNames({"num_queries", "kernel_threads"})
    ->Apply(Threads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_GenerateVectors)
    ->ArgNames({"num_queries", "kernel_threads"})
    ->Apply(Threads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_WriteBound)
    ->ArgNames({"num_queries", "kernel_threads"})
    ->Apply(Threads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
