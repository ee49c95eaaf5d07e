// The messages of error codes and conditions, which the C++ library's compiled code builds
// (std::error_category's virtual message, called by the inline members error_code::message and
// error_condition::message, which std::system_error's constructors use too). Their memory comes
// from the process's operator new, which the counters never see, and metered code would release
// it through the accounted front. The pass sends metered code's calls here (c_library.inc): the
// library's text is copied into a string whose storage comes from the front, charged by the
// byte, and the library's own released here. In a file of its own, apart from the stream and
// locale routines, so that a plug-in that uses error codes links nothing more of the library
// (the audit accepts the error categories, not the streams). This file itself is not metered.

#include <string>
#include <system_error>

#include "metering/runtime/string_layout.h"

#if _GLIBCXX_USE_CXX11_ABI

using pelmo::metering::runtime::accounted_copy;

// Each has the signature of the member it stands for: the object first, the string returned
// through the caller's return slot.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
extern "C" {

std::string __pelmo_rt__ZNKSt10error_code7messageB5cxx11Ev(const std::error_code* code) {
  return accounted_copy(code->message());
}

std::string __pelmo_rt__ZNKSt15error_condition7messageB5cxx11Ev(
    const std::error_condition* condition) {
  return accounted_copy(condition->message());
}

}  // extern "C"
#pragma clang diagnostic pop

#endif  // _GLIBCXX_USE_CXX11_ABI
