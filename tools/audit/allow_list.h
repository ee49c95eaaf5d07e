// The audit's allow-lists, in one place (allow_list.cc) so that they are easy to extend.
#pragma once

#include <string_view>

namespace pelmo::audit {

// A shared library a plug-in may depend on (DT_NEEDED).
bool is_allowed_library(std::string_view soname);
// An undefined dynamic symbol a plug-in may import (its name without a version).
bool is_allowed_import(std::string_view name);
// A function of the toolchain's start files or support library that a plug-in holds without a
// mark of the pass (the C runtime's init/fini glue, AArch64 outline atomics).
bool is_toolchain_function(std::string_view name);
// Of those, the ones that may appear in .init_array / .fini_array.
bool is_toolchain_initialiser(std::string_view name);

// Whether this audit is built with AddressSanitizer, and so audits plug-ins of a sanitizer build
// (their imports, thunks and padded counters included).
bool is_sanitized_build();

}  // namespace pelmo::audit
