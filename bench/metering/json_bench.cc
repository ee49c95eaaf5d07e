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
#define JSON_VARIANT(name) std::size_t json_parse_##name(const char* text, std::size_t size);
#include "json_variants.inc"
#undef JSON_VARIANT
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


// Every variant, registered in the order of json_variants.inc so that one run measures them all.
#define JSON_VARIANT(name)                          \
  BENCHMARK_TEMPLATE(BM_Parse, json_parse_##name)   \
      ->Name("json_1MiB/" #name)                    \
      ->ComputeStatistics("min", best)              \
      ->Unit(benchmark::kMillisecond);
#include "json_variants.inc"
#undef JSON_VARIANT

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
