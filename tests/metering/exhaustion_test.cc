// The exhaustion exit is final: whatever the library's exit handlers do once the budget is spent,
// the process ends with status 87 after printing the signature line, and no commit returns.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>

#include "test_host.h"

namespace pelmo::metering::testing {
namespace {

const Library& escape_library() {
  static Library library(ESCAPE_LIB);
  return library;
}

// The escapes of escape_plain.cc, in the order of its handler table.
TEST(ExhaustionIsFinal, ExitHandlersCannotEscapeIt) {
  const char* const kinds[] = {"longjmp back into the solver", "exit(0)", "_exit(0)",
                               "_Exit(0)", "quick_exit(0)", "metered work on a joined thread"};
  auto solve_with_escape = escape_library().function<int(int)>("solve_with_escape");
  // One signature line per thread that found the budget spent, and nothing else.
  const std::regex signature_lines("(\nRuntime signature: [0-9]+\n)+");
  for (int kind = 0; kind < static_cast<int>(std::size(kinds)); ++kind) {
    ChildResult child = run_in_child([&] {
      *escape_library().words().fuel = 1000;
      int jumps = solve_with_escape(kind);
      std::printf("solver returned after %d jumps back", jumps);
    });
    EXPECT_EQ(child.status, 87) << kinds[kind];
    EXPECT_TRUE(std::regex_match(child.out, signature_lines)) << kinds[kind] << ": " << child.out;
  }
}

}  // namespace
}  // namespace pelmo::metering::testing
