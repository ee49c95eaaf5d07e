// A metered library for the runtime tests: each route does one piece of work twice, once through
// the C or C++ library routine that metered code would call for it and once as a plain loop
// of metered code, so that a test host can compare what the two cost. `prepare(n)` sets up the
// data of n bytes beforehand, so that a measured call does only the work.
//
// Built with -fno-builtin: the optimiser must not turn the plain loops into calls of the very
// routines they are compared with. Calls of __builtin_mem* still become the compiler's memory
// intrinsics, which is what the intrinsic routes want.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::size_t size;
std::string text;     // `size` letters and a terminator; "zzzz" only at the end
std::string same;     // a copy of `text`
std::string scratch;  // `size` + 1 bytes to write into
std::string numbers;  // size / 8 numbers of seven digits, each followed by a space
std::vector<int> unsorted, sorted;  // size / 4 values each
std::FILE* discard;

int compare_ints(const void* a, const void* b) {
  int x = *static_cast<const int*>(a);
  int y = *static_cast<const int*>(b);
  return (x > y) - (x < y);
}

}  // namespace

EXPORT void prepare(std::size_t n) {
  size = n;
  text.assign(n + 1, '\0');
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 7);
  if (n >= 4) std::memcpy(&text[n - 4], "zzzz", 4);
  same = text;
  scratch.assign(n + 1, 'y');
  numbers.clear();
  for (std::size_t i = 0; i < n / 8; ++i) numbers += std::to_string(1000000 + i) + " ";
  unsorted.resize(n / 4);
  std::uint32_t state = 12345;
  for (int& v : unsorted) {
    state = state * 1103515245u + 12345u;
    v = static_cast<int>(state >> 8);
  }
  sorted.resize(n / 4);
  for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = static_cast<int>(2 * i);
  if (discard == nullptr) discard = std::fopen("/dev/null", "w");
}

// Copies and fills of `size` bytes.
EXPORT std::int64_t lib_memcpy() {
  std::memcpy(scratch.data(), text.data(), size);
  return scratch[size / 2];
}
EXPORT std::int64_t lib_memcpy_intrinsic() {
  __builtin_memcpy(scratch.data(), text.data(), size);
  return scratch[size / 2];
}
// The checked form that _FORTIFY_SOURCE makes of it.
extern "C" void* __memcpy_chk(void* to, const void* from, std::size_t n, std::size_t room);
EXPORT std::int64_t lib_memcpy_checked() {
  __memcpy_chk(scratch.data(), text.data(), size, scratch.size());
  return scratch[size / 2];
}
EXPORT std::int64_t loop_memcpy() {
  for (std::size_t i = 0; i < size; ++i) scratch[i] = text[i];
  return scratch[size / 2];
}
EXPORT std::int64_t lib_memmove() {
  std::memmove(scratch.data() + 1, scratch.data(), size);
  return scratch[size];
}
EXPORT std::int64_t lib_memmove_intrinsic() {
  __builtin_memmove(scratch.data() + 1, scratch.data(), size);
  return scratch[size];
}
EXPORT std::int64_t loop_memmove() {
  for (std::size_t i = size; i > 0; --i) scratch[i] = scratch[i - 1];
  return scratch[size];
}
EXPORT std::int64_t lib_memset() {
  std::memset(scratch.data(), 'z', size);
  return scratch[size / 2];
}
EXPORT std::int64_t lib_memset_intrinsic() {
  __builtin_memset(scratch.data(), 'z', size);
  return scratch[size / 2];
}
EXPORT std::int64_t loop_memset() {
  for (std::size_t i = 0; i < size; ++i) scratch[i] = 'z';
  return scratch[size / 2];
}

// Comparisons of two equal texts of `size` bytes.
EXPORT std::int64_t lib_memcmp() { return std::memcmp(text.data(), same.data(), size); }
EXPORT std::int64_t lib_strcmp() { return std::strcmp(text.c_str(), same.c_str()); }
EXPORT std::int64_t loop_compare() {
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] != same[i]) return text[i] - same[i];
  }
  return 0;
}

// Searches of `size` bytes that find their target at the end.
EXPORT std::int64_t lib_memchr() {
  return static_cast<const char*>(std::memchr(text.data(), 'z', size)) - text.data();
}
EXPORT std::int64_t lib_strchr() { return std::strchr(text.c_str(), 'z') - text.c_str(); }
EXPORT std::int64_t loop_find_byte() {
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] == 'z') return static_cast<std::int64_t>(i);
  }
  return -1;
}
EXPORT std::int64_t lib_strlen() { return static_cast<std::int64_t>(std::strlen(text.c_str())); }
EXPORT std::int64_t loop_strlen() {
  const char* s = text.c_str();
  std::size_t i = 0;
  while (s[i] != '\0') ++i;
  return static_cast<std::int64_t>(i);
}
EXPORT std::int64_t lib_strstr() { return std::strstr(text.c_str(), "zzzz") - text.c_str(); }
EXPORT std::int64_t lib_memmem() {
  return static_cast<const char*>(memmem(text.data(), size, "zzzz", 4)) - text.data();
}
EXPORT std::int64_t lib_string_find() {
  return static_cast<std::int64_t>(std::string_view(text.data(), size).find("zzzz"));
}
EXPORT std::int64_t loop_search() {
  for (std::size_t i = 0; i + 4 <= size; ++i) {
    std::size_t k = 0;
    while (k < 4 && text[i + k] == 'z') ++k;
    if (k == 4) return static_cast<std::int64_t>(i);
  }
  return -1;
}
EXPORT std::int64_t lib_string_replace() {
  scratch.replace(0, size, text, 0, size);
  return scratch[size / 2];
}

// Sorting `size` / 4 integers: qsort with a metered comparison, qsort with an unmetered one (of
// another library, compiled without metering), and a heap sort of metered code, which makes
// about as many comparisons.
extern "C" int plain_compare_ints(const void* a, const void* b);
EXPORT std::int64_t lib_qsort() {
  std::qsort(unsorted.data(), unsorted.size(), sizeof(int), compare_ints);
  return unsorted.front();
}
EXPORT std::int64_t lib_qsort_unmetered_comparison() {
  std::qsort(unsorted.data(), unsorted.size(), sizeof(int), plain_compare_ints);
  return unsorted.back();
}
EXPORT std::int64_t loop_sort() {
  std::vector<int>& values = unsorted;
  auto sift = [&](std::size_t root, std::size_t end) {
    while (2 * root + 1 < end) {
      std::size_t child = 2 * root + 1;
      if (child + 1 < end && compare_ints(&values[child], &values[child + 1]) < 0) ++child;
      if (compare_ints(&values[root], &values[child]) >= 0) return;
      std::swap(values[root], values[child]);
      root = child;
    }
  };
  std::size_t count = values.size();
  for (std::size_t i = count / 2; i-- > 0;) sift(i, count);
  for (std::size_t end = count; end-- > 1;) {
    std::swap(values[0], values[end]);
    sift(0, end);
  }
  return values.front();
}
EXPORT std::int64_t lib_bsearch() {
  std::int64_t found = 0;
  for (std::size_t i = 0; i < sorted.size(); i += 16) {
    int key = static_cast<int>(2 * i);
    found += std::bsearch(&key, sorted.data(), sorted.size(), sizeof(int), compare_ints) != nullptr;
  }
  return found;
}
EXPORT std::int64_t loop_bsearch() {
  std::int64_t found = 0;
  for (std::size_t i = 0; i < sorted.size(); i += 16) {
    int key = static_cast<int>(2 * i);
    std::size_t low = 0, high = sorted.size();
    while (low < high) {
      std::size_t middle = low + (high - low) / 2;
      int order = compare_ints(&key, &sorted[middle]);
      if (order == 0) {
        ++found;
        break;
      }
      if (order < 0) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
  }
  return found;
}

// Formatting `size` / 8 numbers of seven digits.
EXPORT std::int64_t lib_snprintf() {
  char out[32];
  std::int64_t total = 0;
  for (std::size_t i = 0; i < size / 8; ++i) {
    total += std::snprintf(out, sizeof out, "%d", 1000000 + static_cast<int>(i));
  }
  return total;
}
EXPORT std::int64_t lib_ostringstream() {
  std::ostringstream out;
  for (std::size_t i = 0; i < size / 8; ++i) out << 1000000 + i << ' ';
  return static_cast<std::int64_t>(out.tellp());
}
EXPORT std::int64_t loop_format() {
  char out[32];
  std::int64_t total = 0;
  for (std::size_t i = 0; i < size / 8; ++i) {
    unsigned value = 1000000 + static_cast<unsigned>(i);
    char reversed[16];
    int length = 0;
    do {
      reversed[length++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int k = 0; k < length; ++k) out[k] = reversed[length - 1 - k];
    out[length] = '\0';
    total += length + out[0];
  }
  return total;
}

// Parsing the `size` / 8 numbers.
EXPORT std::int64_t lib_strtol() {
  const char* at = numbers.c_str();
  std::int64_t total = 0;
  for (char* end = nullptr;; at = end) {
    long value = std::strtol(at, &end, 10);
    if (end == at) break;
    total += value;
  }
  return total;
}
EXPORT std::int64_t lib_strtod() {
  const char* at = numbers.c_str();
  double total = 0;
  for (char* end = nullptr;; at = end) {
    double value = std::strtod(at, &end);
    if (end == at) break;
    total += value;
  }
  return static_cast<std::int64_t>(total);
}
EXPORT std::int64_t lib_stol() {
  std::int64_t total = 0;
  std::size_t parsed = 0;
  for (std::size_t at = 0; at < numbers.size(); at += parsed + 1) {
    total += std::stol(std::string(numbers, at, 8), &parsed);
  }
  return total;
}
EXPORT std::int64_t lib_istringstream() {
  std::istringstream in(numbers);
  std::int64_t total = 0;
  for (long value = 0; in >> value;) total += value;
  return total;
}
EXPORT std::int64_t loop_parse() {
  std::int64_t total = 0;
  std::int64_t value = 0;
  for (char c : numbers) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
    } else {
      total += value;
      value = 0;
    }
  }
  return total;
}

// Output of `size` bytes to a stream that discards it (standard output: the test host sends it
// to /dev/null).
EXPORT std::int64_t lib_fwrite() {
  return static_cast<std::int64_t>(std::fwrite(text.data(), 1, size, discard));
}
EXPORT std::int64_t lib_ostream_write() {
  std::ostringstream out;
  out.write(text.data(), static_cast<std::streamsize>(size));
  return static_cast<std::int64_t>(out.tellp());
}
EXPORT std::int64_t loop_output() {
  std::int64_t written = 0;
  for (std::size_t i = 0; i < size; ++i) written += std::fputc(text[i], discard) != EOF;
  return written;
}
EXPORT std::int64_t lib_cout_write() {
  std::cout.write(text.data(), static_cast<std::streamsize>(size)).flush();
  return static_cast<std::int64_t>(size);
}
// A file buffer of a class of the plug-in's own that keeps the C++ library's xsputn and overflow.
EXPORT std::int64_t lib_derived_filebuf_write() {
  struct Discarding : std::filebuf {};
  Discarding buffer;
  buffer.open("/dev/null", std::ios::out);
  std::ostream out(&buffer);
  out.write(text.data(), static_cast<std::streamsize>(size));
  for (std::size_t i = 0; i < 64; ++i) out.put(text[i]);
  out.flush();
  return static_cast<std::int64_t>(size);
}

// Fills the buffer `times` times, unless the budget ends the process first.
EXPORT std::int64_t lib_memset_times(std::int64_t times) {
  for (std::int64_t i = 0; i < times; ++i) std::memset(scratch.data(), 'f', size);
  return times;
}

// Calls charged for huge counts that do no work (a needle longer than the haystack), one after
// another without a loop, so no commit falls between them: 130 charges of 2^56 would pass 2^63.
#define PELMO_TEN_OVERCHARGES                                                     \
  for_huge_count(); for_huge_count(); for_huge_count(); for_huge_count(); \
  for_huge_count(); for_huge_count(); for_huge_count(); for_huge_count(); \
  for_huge_count(); for_huge_count();
namespace {
std::int64_t found_by_overcharges;
[[gnu::always_inline]] inline void for_huge_count() {
  found_by_overcharges +=
      memmem(text.data(), 1, text.data(), std::size_t{1} << 60) != nullptr;
}
}  // namespace
EXPORT std::int64_t lib_overcharges() {
  PELMO_TEN_OVERCHARGES PELMO_TEN_OVERCHARGES PELMO_TEN_OVERCHARGES PELMO_TEN_OVERCHARGES
  PELMO_TEN_OVERCHARGES PELMO_TEN_OVERCHARGES PELMO_TEN_OVERCHARGES PELMO_TEN_OVERCHARGES
  PELMO_TEN_OVERCHARGES PELMO_TEN_OVERCHARGES PELMO_TEN_OVERCHARGES PELMO_TEN_OVERCHARGES
  PELMO_TEN_OVERCHARGES
  return found_by_overcharges;
}
