// The JSON workload, compiled once per variant (plain, metered, profile-instrumented) into its own
// shared object; JSON_PARSE names the variant's entry point.

#include <cstddef>
#include <nlohmann/json.hpp>

#ifndef JSON_PARSE
#error "JSON_PARSE must name the entry point"
#endif

// Parses `size` bytes of JSON text (an array of objects) and returns the number of members.
extern "C" __attribute__((visibility("default"))) std::size_t JSON_PARSE(const char* text,
                                                                       std::size_t size) {
  nlohmann::json document = nlohmann::json::parse(text, text + size);
  std::size_t values = 0;
  for (const auto& item : document) values += item.size();
  return values;
}

#ifdef JSON_PROFILED
extern "C" void __llvm_profile_set_filename(const char*);
// The counters are the point of this variant, not the profile file it would write at exit.
extern "C" __attribute__((visibility("default"))) void json_profile_discard() {
  __llvm_profile_set_filename("/dev/null");
}
#endif
