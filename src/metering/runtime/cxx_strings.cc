// The C++ library's routines that build a std::string for metered code in the library's compiled
// code, where the string's memory comes from the process's operator new, which the counters never
// see; metered code would then release that memory through the accounted front. The pass sends
// metered code's calls of them here (their names behind the runtime's prefix, c_library.inc):
//   * reading a string from a stream, `>>` and std::getline (explicit specialisations): the
//     library's generic algorithm reads into a string whose memory comes from the accounted front;
//   * std::collate<char>::transform (a locale facet's, whose work stays the library's): its
//     result is copied.
// The text is then copied into the caller's string, whose storage is obtained and released
// through the front as metered code's own strings are. The characters read or transformed are
// charged as parsed text and the copy by the byte (charge.h). This file itself is not metered.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <locale>
#include <new>
#include <string>

#include "metering/metering.h"
#include "metering/runtime/charge.h"

// The routines exist under these names in the C++11 strings' ABI only.
#if _GLIBCXX_USE_CXX11_ABI

extern "C" {
void* __pelmo_accounted__Znwm(std::size_t size);
void __pelmo_accounted__ZdlPvm(void* address, std::size_t size) noexcept;
}

namespace {

using pelmo::metering::runtime::charge;
using pelmo::metering::runtime::kByteFuel;
using pelmo::metering::runtime::kTextByteFuel;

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
constexpr std::size_t kPointerAt = 0;
constexpr std::size_t kLengthAt = sizeof(char*);
constexpr std::size_t kLocalAt = kLengthAt + sizeof(std::size_t);
constexpr std::size_t kLocalCapacity = 15;
static_assert(sizeof(std::string) == kLocalAt + kLocalCapacity + 1);

template <class T>
T field(const std::string& s, std::size_t at) noexcept {
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(&s) + at, sizeof value);
  return value;
}
template <class T>
void set_field(std::string& s, std::size_t at, T value) noexcept {
  std::memcpy(reinterpret_cast<char*>(&s) + at, &value, sizeof value);
}

// s.assign(data, size), with s's storage grown as the library's string grows it (to the larger of
// the size and twice the capacity) through the accounted front, and the old block released there.
void assign(std::string& s, const char* data, std::size_t size) {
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


}  // namespace

extern "C" {

// in >> word. Nothing read means that the extraction failed before it began (it reads at least one
// character once it has begun), and `word` keeps its value then.
std::istream* __pelmo_rt__ZStrsIcSt11char_traitsIcESaIcEERSt13basic_istreamIT_T0_ES7_RNSt7__cxx1112basic_stringIS4_S5_T1_EE(
    std::istream& in, std::string& word) {
  Text text;
  in >> text;
  charge(text.size() + 1, kTextByteFuel);
  if (!text.empty()) assign(word, text.data(), text.size());
  return &in;
}

// std::getline(in, line, delimiter): `line` is replaced once the extraction began, which it does
// when the stream is good.
std::istream* __pelmo_rt__ZSt7getlineIcSt11char_traitsIcESaIcEERSt13basic_istreamIT_T0_ES7_RNSt7__cxx1112basic_stringIS4_S5_T1_EES4_(
    std::istream& in, std::string& line, char delimiter) {
  const bool begins = in.good();
  Text text;
  std::getline(in, text, delimiter);
  charge(text.size() + 1, kTextByteFuel);
  if (begins) assign(line, text.data(), text.size());
  return &in;
}

// std::collate<char>::transform(lo, hi), as a function of the facet: it returns the string as the
// member does (through the caller's return slot).
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
std::string __pelmo_rt__ZNKSt7__cxx117collateIcE9transformEPKcS3_(const std::collate<char>* facet,
                                                                  const char* lo, const char* hi) {
  std::string out;
  {
    const std::string key = facet->transform(lo, hi);  // the library's memory, released here
    charge(static_cast<std::size_t>(hi - lo) + key.size(), kTextByteFuel);
    assign(out, key.data(), key.size());
  }
  return out;
}
#pragma clang diagnostic pop

}  // extern "C"

#endif  // _GLIBCXX_USE_CXX11_ABI
