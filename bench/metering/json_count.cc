// Runs one variant of the JSON workload a given number of times, for counting its instructions
// under callgrind (json_instructions.py): `metering_json_count VARIANT PARSES`.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json_document.h"

extern "C" {
#define JSON_VARIANT(name) std::size_t json_parse_##name(const char* text, std::size_t size);
#include "json_variants.inc"
#undef JSON_VARIANT
}

int main(int argc, char** argv) {
  struct Variant {
    const char* name;
    std::size_t (*parse)(const char*, std::size_t);
  };
  // Built from the same list as the prototypes, so a new variant needs no edit here.
  static constexpr Variant kVariants[] = {
#define JSON_VARIANT(name) {#name, json_parse_##name},
#include "json_variants.inc"
#undef JSON_VARIANT
  };
  const Variant* variant = nullptr;
  for (const Variant& v : kVariants) {
    // With a wrong argument count nothing matches, and variant stays null.
    if (argc == 3 && std::strcmp(argv[1], v.name) == 0) variant = &v;
  }
  char* end = nullptr;
  long parses = argc == 3 ? std::strtol(argv[2], &end, 10) : -1;
  // The order matters: a wrong argument count leaves variant null, which ends the test before
  // argv[2] or the null end is read. "12x" fails because end stops at the x.
  if (variant == nullptr || end == argv[2] || *end != '\0' || parses < 0) {
    std::fprintf(stderr, "usage: %s VARIANT PARSES (json_variants.inc)\n", argv[0]);
    return 2;
  }
  const std::string& text = json_document();
  std::size_t members = 0;
  // Zero parses is accepted: the document is still built, and 0 is printed.
  for (long i = 0; i < parses; ++i) members += variant->parse(text.data(), text.size());
  std::printf("%zu\n", members);
  return 0;
}
