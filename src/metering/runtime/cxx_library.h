// Included first in every metered C++ translation unit (pelmo_metered() passes it with -include):
// it decides which of the C++ library's templates metered code instantiates itself, and so runs
// metered, instead of calling the copies compiled into the shared C++ library.
//
// The shared library's copies allocate and release through the process's own operator new, which
// the counters never see, while metered code releases what they return through the accounted
// front: a string built there and destroyed here would lower the counters by memory they never
// counted. So metered code instantiates:
//   * std::basic_string: also in C++17 and earlier, where the library declares it instantiated
//     (C++20 and later instantiate it anyway);
//   * the string streams and the stream classes they build on (<sstream>, <istream>, <ostream>,
//     <streambuf>): their buffers, the copies into and out of them, the text they return.
// Everything that holds per-process state stays the shared library's: the locale facets (each
// has a static id; a second copy here would be a different facet to std::locale's lookups),
// std::basic_ios, the file streams and the standard stream objects. Their headers are included
// first, under the library's own declarations, so that the stream headers included after them
// see those declarations already made. What the library declares as explicit specialisations
// stays its own too: reading a std::string from a stream (`>>`, std::getline) among them.
// Nothing here changes a type's layout: objects keep crossing between metered and unmetered code
// (and the host) as before.
#pragma once

#ifdef __cplusplus

#include <bits/c++config.h>

// std::string and what <string> declares with it: its stream insertion, std::allocator<char>.
#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE 0
#include <string>

// -1 is the library's own setting (that of _GLIBCXX_ASSERTIONS) for "every extern template but
// basic_string's", kept for the rest of the translation unit.
#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE -1

#include <bits/locale_classes.h>

// The stream buffer base (no per-process state): its copies in and out of the buffer.
#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE 0
#include <streambuf>
#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE -1

#include <bits/locale_facets.h>
#include <bits/locale_facets_nonio.h>
#include <ios>

#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE 0
#include <istream>
#include <ostream>
#include <sstream>
#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE -1

#endif  // __cplusplus
