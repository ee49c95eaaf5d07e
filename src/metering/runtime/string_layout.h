// std::string as the C++ library lays it out, for the runtime's routines that hand metered code a
// string whose storage comes from the accounted front (cxx_strings.cc, cxx_error_text.cc).
// Internal to the runtime; not metered.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "metering/metering.h"
#include "metering/runtime/charge.h"

// The layout is that of the C++11 strings' ABI.
#if _GLIBCXX_USE_CXX11_ABI

extern "C" {
void* __pelmo_accounted__Znwm(std::size_t size);
void __pelmo_accounted__ZdlPvm(void* address, std::size_t size) noexcept;
}

namespace pelmo::metering::runtime {

// std::allocator's interface over the accounted front.
template <class T>
struct Accounted {
  using value_type = T;
  Accounted() = default;
  template <class U>
  Accounted(const Accounted<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(pelmo::metering::allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    pelmo::metering::release(p, n * sizeof(T), alignof(T));
  }
  friend bool operator==(const Accounted&, const Accounted&) noexcept { return true; }
};

using Text = std::basic_string<char, std::char_traits<char>, Accounted<char>>;

// std::string in the C++ library's layout (its ABI since the C++11 strings): the pointer to the
// characters, the length, then either the characters themselves (up to 15 and the terminator)
// or the capacity of the heap block the pointer holds.
inline constexpr std::size_t kPointerAt = 0;
inline constexpr std::size_t kLengthAt = sizeof(char*);
inline constexpr std::size_t kLocalAt = kLengthAt + sizeof(std::size_t);
inline constexpr std::size_t kLocalCapacity = 15;
static_assert(sizeof(std::string) == kLocalAt + kLocalCapacity + 1);

template <class T>
inline T field(const std::string& s, std::size_t at) noexcept {
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(&s) + at, sizeof value);
  return value;
}
template <class T>
inline void set_field(std::string& s, std::size_t at, T value) noexcept {
  std::memcpy(reinterpret_cast<char*>(&s) + at, &value, sizeof value);
}

// s.assign(data, size), with s's storage grown as the library's string grows it (to the larger of
// the size and twice the capacity) through the accounted front, and the old block released there.
inline void assign(std::string& s, const char* data, std::size_t size) {
  char* characters = field<char*>(s, kPointerAt);
  const bool local = characters == reinterpret_cast<char*>(&s) + kLocalAt;
  const std::size_t capacity = local ? kLocalCapacity : field<std::size_t>(s, kLocalAt);
  if (size > capacity) {
    if (size > s.max_size()) throw std::length_error("basic_string::assign");
    const std::size_t grown = std::min(std::max(size, 2 * capacity), s.max_size());
    char* block = static_cast<char*>(__pelmo_accounted__Znwm(grown + 1));
    if (!local) __pelmo_accounted__ZdlPvm(characters, capacity + 1);
    characters = block;
    set_field(s, kPointerAt, characters);
    set_field(s, kLocalAt, grown);
  }
  std::memcpy(characters, data, size);
  characters[size] = '\0';
  set_field(s, kLengthAt, size);
  charge(size, kByteFuel);
}

// A copy of `text` (memory the C++ library's compiled code obtained, which the caller releases
// after) in a string whose storage comes from the accounted front.
inline std::string accounted_copy(const std::string& text) {
  std::string out;
  assign(out, text.data(), text.size());
  return out;
}

}  // namespace pelmo::metering::runtime

#endif  // _GLIBCXX_USE_CXX11_ABI
