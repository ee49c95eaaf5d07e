// A copy of 16 bytes and of 1 MiB through memcpy, from plain code and from metered code (whose
// memcpy is the metered routine that charges the bytes it copies), side by side. With
// repetitions, the `min` row is the best of N.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
void copy_plain(void* to, const void* from, std::size_t size);
void copy_metered(void* to, const void* from, std::size_t size);
void lift_budget();
}

namespace {

template <void (*Copy)(void*, const void*, std::size_t)>
void BM_Copy(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  std::vector<char> from(size, 'x'), to(size);
  lift_budget();
  for (auto _ : state) {
    Copy(to.data(), from.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

double best(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

}  // namespace

BENCHMARK_TEMPLATE(BM_Copy, copy_plain)->Name("memcpy/plain")->Arg(16)->Arg(1 << 20)
    ->ComputeStatistics("min", best);
BENCHMARK_TEMPLATE(BM_Copy, copy_metered)->Name("memcpy/metered")->Arg(16)->Arg(1 << 20)
    ->ComputeStatistics("min", best);

BENCHMARK_MAIN();
