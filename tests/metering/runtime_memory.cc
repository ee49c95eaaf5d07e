// Work of the C++ library that allocates on metered code's behalf, for the memory table of the
// runtime tests: each function does its work and releases all of it before it returns.

#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
const std::string& long_text() {
  static const std::string text(1000, 'w');
  return text;
}
}  // namespace

EXPORT void memory_string() {
  std::string s(long_text());
  s += s;
  s.replace(10, 20, long_text());
  volatile auto at = s.find("ww");
  (void)at;
}
EXPORT void memory_ostringstream() {
  std::ostringstream out;
  out << long_text() << 12345;
  std::string copy = out.str();
}
EXPORT void memory_istringstream() {
  std::istringstream in(long_text() + " " + long_text());
  std::string word;
  in >> word;
}
EXPORT void memory_locale() {
  std::locale locale;
  const auto& collate = std::use_facet<std::collate<char>>(locale);
  const std::string& text = long_text();
  std::string key = collate.transform(text.data(), text.data() + text.size());
}
EXPORT void memory_thread() {
  std::thread worker([] { std::vector<int> numbers(1000, 1); });
  worker.join();
}
EXPORT void memory_exception() {
  try {
    throw std::runtime_error(long_text());
  } catch (const std::exception& e) {
    volatile char first = e.what()[0];
    (void)first;
  }
}
