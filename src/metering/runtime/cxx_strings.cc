// The C++ library's routines that build a std::string for metered code in the library's compiled
// code, where the string's memory comes from the process's operator new, which the counters never
// see; metered code would then release that memory through the accounted front. The pass sends
// metered code's calls of them here (their names behind the runtime's prefix, c_library.inc):
//   * reading a string from a stream, `>>` and std::getline (explicit specialisations): the
//     library's generic algorithm reads into a string whose memory comes from the accounted front;
//   * std::collate<char>::transform (a locale facet's, whose work stays the library's) and
//     std::locale::name: their results are copied.
// The text is then copied into the caller's string, whose storage is obtained and released
// through the front as metered code's own strings are. The characters read or transformed are
// charged as parsed text and the copy by the byte (charge.h). This file itself is not metered.

#include <istream>
#include <locale>
#include <string>

#include "metering/runtime/charge.h"
#include "metering/runtime/string_layout.h"

// The routines exist under these names in the C++11 strings' ABI only.
#if _GLIBCXX_USE_CXX11_ABI

using pelmo::metering::runtime::accounted_copy;
using pelmo::metering::runtime::assign;
using pelmo::metering::runtime::charge;
using pelmo::metering::runtime::kTextByteFuel;
using pelmo::metering::runtime::Text;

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
  const std::string key = facet->transform(lo, hi);  // the library's memory, released here
  charge(static_cast<std::size_t>(hi - lo) + key.size(), kTextByteFuel);
  return accounted_copy(key);
}

std::string __pelmo_rt__ZNKSt6locale4nameB5cxx11Ev(const std::locale* locale) {
  return accounted_copy(locale->name());  // the library's memory, released here
}
#pragma clang diagnostic pop

}  // extern "C"

#endif  // _GLIBCXX_USE_CXX11_ABI
