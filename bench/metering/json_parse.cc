// The JSON workload, compiled once per variant (plain, metered, profile-instrumented) into its own
// shared object; JSON_PARSE names the variant's entry point.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#ifdef JSON_METERED
extern "C" void metering_bench_unlimited_budget();  // unlimited_budget.cc
#endif

#ifndef JSON_PARSE
#error "JSON_PARSE must name the entry point"
#endif

// Parses `size` bytes of JSON text (an array of objects) and returns the number of members.
extern "C" __attribute__((visibility("default"))) std::size_t JSON_PARSE(const char* text,
                                                                         std::size_t size) {
#ifdef JSON_METERED
  metering_bench_unlimited_budget();  // this variant's own budget: never the limit here
#endif
  nlohmann::json document = nlohmann::json::parse(text, text + size);
  std::size_t values = 0;
  for (const auto& item : document) values += item.size();
  return values;
}
