// Parsing a 1 MiB JSON text with nlohmann/json: plain, metered, and instrumented with clang's
// IR-level profile counters (-fprofile-generate), side by side. With repetitions, the `min` row
// is the best of N.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json_document.h"

extern "C" {
std::size_t json_parse_plain(const char* text, std::size_t size);
std::size_t json_parse_metered(const char* text, std::size_t size);
std::size_t json_parse_metered_memory(const char* text, std::size_t size);
std::size_t json_parse_profiled(const char* text, std::size_t size);
}

namespace {

template <std::size_t (*Parse)(const char*, std::size_t)>
void BM_Parse(benchmark::State& state) {
  const std::string& text = json_document();
  for (auto _ : state) benchmark::DoNotOptimize(Parse(text.data(), text.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

double best(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

BENCHMARK_TEMPLATE(BM_Parse, json_parse_plain)
    ->Name("json_1MiB/plain")
    ->ComputeStatistics("min", best)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Parse, json_parse_profiled)
    ->Name("json_1MiB/ir_profile")
    ->ComputeStatistics("min", best)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Parse, json_parse_metered)
    ->Name("json_1MiB/metered")
    ->ComputeStatistics("min", best)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Parse, json_parse_metered_memory)
    ->Name("json_1MiB/metered_per_block_memory")
    ->ComputeStatistics("min", best)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
