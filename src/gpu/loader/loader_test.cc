/*
 * Checks the candidate file names, the order in which they are opened, the text of the not-found
 * failure and the refusals of the loader. The name and message tests only compare strings, so they
 * need no GPU library on the machine. The last test hands open_library and resolve_symbol
 * arguments they must refuse and reads the reason from the Panic they throw.
 */
#include "gpu/loader/loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <string_view>
#include <vector>

#include "common/panic.h"

namespace pelmo::gpu::loader {
namespace {

TEST(LibNameCandidatesTest, ThirteenNamesInOrder) {
  const std::vector<std::string> expected = {
      "libcublas.so",         "libcublas64.so",       "libcublas64_12.so", "libcublas64_126.so",
      "libcublas64_126_0.so", "libcublas64_120_6.so", "libcublas64_10.so", "libcublas64_120_0.so",
      "libcublas64_9.so",     "libcublas.so.12",      "libcublas.so.11",   "libcublas.so.10",
      "libcublas.so.1",
  };
  EXPECT_EQ(get_lib_name_candidates("cublas"), expected);
}

TEST(LibNameCandidatesTest, SearchNamesAreConcatenatedInOrder) {
  constexpr std::string_view kDriver[] = {"cuda", "nvcuda"};
  const std::vector<std::string> all = get_lib_name_candidates(kDriver);
  // Two search names of 13 candidates each, so index 12 below is the last file name of "cuda" and
  // index 13 the first of "nvcuda".
  ASSERT_EQ(all.size(), 26u);
  EXPECT_EQ(all.front(), "libcuda.so");
  EXPECT_EQ(all[12], "libcuda.so.1");
  EXPECT_EQ(all[13], "libnvcuda.so");
  EXPECT_EQ(all.back(), "libnvcuda.so.1");
}

TEST(LibOpenOrderTest, VersionedNamesFirstForEachSearchName) {
  constexpr std::string_view kDriver[] = {"cuda", "nvcuda"};
  const std::vector<std::string> order = get_lib_open_order(kDriver);
  ASSERT_EQ(order.size(), 26u);
  // `at` indexes the combined order. A search name fills 13 places, 4 versioned names and then the
  // 9 others: "cuda" has 0 to 3 and 4 to 12, "nvcuda" has 13 to 16 and 17 to 25.
  const struct {
    std::size_t at;
    const char* name;
  } kCases[] = {
      {0, "libcuda.so.12"},     {3, "libcuda.so.1"},     {4, "libcuda.so"},
      {12, "libcuda64_9.so"},   {13, "libnvcuda.so.12"}, {16, "libnvcuda.so.1"},
      {17, "libnvcuda.so"},     {25, "libnvcuda64_9.so"},
  };
  for (const auto& c : kCases) EXPECT_EQ(order[c.at], c.name) << c.at;
  // The same names as the reported list, none lost or doubled.
  std::vector<std::string> sorted = order, all = get_lib_name_candidates(kDriver);
  // Once sorted, the lists are equal only if they hold the same names equally often.
  std::sort(sorted.begin(), sorted.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(sorted, all);
}

TEST(LibraryNotFoundMessageTest, QuotesEveryCandidate) {
  const std::vector<std::string> candidates = {"liba.so", "liba.so.1"};
  EXPECT_EQ(library_not_found_message("a", candidates),
            "Unable to dynamically load the \"a\" shared library - searched for library names: "
            "[\"liba.so\", \"liba.so.1\"]. Ensure that `LD_LIBRARY_PATH` has the correct path to "
            "the installed library. If the shared library is present on the system under a "
            "different name than one of those listed above, please open a GitHub issue.");
}

// The loader is linked into every plug-in: it must be no way to open a library of the solver's
// choosing, or to look up a symbol outside the libraries it opened (the C library's unmetered
// routines through RTLD_DEFAULT, say).
TEST(LoaderReach, OnlyNvidiasLibrariesAndTheirOwnSymbols) {
  // The rows are one-element arrays because open_library takes a span of search names, not a
  // single name.
  const std::string_view others[][1] = {{"z"}, {"openblas"}, {"c"}, {"../../tmp/x"}};
  for (const auto& names : others) {
    try {
      (void)open_library(names);
      ADD_FAILURE() << names[0] << " was opened";
    } catch (const Panic& failure) {
      // The text tells this refusal from the other panic, that no candidate opens, which a machine
      // without the library would give anyway.
      EXPECT_NE(failure.message().find("NVIDIA's libraries only"), std::string::npos)
          << failure.message();
    }
  }
  // All three handles can reach the C library, so without the handle check the lookup of memmem
  // could succeed. dlopen with a null name gives the handle of the running program itself.
  for (void* handle : {RTLD_DEFAULT, RTLD_NEXT, dlopen(nullptr, RTLD_LAZY)}) {
    try {
      (void)resolve_symbol(handle, "memmem");
      ADD_FAILURE() << "memmem resolved";
    } catch (const Panic& failure) {
      EXPECT_NE(failure.message().find("not one of a library the loader opened"),
                std::string::npos)
          << failure.message();
    }
  }
}

}  // namespace
}  // namespace pelmo::gpu::loader
