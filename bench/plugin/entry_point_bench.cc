// The host-side cost of one entry_point call of the built (metered) plug-in, by hyperparameter
// text size, next to the plain (unmetered) parse of the same text. The calls pass no GPU objects:
// the retired solver only releases what it is given, so the figures are the plug-in's own work.
// Each call also reports the fuel it consumed ("fuel/call").
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>

#include "abi/plugin_abi.h"
#include "plugin/hyperparameters.h"

namespace {

// About `bytes` of hyperparameters: numbers, strings, nested arrays and objects.
std::string text_of_size(std::size_t bytes) {
  std::string text = "{";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i) text += ',';
    text += "\"key" + std::to_string(i) + "\":{\"rate\":0." + std::to_string(i % 97) +
            ",\"name\":\"layer\",\"sizes\":[1,2,3,[4,5]],\"on\":true}";
  }
  return text + "}";
}

struct Plugin {
  decltype(&::entry_point) entry_point = nullptr;
  std::int64_t* fuel_remaining = nullptr;

  static const Plugin& get() {
    static const Plugin plugin = [] {
      Plugin p;
      if (void* handle = dlopen(PELMO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL)) {
        p.entry_point = reinterpret_cast<decltype(p.entry_point)>(dlsym(handle, "entry_point"));
        p.fuel_remaining = static_cast<std::int64_t*>(dlsym(handle, "__fuel_remaining"));
      }
      return p;
    }();
    return plugin;
  }
};

void BM_EntryPointMetered(benchmark::State& state) {
  const Plugin& plugin = Plugin::get();
  if (plugin.entry_point == nullptr) {
    state.SkipWithError("cannot load the plug-in");
    return;
  }
  const std::string text = text_of_size(static_cast<std::size_t>(state.range(0)));
  constexpr std::int64_t kBudget = std::int64_t{1} << 60;
  *plugin.fuel_remaining = kBudget;
  for (auto _ : state) {
    auto* data = static_cast<std::uint8_t*>(pelmo_host_alloc(text.size(), 1));
    std::memcpy(data, text.data(), text.size());
    pelmo::abi::OptionalText record{text.size(), data, text.size()};
    std::unique_ptr<pelmo::abi::Error> error(
        pelmo::abi::error_of(plugin.entry_point(nullptr, {}, &record, nullptr, nullptr, nullptr)));
    benchmark::DoNotOptimize(error.get());
  }
  state.counters["fuel/call"] =
      benchmark::Counter(static_cast<double>(kBudget - *plugin.fuel_remaining) /
                         static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ParsePlain(benchmark::State& state) {
  const std::string text = text_of_size(static_cast<std::size_t>(state.range(0)));
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (auto _ : state) {
    auto map = pelmo::plugin::parse_hyperparameters(bytes);
    benchmark::DoNotOptimize(map);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_EntryPointMetered)->Arg(2)->Arg(1 << 10)->Arg(64 << 10);
BENCHMARK(BM_ParsePlain)->Arg(2)->Arg(1 << 10)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
