// The string work of runtime_memory.cc in a translation unit of C++17, where the C++ library
// declares std::string's members as instantiated in its own compiled code.

#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void memory_string17() {
  std::string text(1000, 'w');
  std::string s(text);
  s += s;
  s.replace(10, 20, text);
  volatile auto at = s.find("ww");
  (void)at;
}
