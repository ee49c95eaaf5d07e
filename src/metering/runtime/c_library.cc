// The metered C library routines: each `__pelmo_rt_NAME` (one per line of c_library.inc) does
// what NAME does, through the C library's own routine where one exists, and charges the calling
// thread's pending fuel for the bytes that routine touched (charge.h). Metered code reaches them
// through the pass, which redirects its uses of NAME here; this file itself is not metered.
//
// Routines that allocate (strdup, strndup) obtain their memory through the accounted front, so
// the memory counters see it as they see any allocation of metered code.

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "metering/runtime/charge.h"

using pelmo::metering::runtime::charge;
using pelmo::metering::runtime::kByteFuel;
using pelmo::metering::runtime::kCallFuel;
using pelmo::metering::runtime::kOutputByteFuel;
using pelmo::metering::runtime::kTextByteFuel;

#include <wchar.h>

extern "C" {
void* __pelmo_accounted_malloc(std::size_t size) noexcept;

// The checked forms of _FORTIFY_SOURCE, which the C library exports and its headers reach only
// through compiler builtins.
void* __memcpy_chk(void* to, const void* from, std::size_t n, std::size_t room) noexcept;
// In the checked forms `room` is the size of the destination object in bytes. The C library ends
// the process when a write would go beyond it, so such a call does not return to the wrapper.
void* __memmove_chk(void* to, const void* from, std::size_t n, std::size_t room) noexcept;
void* __mempcpy_chk(void* to, const void* from, std::size_t n, std::size_t room) noexcept;
void* __memset_chk(void* to, int value, std::size_t n, std::size_t room) noexcept;
char* __strcpy_chk(char* to, const char* from, std::size_t room) noexcept;
char* __stpcpy_chk(char* to, const char* from, std::size_t room) noexcept;
char* __strncpy_chk(char* to, const char* from, std::size_t n, std::size_t room) noexcept;
char* __strcat_chk(char* to, const char* from, std::size_t room) noexcept;
char* __strncat_chk(char* to, const char* from, std::size_t n, std::size_t room) noexcept;
// `n` is the limit the caller asked for and `room` the real size of the buffer; a positive `flag`
// also turns on the C library's checks of the format, such as those on %n.
int __vsnprintf_chk(char* to, std::size_t n, int flag, std::size_t room, const char* format,
                    va_list arguments) noexcept;
int __vsprintf_chk(char* to, int flag, std::size_t room, const char* format,
                   va_list arguments) noexcept;
// Streams and descriptors have no destination buffer, hence no `room`: only the checks selected by
// `flag` apply.
int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list arguments);
int __vdprintf_chk(int descriptor, int flag, const char* format, va_list arguments);
}

namespace {

// Bytes from `from` up to, not including, `to`. Both must lie in the same object with `to` not
// before `from`; a negative difference would turn into a huge unsigned count and be charged as
// such.
std::size_t distance(const void* from, const void* to) noexcept {
  return static_cast<std::size_t>(static_cast<const char*>(to) - static_cast<const char*>(from));
}

// A comparison that finds a difference is charged up to the end of the first 64-byte piece that
// differs: short ones (map keys, mostly) for all their bytes, at the C library's own cost alone,
// longer ones after a scan at its speed, at most 63 bytes beyond the difference.
constexpr std::size_t kComparedPiece = 64;

// Comparison of more than one piece. The memcmp over all `n` bytes gives the result, but it tells
// only the order, not the position of the difference, so unequal inputs are scanned again piece by
// piece to find what to charge.
[[gnu::noinline]] int compare_long(const void* a, const void* b, std::size_t n) noexcept {
  int order = memcmp(a, b, n);
  std::size_t at = 0;
  if (order != 0) {
    auto* x = static_cast<const unsigned char*>(a);
    auto* y = static_cast<const unsigned char*>(b);
    // Stops at the first piece that differs, or when at most one piece is left; that last piece
    // needs no look, because the difference must be in it.
    while (n - at > kComparedPiece && memcmp(x + at, y + at, kComparedPiece) == 0) {
      at += kComparedPiece;
    }
  }
  // With n = 200 and the first difference at byte 70, the scan stops at 64 and 128 bytes are
  // charged. With the difference at byte 195 it stops at 192, only 8 bytes remain, and the charge
  // is all 200. Equal inputs are charged `n`.
  charge(order != 0 && n - at > kComparedPiece ? at + kComparedPiece : n);
  return order;
}

// Bytes a comparison of two strings of at most `n` characters is charged for: the shorter
// string and its terminator.
std::size_t compared_string_bytes(const char* a, const char* b, std::size_t n) noexcept {
  // The inner strnlen bounds the outer one, so `b` is not read beyond the length of `a`, and
  // neither string needs a terminator within its first `n` characters. "abc" against "abcdef"
  // without a bound gives 3 + 1 = 4; with n = 2 it gives 2, since no terminator is reached. The
  // charge does not shrink when the strings differ early: "abc" against "xyz" costs 4 as well.
  std::size_t shorter = strnlen(b, strnlen(a, n));
  return shorter < n ? shorter + 1 : n;
}

// Text that a conversion parsed: up to where it stopped, at least its first character.
std::size_t parsed_bytes(const char* text, const char* end) noexcept {
  // The 1 stands for the character at which parsing stopped: "42abc" read as a decimal number
  // stops after 2 characters and counts 3. Where nothing was converted, `end` equals `text` and
  // the result is 1; a null `end` is treated the same way.
  return (end != nullptr && end > text ? distance(text, end) : 0) + 1;
}

// qsort's comparison and its caller's, each call charged for the two elements it reads.
struct Comparison {
  // Exactly one of the two function pointers is set, by qsort or by qsort_r; `argument` has a
  // meaning only together with `with_argument`.
  int (*plain)(const void*, const void*);
  int (*with_argument)(const void*, const void*, void*);
  void* argument;
  // Computed once per sort, because the element size is the same for each comparison.
  std::int64_t fuel;  // per call
};

// Has the signature qsort_r expects, so the record arrives through `context`. The fuel is added
// before the caller's function runs, so a comparison that throws has already been paid for.
int charged_comparison(const void* a, const void* b, void* context) {
  auto* c = static_cast<Comparison*>(context);
  pelmo::metering::runtime::add_pending(c->fuel);
  return c->plain != nullptr ? c->plain(a, b) : c->with_argument(a, b, c->argument);
}

std::int64_t comparison_fuel(std::size_t size) noexcept {
  // Two elements are read per comparison: for 8-byte elements this is the fuel of 16 bytes on top
  // of the fixed cost of a call.
  return kCallFuel + pelmo::metering::runtime::bytes_fuel(2 * size, kByteFuel);
}

// Formatted output that produced `written` bytes (negative: failed) from `format`.
void charge_formatted(const char* format, int written) noexcept {
  // Printing 12345 with "%d" counts 2 format bytes and 5 output bytes, 7 in all. The format is
  // charged even when the output failed. For the snprintf family `written` is the length the full
  // text would have had, so a truncated result is charged for the untruncated length.
  charge(strlen(format) + (written > 0 ? static_cast<std::size_t>(written) : 0), kTextByteFuel);
}

}  // namespace

extern "C" {

// Memory.

void* __pelmo_rt_memcpy(void* to, const void* from, std::size_t n) noexcept {
  // The size is known beforehand here, so the charge comes first and the return value passes
  // straight through. Routines that search have to run first, because their charge depends on
  // where they stopped.
  charge(n);
  return memcpy(to, from, n);
}
void* __pelmo_rt_mempcpy(void* to, const void* from, std::size_t n) noexcept {
  charge(n);
  return mempcpy(to, from, n);
}
void* __pelmo_rt_memmove(void* to, const void* from, std::size_t n) noexcept {
  charge(n);
  return memmove(to, from, n);
}
void* __pelmo_rt_memset(void* to, int value, std::size_t n) noexcept {
  charge(n);
  return memset(to, value, n);
}
int __pelmo_rt_memcmp(const void* a, const void* b, std::size_t n) noexcept {
  // Up to 64 bytes are charged in full wherever the difference lies, which saves the second scan;
  // 65 bytes or more go to compare_long.
  if (n > kComparedPiece) return compare_long(a, b, n);
  charge(n);
  return memcmp(a, b, n);
}
int __pelmo_rt_bcmp(const void* a, const void* b, std::size_t n) noexcept {
  // Returns memcmp's ordered result, which satisfies bcmp's weaker promise of zero or nonzero, and
  // charges once, in the callee.
  return __pelmo_rt_memcmp(a, b, n);
}
void* __pelmo_rt_memchr(const void* s, int c, std::size_t n) noexcept {
  void* found = const_cast<void*>(memchr(s, c, n));
  // The matching byte was read too: a hit at offset 9 counts 10 bytes. A miss has read all `n`.
  charge(found != nullptr ? distance(s, found) + 1 : n);
  return found;
}
void* __pelmo_rt_memrchr(const void* s, int c, std::size_t n) noexcept {
  void* found = const_cast<void*>(memrchr(s, c, n));
  // The search runs backwards from the end, so a hit at offset 90 of 100 has read bytes 90 to 99
  // and counts 10. Here the distance is what was not read.
  charge(found != nullptr ? n - distance(s, found) : n);
  return found;
}
void* __pelmo_rt_memmem(const void* haystack, std::size_t haystack_size, const void* needle,
                        std::size_t needle_size) noexcept {
  void* found = memmem(haystack, haystack_size, needle, needle_size);
  // A 4-byte needle found at offset 10 counts 14 bytes; one that is absent counts the whole
  // haystack plus the needle.
  charge((found != nullptr ? distance(haystack, found) : haystack_size) + needle_size);
  return found;
}

void* __pelmo_rt_memccpy(void* to, const void* from, int c, std::size_t n) noexcept {
  void* end = memccpy(to, from, c, n);
  // memccpy returns the address just after the copied `c` in the destination, so the distance
  // already includes that byte and needs no 1 added. Null means `c` did not occur and all `n`
  // bytes were copied.
  charge(end != nullptr ? distance(to, end) : n);
  return end;
}
void* __pelmo_rt_rawmemchr(const void* s, int c) noexcept {
  void* found = const_cast<void*>(rawmemchr(s, c));
  // No null check: rawmemchr has no bound and requires that `c` occurs, so it has no result for a
  // miss.
  charge(distance(s, found) + 1);
  return found;
}
// The source comes first, the reverse of memmove's order. bcopy allows overlapping regions, so
// memcpy could not stand in for memmove here.
void __pelmo_rt_bcopy(const void* from, void* to, std::size_t n) noexcept {
  charge(n);
  memmove(to, from, n);
}
void __pelmo_rt_bzero(void* to, std::size_t n) noexcept {
  charge(n);
  memset(to, 0, n);
}
void __pelmo_rt_explicit_bzero(void* to, std::size_t n) noexcept {
  charge(n);
  // A plain memset could be dropped by the compiler when the memory is not read afterwards;
  // explicit_bzero is kept.
  explicit_bzero(to, n);
}
wchar_t* __pelmo_rt_wmemcpy(wchar_t* to, const wchar_t* from, std::size_t n) noexcept {
  // `n` counts wide characters while fuel counts bytes: 10 characters of 4 bytes are charged as
  // 40.
  charge(n * sizeof(wchar_t));
  return wmemcpy(to, from, n);
}
wchar_t* __pelmo_rt_wmemmove(wchar_t* to, const wchar_t* from, std::size_t n) noexcept {
  charge(n * sizeof(wchar_t));
  return wmemmove(to, from, n);
}
wchar_t* __pelmo_rt_wmemset(wchar_t* to, wchar_t value, std::size_t n) noexcept {
  charge(n * sizeof(wchar_t));
  return wmemset(to, value, n);
}
std::size_t __pelmo_rt_wcslen(const wchar_t* s) noexcept {
  std::size_t length = wcslen(s);
  // The terminator is a whole wide character, so it is added before the multiplication.
  charge((length + 1) * sizeof(wchar_t));
  return length;
}

// Strings.

std::size_t __pelmo_rt_strlen(const char* s) noexcept {
  std::size_t length = strlen(s);
  charge(length + 1);
  return length;
}
std::size_t __pelmo_rt_strnlen(const char* s, std::size_t n) noexcept {
  std::size_t length = strnlen(s, n);
  // A length below `n` means that the terminator was read as well; at length `n` the scan stopped
  // at the bound without looking further.
  charge(length < n ? length + 1 : n);
  return length;
}
char* __pelmo_rt_strchr(const char* s, int c) noexcept {
  char* found = const_cast<char*>(strchr(s, c));
  // Searching for '\0' finds the terminator itself, so that case gives the same count as a miss:
  // the length plus 1.
  charge(found != nullptr ? distance(s, found) + 1 : strlen(s) + 1);
  return found;
}
char* __pelmo_rt_strrchr(const char* s, int c) noexcept {
  // The last occurrence is certain only once the terminator is reached, so the whole string is
  // charged wherever the match lies.
  charge(strlen(s) + 1);
  return const_cast<char*>(strrchr(s, c));
}
int __pelmo_rt_strcmp(const char* a, const char* b) noexcept {
  // SIZE_MAX serves as "no bound", which lets strcmp share the helper with strncmp.
  charge(compared_string_bytes(a, b, SIZE_MAX));
  return strcmp(a, b);
}
int __pelmo_rt_strncmp(const char* a, const char* b, std::size_t n) noexcept {
  charge(compared_string_bytes(a, b, n));
  return strncmp(a, b, n);
}
char* __pelmo_rt_strstr(const char* haystack, const char* needle) noexcept {
  char* found = const_cast<char*>(strstr(haystack, needle));
  std::size_t needle_size = strlen(needle);
  // A 3-character needle found at offset 10 counts 10 + 3 + 1 = 14. On a miss the haystack's full
  // length replaces the offset.
  charge((found != nullptr ? distance(haystack, found) : strlen(haystack)) + needle_size + 1);
  return found;
}
std::size_t __pelmo_rt_strspn(const char* s, const char* accept) noexcept {
  std::size_t span = strspn(s, accept);
  // The span, the character that ended it, and the set. "123abc" against the ten digits gives 3 +
  // 1 + 10 = 14. The length of the set is counted once, not once per character of `s`.
  charge(span + 1 + strlen(accept));
  return span;
}
std::size_t __pelmo_rt_strcspn(const char* s, const char* reject) noexcept {
  std::size_t span = strcspn(s, reject);
  charge(span + 1 + strlen(reject));
  return span;
}
char* __pelmo_rt_strpbrk(const char* s, const char* accept) noexcept {
  char* found = const_cast<char*>(strpbrk(s, accept));
  charge((found != nullptr ? distance(s, found) : strlen(s)) + 1 + strlen(accept));
  return found;
}
char* __pelmo_rt_strcpy(char* to, const char* from) noexcept {
  charge(strlen(from) + 1);
  return strcpy(to, from);
}
char* __pelmo_rt_stpcpy(char* to, const char* from) noexcept {
  char* end = stpcpy(to, from);
  // stpcpy returns the address of the terminator it wrote, so the length follows from the result
  // without a separate strlen.
  charge(distance(to, end) + 1);
  return end;
}
char* __pelmo_rt_strncpy(char* to, const char* from, std::size_t n) noexcept {
  charge(n);  // strncpy fills the whole destination
  return strncpy(to, from, n);
}
char* __pelmo_rt_strcat(char* to, const char* from) noexcept {
  // Must come before the call: strcat lengthens `to`, and measuring afterwards would count `from`
  // twice. Appending "cde" to "ab" counts 2 + 3 + 1 = 6, the walk over the old text included.
  charge(strlen(to) + strlen(from) + 1);
  return strcat(to, from);
}
char* __pelmo_rt_strncat(char* to, const char* from, std::size_t n) noexcept {
  // strnlen, because `from` need not be terminated within its first `n` characters.
  charge(strlen(to) + strnlen(from, n) + 1);
  return strncat(to, from, n);
}
char* __pelmo_rt_strndup(const char* s, std::size_t n) noexcept {
  // The bounded length keeps the read within `n` characters, so `s` may lack a terminator there.
  // With "hello" and n = 3 the copy is "hel" in a block of 4 bytes.
  std::size_t length = strnlen(s, n);
  charge(length + 1);
  auto* copy = static_cast<char*>(__pelmo_accounted_malloc(length + 1));
  // A failed allocation is passed on as null, as strndup does; the fuel charged above is not given
  // back.
  if (copy == nullptr) return nullptr;
  memcpy(copy, s, length);
  copy[length] = '\0';
  return copy;
}
char* __pelmo_rt_strdup(const char* s) noexcept { return __pelmo_rt_strndup(s, SIZE_MAX); }
int __pelmo_rt_strcasecmp(const char* a, const char* b) noexcept {
  charge(compared_string_bytes(a, b, SIZE_MAX));
  return strcasecmp(a, b);
}
int __pelmo_rt_strncasecmp(const char* a, const char* b, std::size_t n) noexcept {
  charge(compared_string_bytes(a, b, n));
  return strncasecmp(a, b, n);
}
char* __pelmo_rt_strcasestr(const char* haystack, const char* needle) noexcept {
  char* found = const_cast<char*>(strcasestr(haystack, needle));
  std::size_t needle_size = strlen(needle);
  charge((found != nullptr ? distance(haystack, found) : strlen(haystack)) + needle_size + 1);
  return found;
}

// The checked forms: charged as the plain ones, checked by the C library.
void* __pelmo_rt___memcpy_chk(void* to, const void* from, std::size_t n,
                              std::size_t room) noexcept {
  charge(n);
  return __memcpy_chk(to, from, n, room);
}
void* __pelmo_rt___memmove_chk(void* to, const void* from, std::size_t n,
                               std::size_t room) noexcept {
  charge(n);
  return __memmove_chk(to, from, n, room);
}
void* __pelmo_rt___mempcpy_chk(void* to, const void* from, std::size_t n,
                               std::size_t room) noexcept {
  charge(n);
  return __mempcpy_chk(to, from, n, room);
}
void* __pelmo_rt___memset_chk(void* to, int value, std::size_t n, std::size_t room) noexcept {
  charge(n);
  return __memset_chk(to, value, n, room);
}
char* __pelmo_rt___strcpy_chk(char* to, const char* from, std::size_t room) noexcept {
  charge(strlen(from) + 1);
  return __strcpy_chk(to, from, room);
}
// The length is measured beforehand, unlike in the plain stpcpy, so the charge is made even if the
// C library's check then ends the process.
char* __pelmo_rt___stpcpy_chk(char* to, const char* from, std::size_t room) noexcept {
  charge(strlen(from) + 1);
  return __stpcpy_chk(to, from, room);
}
char* __pelmo_rt___strncpy_chk(char* to, const char* from, std::size_t n,
                               std::size_t room) noexcept {
  charge(n);
  return __strncpy_chk(to, from, n, room);
}
char* __pelmo_rt___strcat_chk(char* to, const char* from, std::size_t room) noexcept {
  // As in the plain strcat, both lengths are taken before the append changes `to`.
  charge(strlen(to) + strlen(from) + 1);
  return __strcat_chk(to, from, room);
}
char* __pelmo_rt___strncat_chk(char* to, const char* from, std::size_t n,
                               std::size_t room) noexcept {
  charge(strlen(to) + strnlen(from, n) + 1);
  return __strncat_chk(to, from, n, room);
}

// Sorting and searching: every comparison is charged, whether or not the comparison itself is
// metered code.

void __pelmo_rt_qsort(void* base, std::size_t count, std::size_t size,
                      int (*compare)(const void*, const void*)) {
  // No bytes are charged for the call as such; the cost follows from the comparisons, whose number
  // depends on the C library's sorting algorithm and on the order of the input. Moving elements
  // adds nothing.
  charge(0);
  Comparison c{compare, nullptr, nullptr, comparison_fuel(size)};
  // qsort has no argument to hand to its comparison, so qsort_r is used to carry the record. It
  // may live on this stack frame, because the sort is over before the function returns. `compare`
  // may throw, which is why the sorting wrappers are not noexcept.
  qsort_r(base, count, size, charged_comparison, &c);
}
void __pelmo_rt_qsort_r(void* base, std::size_t count, std::size_t size,
                        int (*compare)(const void*, const void*, void*), void* argument) {
  charge(0);
  // qsort_r's only context slot is taken by the record, so the caller's `argument` travels inside
  // it and charged_comparison hands it on.
  Comparison c{nullptr, compare, argument, comparison_fuel(size)};
  qsort_r(base, count, size, charged_comparison, &c);
}
// Searches with its own loop, because the C library's bsearch passes no context through which a
// comparison could be charged. The elements must be sorted consistently with `compare`.
void* __pelmo_rt_bsearch(const void* key, const void* base, std::size_t count, std::size_t size,
                         int (*compare)(const void*, const void*)) {
  charge(0);
  std::int64_t fuel = comparison_fuel(size);
  std::size_t low = 0;
  std::size_t high = count;
  // The candidates are the indexes from `low` up to, not including, `high`. With 7 elements and
  // the key at index 5, the first middle is 3, `low` becomes 4, and the next middle is 4 + 3 / 2 =
  // 5: two comparisons are charged. A count of 0 returns null without calling `compare`.
  while (low < high) {
    // Written this way because low + high could overflow for very large counts.
    std::size_t middle = low + (high - low) / 2;
    const void* element = static_cast<const char*>(base) + middle * size;
    pelmo::metering::runtime::add_pending(fuel);
    // The key is the first argument and the element the second; callers may rely on that order,
    // since the two can have different types.
    int order = compare(key, element);
    // Among several equal elements this returns whichever the halving meets first, not necessarily
    // the lowest index.
    if (order == 0) return const_cast<void*>(element);
    if (order < 0) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return nullptr;
}

// Formatting into memory and conversion from text.

int __pelmo_rt_vsnprintf(char* to, std::size_t n, const char* format, va_list arguments) noexcept {
  // Runs before the charge, since the output length is known only from the result. The call uses
  // up `arguments`, so a caller may afterwards only end the list, not read from it again.
  int written = vsnprintf(to, n, format, arguments);
  charge_formatted(format, written);
  return written;
}
int __pelmo_rt_snprintf(char* to, std::size_t n, const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  // A variadic function cannot pass its `...` on directly, so it goes through the va_list form.
  // The charge is made there; adding one here would count the output twice.
  int written = __pelmo_rt_vsnprintf(to, n, format, arguments);
  va_end(arguments);
  return written;
}
int __pelmo_rt_vsprintf(char* to, const char* format, va_list arguments) noexcept {
  int written = vsprintf(to, format, arguments);
  charge_formatted(format, written);
  return written;
}
int __pelmo_rt_sprintf(char* to, const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  int written = __pelmo_rt_vsprintf(to, format, arguments);
  va_end(arguments);
  return written;
}
int __pelmo_rt___vsnprintf_chk(char* to, std::size_t n, int flag, std::size_t room,
                               const char* format, va_list arguments) noexcept {
  int written = __vsnprintf_chk(to, n, flag, room, format, arguments);
  charge_formatted(format, written);
  return written;
}
int __pelmo_rt___snprintf_chk(char* to, std::size_t n, int flag, std::size_t room,
                              const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  int written = __pelmo_rt___vsnprintf_chk(to, n, flag, room, format, arguments);
  va_end(arguments);
  return written;
}
int __pelmo_rt___vsprintf_chk(char* to, int flag, std::size_t room, const char* format,
                              va_list arguments) noexcept {
  int written = __vsprintf_chk(to, flag, room, format, arguments);
  charge_formatted(format, written);
  return written;
}
int __pelmo_rt___sprintf_chk(char* to, int flag, std::size_t room, const char* format,
                             ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  int written = __pelmo_rt___vsprintf_chk(to, flag, room, format, arguments);
  va_end(arguments);
  return written;
}
int __pelmo_rt_vsscanf(const char* text, const char* format, va_list arguments) noexcept {
  // vsscanf does not report where it stopped, so the whole text is charged, even if the format
  // reads a single number from its start. Reading a long text by repeated calls therefore pays for
  // the remaining tail each time.
  charge(strlen(text) + strlen(format), kTextByteFuel);
  return vsscanf(text, format, arguments);
}
int __pelmo_rt_sscanf(const char* text, const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  int converted = __pelmo_rt_vsscanf(text, format, arguments);
  va_end(arguments);
  return converted;
}
int __pelmo_rt___isoc99_vsscanf(const char* text, const char* format, va_list arguments) noexcept {
  // The C library's headers may turn a call of sscanf into one of the __isoc99 names; sharing one
  // implementation charges both spellings alike.
  return __pelmo_rt_vsscanf(text, format, arguments);
}
int __pelmo_rt___isoc99_sscanf(const char* text, const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  int converted = __pelmo_rt_vsscanf(text, format, arguments);
  va_end(arguments);
  return converted;
}

// Expects the parameter list to name `text` and `end`, which the body uses. The conversion writes
// its stop position to a local, so the parsed length is known even when the caller passes a null
// `end`; the position is then copied out if it was asked for.
#define PELMO_CONVERSION(type, name, parameters, arguments)        \
  type __pelmo_rt_##name parameters noexcept {                    \
    char* stop = nullptr;                                         \
    type value = name arguments;                                  \
    charge(parsed_bytes(text, stop), kTextByteFuel);              \
    if (end != nullptr) *end = stop;                              \
    return value;                                                 \
  }
// The parentheses around the parameters and the arguments keep their commas within one macro
// argument each.
PELMO_CONVERSION(long, strtol, (const char* text, char** end, int base), (text, &stop, base))
PELMO_CONVERSION(unsigned long, strtoul, (const char* text, char** end, int base),
                 (text, &stop, base))
PELMO_CONVERSION(long long, strtoll, (const char* text, char** end, int base), (text, &stop, base))
PELMO_CONVERSION(unsigned long long, strtoull, (const char* text, char** end, int base),
                 (text, &stop, base))
PELMO_CONVERSION(float, strtof, (const char* text, char** end), (text, &stop))
PELMO_CONVERSION(double, strtod, (const char* text, char** end), (text, &stop))
PELMO_CONVERSION(long double, strtold, (const char* text, char** end), (text, &stop))
#undef PELMO_CONVERSION

int __pelmo_rt_atoi(const char* text) noexcept {
  // Converts as long and then narrows, so a value outside the range of int loses its upper bits:
  // with a 64-bit long, "4294967297" gives 1. The charge is made in strtol.
  return static_cast<int>(__pelmo_rt_strtol(text, nullptr, 10));
}
long __pelmo_rt_atol(const char* text) noexcept { return __pelmo_rt_strtol(text, nullptr, 10); }
long long __pelmo_rt_atoll(const char* text) noexcept {
  return __pelmo_rt_strtoll(text, nullptr, 10);
}
double __pelmo_rt_atof(const char* text) noexcept { return __pelmo_rt_strtod(text, nullptr); }

// Output to streams and descriptors.

int __pelmo_rt_vfprintf(FILE* stream, const char* format, va_list arguments) {
  int written = vfprintf(stream, format, arguments);
  // Formatted output is charged at the text rate, format included, while puts, fputs, fwrite and
  // write use the output rate.
  charge_formatted(format, written);
  return written;
}
int __pelmo_rt_fprintf(FILE* stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = __pelmo_rt_vfprintf(stream, format, arguments);
  va_end(arguments);
  return written;
}
int __pelmo_rt_vprintf(const char* format, va_list arguments) {
  return __pelmo_rt_vfprintf(stdout, format, arguments);
}
int __pelmo_rt_printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = __pelmo_rt_vfprintf(stdout, format, arguments);
  va_end(arguments);
  return written;
}
int __pelmo_rt_vdprintf(int descriptor, const char* format, va_list arguments) {
  int written = vdprintf(descriptor, format, arguments);
  charge_formatted(format, written);
  return written;
}
int __pelmo_rt_dprintf(int descriptor, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = __pelmo_rt_vdprintf(descriptor, format, arguments);
  va_end(arguments);
  return written;
}
int __pelmo_rt___vfprintf_chk(FILE* stream, int flag, const char* format, va_list arguments) {
  int written = __vfprintf_chk(stream, flag, format, arguments);
  charge_formatted(format, written);
  return written;
}
int __pelmo_rt___fprintf_chk(FILE* stream, int flag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = __pelmo_rt___vfprintf_chk(stream, flag, format, arguments);
  va_end(arguments);
  return written;
}
int __pelmo_rt___vprintf_chk(int flag, const char* format, va_list arguments) {
  return __pelmo_rt___vfprintf_chk(stdout, flag, format, arguments);
}
int __pelmo_rt___printf_chk(int flag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = __pelmo_rt___vfprintf_chk(stdout, flag, format, arguments);
  va_end(arguments);
  return written;
}
int __pelmo_rt___vdprintf_chk(int descriptor, int flag, const char* format, va_list arguments) {
  int written = __vdprintf_chk(descriptor, flag, format, arguments);
  charge_formatted(format, written);
  return written;
}
int __pelmo_rt___dprintf_chk(int descriptor, int flag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = __pelmo_rt___vdprintf_chk(descriptor, flag, format, arguments);
  va_end(arguments);
  return written;
}
int __pelmo_rt_puts(const char* text) {
  // The extra byte is the newline that puts appends: "hi" counts 3 here and 2 with fputs, which
  // adds nothing.
  charge(strlen(text) + 1, kOutputByteFuel);
  return puts(text);
}
int __pelmo_rt_fputs(const char* text, FILE* stream) {
  charge(strlen(text), kOutputByteFuel);
  return fputs(text, stream);
}
std::size_t __pelmo_rt_fwrite(const void* data, std::size_t size, std::size_t count,
                              FILE* stream) {
  std::size_t bytes = 0;
  // If size * count does not fit in size_t, SIZE_MAX is charged instead of the wrapped product,
  // which could be tiny. The charge covers the bytes requested, even if the stream accepts fewer.
  charge(__builtin_mul_overflow(size, count, &bytes) ? SIZE_MAX : bytes, kOutputByteFuel);
  return fwrite(data, size, count, stream);
}
ssize_t __pelmo_rt_write(int descriptor, const void* data, std::size_t n) {
  // Charged for the `n` bytes requested, before the outcome is known: a short or failed write
  // costs the same, and a retry for the rest is charged again.
  charge(n, kOutputByteFuel);
  return write(descriptor, data, n);
}

}  // extern "C"
