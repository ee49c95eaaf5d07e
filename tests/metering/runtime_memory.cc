// Work of the C++ library that allocates on metered code's behalf, for the memory table of the
// runtime tests: each function does its work and releases all of it before it returns.

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <cstddef>
#include <exception>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "stream_reads.h"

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
  std::istringstream in(long_text() + " " + long_text() + "\n" + long_text());
  std::string word;
  in >> word;
  std::getline(in, word);
  std::getline(in, word, ';');
}
EXPORT void memory_locale() {
  std::locale locale;
  const auto& collate = std::use_facet<std::collate<char>>(locale);
  const std::string& text = long_text();
  std::string key = collate.transform(text.data(), text.data() + text.size());
}
namespace {
// Texts that the C++ library's compiled code builds and returns: the message of an error code and
// of its condition (a category's virtual member), a locale's name, and what a system_error made
// from the code says.
std::string error_text(int value, const std::error_category& category) {
  const std::error_code code(value, category);
  return code.message() + "|" + code.default_error_condition().message() + "|" +
         std::locale::classic().name() + "|" + std::system_error(code).what();
}
}  // namespace

EXPORT void memory_error_text() {
  volatile std::size_t length = error_text(ENOENT, std::generic_category()).size();
  (void)length;
}
EXPORT void memory_thread() {
  std::thread worker([] { std::vector<int> numbers(1000, 1); });
  worker.join();
}
// A thrown object of the plug-in's own type, kept alive past its handler by an exception_ptr,
// and one made by std::make_exception_ptr: their memory is the library's exception storage.
EXPORT void memory_thrown_object() {
  struct Large {
    char bytes[1 << 16];
  };
  std::exception_ptr kept;
  try {
    throw Large{};
  } catch (const Large& large) {
    volatile char first = large.bytes[0];
    (void)first;
    kept = std::current_exception();
  }
  std::exception_ptr made = std::make_exception_ptr(Large{});
  kept = nullptr;
  made = nullptr;
}
// Messages shared by copies, replaced by assignments, kept by a class of the plug-in's own and by
// std::system_error, caught by value.
EXPORT void memory_exception_copies() {
  struct Own : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  std::runtime_error a(long_text());
  std::runtime_error b(a);
  std::runtime_error c("a message of its own, replaced below");
  c = a;
  b = std::runtime_error(long_text() + "!");
  std::logic_error d(long_text());
  d = std::logic_error("a message of its own, longer than a string keeps in place");
  try {
    throw Own(long_text());
  } catch (std::runtime_error caught) {  // NOLINT(misc-throw-by-value-catch-by-reference)
    volatile char first = caught.what()[0];
    (void)first;
  }
  try {
    throw std::system_error(std::error_code(ENOENT, std::generic_category()), long_text());
  } catch (const std::exception& e) {
    volatile char first = e.what()[0];
    (void)first;
  }
  try {
    throw std::invalid_argument("an invalid argument, with a message that needs memory");
  } catch (const std::logic_error& e) {
    volatile char first = e.what()[0];
    (void)first;
  }
}

// Failures that the C++ library raises for metered code: an index out of range (a formatted
// message), a position past a string's end, a number that is none, bits that do not fit, and
// raisers called directly.
EXPORT void memory_library_failures() {
  std::vector<int> numbers(3);
  const std::string text = "text";
  std::bitset<100> bits;
  bits.set(90);
  for (int i = 0; i < 6; ++i) {
    try {
      switch (i) {
        case 0: (void)numbers.at(7); break;
        case 1: (void)text.substr(9); break;
        case 2: (void)std::stoi(text); break;
        case 3: (void)bits.to_ulong(); break;
        case 4: std::__throw_domain_error("a domain error raised directly, with a message"); break;
        case 5: std::__throw_system_error(EINVAL); break;
      }
    } catch (const std::exception& e) {
      volatile char first = e.what()[0];
      (void)first;
    }
  }
}

namespace {
// Copies `text` to `out` (at most `room` bytes with the terminator); returns its full length.
std::size_t copy_out(const std::string& text, char* out, std::size_t room) {
  if (room != 0) {
    const std::size_t n = std::min(room - 1, text.size());
    text.copy(out, n);
    out[n] = '\0';
  }
  return text.size();
}
}  // namespace

namespace {
std::exception_ptr held_exception;
std::optional<std::out_of_range> held_error;
std::vector<std::exception_ptr> held_failures;
std::exception_ptr held_raised;
std::exception_ptr held_length;
}  // namespace

// An exception and an error object kept after the call, each with a message of `bytes` bytes.
// And `failures` failures of the C++ library's, each an index out of range.
EXPORT void memory_hold_messages(std::size_t bytes, std::size_t failures) {
  held_exception = std::make_exception_ptr(std::runtime_error(std::string(bytes, 'm')));
  held_error.emplace(std::string(bytes, 'o'));
  const std::string text(bytes, 'r');
  try {
    std::__throw_range_error(text.c_str());
  } catch (...) {
    held_raised = std::current_exception();
  }
  held_failures.reserve(failures);
  const std::vector<int> numbers(3);
  for (std::size_t i = 0; i < failures; ++i) {
    try {
      (void)numbers.at(i + 3);
    } catch (...) {
      held_failures.push_back(std::current_exception());
    }
  }
}
EXPORT void memory_drop_messages() {
  held_exception = nullptr;
  held_error.reset();
  held_failures = {};
  held_raised = nullptr;
  held_length = nullptr;
}

// A length error raised directly with a message of `bytes` bytes and kept: the length of the
// message it keeps.
EXPORT std::size_t memory_hold_length_error(std::size_t bytes) {
  const std::string text(bytes, 'l');
  try {
    std::__throw_length_error(text.c_str());
  } catch (const std::length_error& e) {
    held_length = std::current_exception();
    return std::strlen(e.what());
  }
  return 0;
}

// The message of a failure that the library formats: std::vector::at(index) of three elements,
// or (index 0) a format of the caller's with a field width; copied to `out`.
EXPORT std::size_t memory_formatted_failure(std::size_t index, char* out, std::size_t room) {
  try {
    if (index == 0) std::__throw_out_of_range_fmt("x%2000000000dy%s|%zu|%%|%q", "text", 12);
    (void)std::vector<int>(3).at(index);
  } catch (const std::out_of_range& e) {
    return copy_out(e.what(), out, room);
  }
  return 0;
}

EXPORT void memory_exception() {
  try {
    throw std::runtime_error(long_text());
  } catch (const std::exception& e) {
    volatile char first = e.what()[0];
    (void)first;
  }
}


// stream_reads (stream_reads.h) in metered code, its log copied to `out`.
EXPORT std::size_t memory_stream_reads(const char* input, int how, long width, char* out,
                                       std::size_t room) {
  return copy_out(pelmo::metering::testing::stream_reads(
                      input, static_cast<pelmo::metering::testing::StreamRead>(how), width),
                  out, room);
}

// error_text of the code `value` in the generic (0) or the system (1) category, computed in
// metered code, copied to `out`.
EXPORT std::size_t memory_error_text_of(int value, int system, char* out, std::size_t room) {
  return copy_out(error_text(value, system != 0 ? std::system_category() : std::generic_category()),
                  out, room);
}

// The collation key of `text` in the classic locale, computed in metered code, copied to `out`.
EXPORT std::size_t memory_collate_key(const char* text, char* out, std::size_t room) {
  const auto& collate = std::use_facet<std::collate<char>>(std::locale::classic());
  const std::string_view view(text);
  return copy_out(collate.transform(view.data(), view.data() + view.size()), out, room);
}
