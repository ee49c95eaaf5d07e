// Output through stream buffers whose code is not metered, for metered code. Metered code
// instantiates the stream classes and std::basic_streambuf itself (cxx_library.h), so its writes
// reach a buffer through its own sputn and sputc, which hand the bytes to the buffer's virtual
// xsputn (sputn) or overflow (sputc, once the put area is full). A buffer whose class metered code
// compiled (a string stream's, a buffer class of the plug-in's) then does the work in metered
// code too. The buffers of the standard streams (std::cout's) and of the file streams are the
// C++ library's, compiled into its shared copy, which copies the bytes on to the C library
// unmetered; so is any class derived from them that keeps their xsputn. The pass sends metered
// code's calls of sputn and sputc here (their names behind the runtime's prefix, c_library.inc):
// when the function the write reaches lies outside the object that this runtime is linked into
// (the metered library), the bytes are charged as plain output (charge.h). This file itself is
// not metered.

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <streambuf>

#include "metering/runtime/charge.h"

namespace {

using pelmo::metering::runtime::charge;
using pelmo::metering::runtime::kOutputByteFuel;

const void* const* vtable_of(const void* object) noexcept {
  return *static_cast<const void* const* const*>(object);
}

// The vtable slots of xsputn and overflow, found by comparing a class that overrides one of them
// with one that overrides nothing: the first slot past the destructors (the first two, in the
// C++ ABI) where the two differ.
struct Plain : std::streambuf {};
struct OwnPut : std::streambuf {
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};
struct OwnOverflow : std::streambuf {
  int_type overflow(int_type) override { return traits_type::eof(); }
};

template <class Overriding>
std::size_t slot_of() noexcept {
  const Plain plain;
  const Overriding overriding;
  const void* const* a = vtable_of(&plain);
  const void* const* b = vtable_of(&overriding);
  std::size_t slot = 2;
  while (a[slot] == b[slot]) ++slot;
  return slot;
}

// The object file (its load address) that holds `address`, or null.
const void* object_of(const void* address) noexcept {
  Dl_info info{};
  return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

const void* own_object() noexcept {
  static const void* const own = object_of(reinterpret_cast<const void*>(&object_of));
  return own;
}

// Whether a write through slot `slot` of `buffer`'s vtable runs code outside the metered
// library. Checked once per vtable: the last vtable seen of each answer is kept.
struct Seen {
  std::atomic<const void*> foreign{nullptr};
  std::atomic<const void*> own{nullptr};
};

bool foreign_code(const std::streambuf& buffer, std::size_t slot, Seen& seen) noexcept {
  const void* const* vtable = vtable_of(&buffer);
  if (vtable == seen.foreign.load(std::memory_order_relaxed)) return true;
  if (vtable == seen.own.load(std::memory_order_relaxed)) return false;
  const bool foreign = object_of(vtable[slot]) != own_object();
  (foreign ? seen.foreign : seen.own).store(vtable, std::memory_order_relaxed);
  return foreign;
}

Seen put_seen;
Seen overflow_seen;

}  // namespace

extern "C" {

// buffer.sputn(text, count)
std::streamsize __pelmo_rt__ZNSt15basic_streambufIcSt11char_traitsIcEE5sputnEPKcl(
    std::streambuf& buffer, const char* text, std::streamsize count) {
  static const std::size_t slot = slot_of<OwnPut>();
  if (count > 0 && foreign_code(buffer, slot, put_seen)) {
    charge(static_cast<std::size_t>(count), kOutputByteFuel);
  }
  return buffer.sputn(text, count);
}

// buffer.sputc(c)
int __pelmo_rt__ZNSt15basic_streambufIcSt11char_traitsIcEE5sputcEc(std::streambuf& buffer,
                                                                   char c) {
  static const std::size_t slot = slot_of<OwnOverflow>();
  if (foreign_code(buffer, slot, overflow_seen)) charge(1, kOutputByteFuel);
  return buffer.sputc(c);
}

}  // extern "C"
