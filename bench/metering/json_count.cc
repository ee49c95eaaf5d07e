// Runs one variant of the JSON workload a given number of times, for counting its instructions
// under callgrind (json_instructions.py): `metering_json_count VARIANT PARSES`.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json_document.h"

extern "C" {
std::size_t json_parse_plain(const char* text, std::size_t size);
std::size_t json_parse_metered(const char* text, std::size_t size);
std::size_t json_parse_metered_memory(const char* text, std::size_t size);
std::size_t json_parse_profiled(const char* text, std::size_t size);
}

int main(int argc, char** argv) {
  struct Variant {
    const char* name;
    std::size_t (*parse)(const char*, std::size_t);
  };
  static constexpr Variant kVariants[] = {{"plain", json_parse_plain},
                                          {"metered", json_parse_metered},
                                          {"metered_memory", json_parse_metered_memory},
                                          {"profiled", json_parse_profiled}};
  const Variant* variant = nullptr;
  for (const Variant& v : kVariants) {
    if (argc == 3 && std::strcmp(argv[1], v.name) == 0) variant = &v;
  }
  char* end = nullptr;
  long parses = argc == 3 ? std::strtol(argv[2], &end, 10) : -1;
  if (variant == nullptr || end == argv[2] || *end != '\0' || parses < 0) {
    std::fprintf(stderr, "usage: %s plain|metered|metered_memory|profiled PARSES\n", argv[0]);
    return 2;
  }
  const std::string& text = json_document();
  std::size_t members = 0;
  for (long i = 0; i < parses; ++i) members += variant->parse(text.data(), text.size());
  std::printf("%zu\n", members);
  return 0;
}
