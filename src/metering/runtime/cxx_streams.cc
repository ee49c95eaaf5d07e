// Output through the C++ library's own stream buffers, for metered code. Metered code instantiates
// the stream classes and std::basic_streambuf itself (cxx_library.h), so its writes reach a buffer
// through its own sputn and sputc; a buffer of a class that metered code instantiates (a string
// stream's, a buffer class of the plug-in's) then does the work in metered code too. The buffers
// of the standard streams (std::cout's) and of the file streams are the library's, compiled into
// its shared copy, which copies the bytes on to the C library unmetered. The pass sends metered
// code's calls of sputn and sputc here (their names behind the runtime's prefix, c_library.inc):
// a write into a buffer of the library's own classes is charged as plain output (charge.h), any
// other goes on as it was. This file itself is not metered.

#include <atomic>
#include <ext/stdio_filebuf.h>
#include <ext/stdio_sync_filebuf.h>
#include <fstream>
#include <streambuf>
#include <typeinfo>

#include "metering/runtime/charge.h"

namespace {

using pelmo::metering::runtime::charge;
using pelmo::metering::runtime::kOutputByteFuel;

// Whether `buffer` is of one of the library's own buffer classes. Its dynamic type is checked
// once per vtable: the last two vtables seen of each answer are kept.
struct Seen {
  std::atomic<const void*> library{nullptr};
  std::atomic<const void*> other{nullptr};
};
Seen seen;

bool library_buffer(const std::streambuf& buffer) noexcept {
  const void* vtable = *reinterpret_cast<const void* const*>(&buffer);
  if (vtable == seen.library.load(std::memory_order_relaxed)) return true;
  if (vtable == seen.other.load(std::memory_order_relaxed)) return false;
  const std::type_info& type = typeid(buffer);
  const bool library = type == typeid(__gnu_cxx::stdio_sync_filebuf<char>) ||
                       type == typeid(__gnu_cxx::stdio_filebuf<char>) ||
                       type == typeid(std::basic_filebuf<char>);
  (library ? seen.library : seen.other).store(vtable, std::memory_order_relaxed);
  return library;
}

}  // namespace

extern "C" {

// buffer.sputn(text, count)
std::streamsize __pelmo_rt__ZNSt15basic_streambufIcSt11char_traitsIcEE5sputnEPKcl(
    std::streambuf& buffer, const char* text, std::streamsize count) {
  if (count > 0 && library_buffer(buffer)) {
    charge(static_cast<std::size_t>(count), kOutputByteFuel);
  }
  return buffer.sputn(text, count);
}

// buffer.sputc(c)
int __pelmo_rt__ZNSt15basic_streambufIcSt11char_traitsIcEE5sputcEc(std::streambuf& buffer,
                                                                   char c) {
  if (library_buffer(buffer)) charge(1, kOutputByteFuel);
  return buffer.sputc(c);
}

}  // extern "C"
