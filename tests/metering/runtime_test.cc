// The C and C++ library routines that metered code calls cost what the work costs: for each
// route, the same work through the library routine costs at least a tenth of the fuel of the same
// work as a loop of metered code.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <locale>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "stream_reads.h"
#include "support/sanitizers.h"
#include "test_host.h"

namespace pelmo::metering::testing {
namespace {

constexpr std::int64_t kPlenty = std::int64_t{1} << 50;
constexpr std::size_t kBytes = 64 * 1024;

const Library& routes() {
  static Library library(RUNTIME_ROUTES_LIB);
  return library;
}

// Fuel that one call of the library's function `name` consumes, committed at its return.
std::int64_t fuel_of(const char* name) {
  const Library& library = routes();
  *library.words().fuel = kPlenty;
  library.function<void(std::size_t)>("prepare")(kBytes);
  auto* work = library.function<std::int64_t()>(name);
  // Standard output goes to /dev/null meanwhile.
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int discard = open("/dev/null", O_WRONLY);
  dup2(discard, STDOUT_FILENO);
  *library.words().fuel = kPlenty;
  work();
  std::int64_t fuel = kPlenty - *library.words().fuel;
  dup2(saved, STDOUT_FILENO);
  close(discard);
  close(saved);
  return fuel;
}

struct Route {
  const char* routine;  // the work through the library
  const char* loop;     // the same work as metered code
  // Whether the routine is metered yet (see the route's comment).
  bool metered = true;
};

constexpr Route kRoutes[] = {
    {"lib_memcpy", "loop_memcpy"},
    {"lib_memcpy_intrinsic", "loop_memcpy"},
    {"lib_memcpy_checked", "loop_memcpy"},
    {"lib_memmove", "loop_memmove"},
    {"lib_memmove_intrinsic", "loop_memmove"},
    {"lib_memset", "loop_memset"},
    {"lib_memset_intrinsic", "loop_memset"},
    {"lib_memcmp", "loop_compare"},
    {"lib_strcmp", "loop_compare"},
    {"lib_memchr", "loop_find_byte"},
    {"lib_strchr", "loop_find_byte"},
    {"lib_strlen", "loop_strlen"},
    {"lib_strstr", "loop_search"},
    {"lib_memmem", "loop_search"},
    {"lib_string_find", "loop_search"},
    {"lib_string_replace", "loop_memcpy"},
    {"lib_qsort", "loop_sort"},
    {"lib_qsort_unmetered_comparison", "loop_sort"},
    {"lib_bsearch", "loop_bsearch"},
    {"lib_snprintf", "loop_format"},
    {"lib_strtol", "loop_parse"},
    {"lib_strtod", "loop_parse"},
    {"lib_stol", "loop_parse"},
    {"lib_fwrite", "loop_output"},
    {"lib_ostringstream", "loop_format"},
    {"lib_istringstream", "loop_parse"},
    {"lib_ostream_write", "loop_output"},
    // std::cout's buffer is the C++ library's own (stdio_sync_filebuf), which copies into the C
    // library's stream in its compiled code: the runtime charges the bytes handed to it.
    {"lib_cout_write", "loop_output"},
    // So is a buffer of a class of the plug-in's that inherits the library's file buffer code.
    {"lib_derived_filebuf_write", "loop_output"},
};

TEST(MeteredRuntime, LibraryRoutinesCostAtLeastATenthOfTheSameLoop) {
  for (const Route& route : kRoutes) {
    std::int64_t routine = fuel_of(route.routine);
    std::int64_t loop = fuel_of(route.loop);
    ASSERT_GT(loop, std::int64_t{kBytes}) << route.loop << " must do the work it stands for";
    double relative = static_cast<double>(routine) / static_cast<double>(loop);
    std::printf("%-32s %10ld fuel, %-16s %10ld fuel: %.3g\n", route.routine,
                static_cast<long>(routine), route.loop, static_cast<long>(loop), relative);
    if (route.metered) {
      EXPECT_GE(routine * 10, loop) << route.routine << " costs " << relative << " of " << route.loop;
    }
  }
}

// What the routines charge reaches the budget: a loop that does nothing but call one ends when the
// budget is spent, once the calls it paid for are done (a commit every 2^20 fuel: 16 calls here),
// not after twice as many.
TEST(MeteredRuntime, ALoopOfRoutineCallsEndsWhenTheBudgetIsSpent) {
  const Library& library = routes();
  ChildResult child = run_in_child([&] {
    *library.words().fuel = kPlenty;
    library.function<void(std::size_t)>("prepare")(kBytes);
    *library.words().fuel = 1000 * std::int64_t{kBytes};
    library.function<std::int64_t(std::int64_t)>("lib_memset_times")(2000);
  });
  EXPECT_EQ(child.status, 87);
  EXPECT_NE(child.out.find("Runtime signature: "), std::string::npos) << child.out;
}

// Charges never wrap the thread's pending fuel: 130 calls charged 2^56 each with no commit between
// them would pass 2^63 and leave a pending amount below zero, which no commit charges. The budget
// is the largest a host can set, so the ceiling's charge spends part of it and ends nothing.
TEST(MeteredRuntime, ChargesSaturateInsteadOfWrapping) {
  // AddressSanitizer's memmem checks the needle's whole stated range before the call, which here
  // lies far past the text on purpose (the C library reads none of it).
  if (pelmo::tests::kAddressSanitizer) {
    GTEST_SKIP() << "the calls state ranges past their buffers, which AddressSanitizer refuses";
  }
  const Library& library = routes();
  *library.words().fuel = kPlenty;
  library.function<void(std::size_t)>("prepare")(kBytes);
  *library.words().fuel = INT64_MAX;
  library.function<std::int64_t()>("lib_overcharges")();
  const std::int64_t consumed = INT64_MAX - *library.words().fuel;
  *library.words().fuel = kPlenty;
  EXPECT_GE(consumed, std::int64_t{1} << 62);
}

// Work of the C++ library that allocates and releases on metered code's behalf. Once it is
// done, the counters must have seen its allocations (total above zero) and every release must
// match an allocation they saw (current back at zero: never below it). Each route runs once
// before it is measured, so that what it sets up once (static text, the C++ library's own
// state) is not part of it.
struct MemoryRoute {
  const char* work;
  // Whether the counters see all of it yet (see the comment of the route's function).
  bool balanced = true;
  bool seen = true;
};

constexpr MemoryRoute kMemoryRoutes[] = {
    {"memory_string"},
    {"memory_string17"},
    {"memory_ostringstream"},
    // Reading a string (`>>`, std::getline) is an explicit specialisation compiled into the C++
    // library, which would grow the string there: the runtime's form grows it through the front.
    {"memory_istringstream"},
    {"memory_thread"},
    // Exception objects come from the C++ library's exception storage: the runtime counts them
    // from the throw to the release of the last handler or exception_ptr.
    {"memory_thrown_object"},
    // So is a std::runtime_error's; the message it keeps is allocated in the C++ library's
    // compiled code: the runtime counts it from the constructor to the last object sharing it.
    {"memory_exception"},
    {"memory_exception_copies"},
    // The failures the C++ library raises for metered code go to the runtime's raisers, which
    // throw them as metered code does.
    {"memory_library_failures"},
    // std::collate's transform runs in the C++ library's compiled code, which allocates the
    // string it returns: the runtime's form copies it into memory of the accounted front.
    {"memory_locale"},
    // An error code's message and a locale's name are built in the C++ library's compiled code
    // too: the runtime's forms copy them.
    {"memory_error_text"},
};

TEST(MeteredRuntime, CountersSeeTheAllocationsOfTheCxxLibrary) {
  const Library& library = routes();
  for (const MemoryRoute& route : kMemoryRoutes) {
    auto* work = library.function<void()>(route.work);
    *library.words().fuel = kPlenty;
    work();
    library.reset_memory();
    work();
    std::int64_t current = *library.words().current;
    std::int64_t total = *library.words().total;
    std::printf("%-24s current %8ld, total %8ld\n", route.work, static_cast<long>(current),
                static_cast<long>(total));
    if (route.balanced) EXPECT_EQ(current, 0) << route.work;
    if (route.seen) EXPECT_GT(total, 0) << route.work;
  }
}

// Metered code's `>>` and std::getline into a std::string (the metering runtime's forms) leave the
// string and the stream as the C++ library's own do: words and lines of every length, leading
// white space, empty lines and fields, the width, the end of the text, and reads after a failure.
TEST(MeteredRuntime, StringReadsBehaveAsTheLibrarys) {
  auto* metered = routes().function<std::size_t(const char*, int, long, char*, std::size_t)>(
      "memory_stream_reads");
  *routes().words().fuel = kPlenty;
  const char* kInputs[] = {
      "",
      "   ",
      "one two  three",
      "  lead\ttab\nnext line\n",
      "x;y;;z",
      "line1\n\nline3",
      "a-word-far-longer-than-the-fifteen-characters-a-string-holds-in-place and\nmore",
  };
  for (const char* input : kInputs) {
    for (StreamRead how : {StreamRead::kWord, StreamRead::kLine, StreamRead::kField}) {
      for (long width : {0L, 3L}) {
        const std::string expected = stream_reads(input, how, width);
        std::string got(expected.size() + 64, '\0');
        const std::size_t n = metered(input, static_cast<int>(how), width, got.data(), got.size());
        got.resize(std::min(n, got.size() - 1));
        EXPECT_EQ(got, expected) << "input '" << input << "' read " << static_cast<int>(how)
                                 << " width " << width;
      }
    }
  }
}

// Metered code's collation keys (the metering runtime's form of std::collate<char>::transform) are
// the C++ library's.
TEST(MeteredRuntime, CollationKeysAreTheLibrarys) {
  auto* metered =
      routes().function<std::size_t(const char*, char*, std::size_t)>("memory_collate_key");
  *routes().words().fuel = kPlenty;
  const auto& collate = std::use_facet<std::collate<char>>(std::locale::classic());
  for (const std::string text : {std::string(), std::string("short"), std::string(1000, 'w')}) {
    const std::string expected = collate.transform(text.data(), text.data() + text.size());
    std::string got(expected.size() + 1, '\0');
    got.resize(metered(text.c_str(), got.data(), got.size()));
    EXPECT_EQ(got, expected) << text.size() << " characters";
  }
}

// The message of an error object is memory that metered code holds as long as the object lives,
// an exception's (its object and message) as long as the last handler or exception_ptr, whether
// metered code threw it or the C++ library did for it: the counters see it all that time.
TEST(MeteredRuntime, MessagesOfErrorObjectsHeldAreCounted) {
  const Library& library = routes();
  auto* hold = library.function<void(std::size_t, std::size_t)>("memory_hold_messages");
  auto* drop = library.function<void()>("memory_drop_messages");
  constexpr std::size_t kBytes = std::size_t{1} << 16;
  constexpr std::size_t kFailures = 1000;
  // Each failure: its exception_ptr, its object and a message of some fifty characters.
  constexpr std::size_t kFailureBytes = sizeof(std::exception_ptr) + sizeof(std::out_of_range) + 50;
  *library.words().fuel = kPlenty;
  hold(kBytes, kFailures);
  drop();
  library.reset_memory();
  hold(kBytes, kFailures);
  EXPECT_GE(*library.words().current,
            static_cast<std::int64_t>(3 * kBytes + kFailures * kFailureBytes));
  drop();
  EXPECT_EQ(*library.words().current, 0);
}

// A length error is the failure of a request too large to count and stays uncounted: the message
// it keeps is no longer than the library's own need.
TEST(MeteredRuntime, ALengthErrorRaisedDirectlyKeepsAShortMessage) {
  const Library& library = routes();
  *library.words().fuel = kPlenty;
  auto* hold = library.function<std::size_t(std::size_t)>("memory_hold_length_error");
  EXPECT_EQ(hold(40), 40u);
  EXPECT_EQ(hold(std::size_t{1} << 20), 256u);
  library.function<void()>("memory_drop_messages")();
}

// The messages the library formats are the library's; a format of the caller's is formatted as
// the library's formatter does (%s, %zu and %% only), not by the C library's.
TEST(MeteredRuntime, FormattedFailuresReadAsTheLibrarys) {
  auto* metered =
      routes().function<std::size_t(std::size_t, char*, std::size_t)>("memory_formatted_failure");
  *routes().words().fuel = kPlenty;
  for (std::size_t index : {3u, 7u, 123456789u}) {
    std::string expected;
    try {
      (void)std::vector<int>(3).at(index);
    } catch (const std::out_of_range& e) {
      expected = e.what();
    }
    std::string got(expected.size() + 1, '\0');
    got.resize(metered(index, got.data(), got.size()));
    EXPECT_EQ(got, expected) << index;
  }
  std::string got(64, '\0');
  got.resize(metered(0, got.data(), got.size()));
  EXPECT_EQ(got, "x%2000000000dytext|12|%|%q");
}

// Metered code's error messages and locale names (the metering runtime's forms) are the C++
// library's.
TEST(MeteredRuntime, ErrorMessagesAndLocaleNamesAreTheLibrarys) {
  auto* metered =
      routes().function<std::size_t(int, int, char*, std::size_t)>("memory_error_text_of");
  *routes().words().fuel = kPlenty;
  for (int system : {0, 1}) {
    for (int value : {0, ENOENT, EINVAL, 12345}) {
      const std::error_code code(value, system != 0 ? std::system_category()
                                                    : std::generic_category());
      const std::string expected = code.message() + "|" +
                                   code.default_error_condition().message() + "|" +
                                   std::locale::classic().name() + "|" +
                                   std::system_error(code).what();
      std::string got(expected.size() + 1, '\0');
      got.resize(metered(value, system, got.data(), got.size()));
      EXPECT_EQ(got, expected) << value << (system != 0 ? " system" : " generic");
    }
  }
}

}  // namespace
}  // namespace pelmo::metering::testing
