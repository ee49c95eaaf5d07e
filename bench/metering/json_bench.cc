// Parsing a 1 MiB JSON text with nlohmann/json: plain, metered, and instrumented with clang's
// IR-level profile counters (-fprofile-generate), side by side. With repetitions, the `min` row
// is the best of N.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>


extern "C" {
std::size_t json_parse_plain(const char* text, std::size_t size);
std::size_t json_parse_metered(const char* text, std::size_t size);
std::size_t json_parse_metered_memory(const char* text, std::size_t size);
std::size_t json_parse_profiled(const char* text, std::size_t size);
}

namespace {

// About 1 MiB of records with strings, integers, floats, booleans, nulls and nested arrays.
const std::string& document() {
  static const std::string text = [] {
    std::string out = "[";
    std::uint32_t state = 12345;
    auto next = [&state] {
      state = state * 1103515245u + 12345u;
      return state >> 8;
    };
    for (int i = 0; out.size() < (std::size_t{1} << 20) - 256; ++i) {
      if (i != 0) out += ',';
      out += "{\"id\":" + std::to_string(i) + ",\"name\":\"item-" + std::to_string(next()) +
             "\",\"score\":" + std::to_string(next() % 1000) + "." + std::to_string(next() % 100) +
             ",\"active\":" + (next() % 2 ? "true" : "false") + ",\"parent\":null,\"tags\":[\"a" +
             std::to_string(next() % 50) + "\",\"b\\u00e9\\n\"],\"pos\":[" +
             std::to_string(next() % 640) + "," + std::to_string(next() % 480) + "]}";
    }
    return out + "]";
  }();
  return text;
}

template <std::size_t (*Parse)(const char*, std::size_t)>
void BM_Parse(benchmark::State& state) {
  const std::string& text = document();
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
