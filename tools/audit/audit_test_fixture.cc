// A small shared library for the audit's damage test: code, data, an initialiser and imports, so
// that every kind of section the audit reads is there.
#include <cstdio>
#include <string>

static std::string* kept;
static int initialised = [] {
  kept = new std::string("fixture");
  return 1;
}();

extern "C" __attribute__((visibility("default"))) int fixture_entry(int n) {
  std::printf("%s %d\n", kept->c_str(), n + initialised);
  return static_cast<int>(kept->size());
}
