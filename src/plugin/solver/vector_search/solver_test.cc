#include "plugin/solver/vector_search/solver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/panic.h"
#include "plugin/testing/test_support.h"

namespace {
// Lets a test make the next allocation fail, to drive a failure through the solver.
bool g_fail_next_allocation = false;
}  // namespace

// Replaces the allocator of the whole test program. The flag is cleared before the throw, so
// exactly one allocation fails and later ones, such as those of the destruction log during
// unwinding, work again.
void* operator new(std::size_t size) {
  if (g_fail_next_allocation) {
    g_fail_next_allocation = false;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like a failed allocation, so at least one byte is
  // requested.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both forms are replaced to match the malloc above; the compiler may call either the plain or the
// sized one.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace pelmo::plugin::solver::vector_search {
namespace {

using plugin::testing::TestModule;
using plugin::testing::TestStream;
std::vector<std::string>& g_events = plugin::testing::destruction_log;

// Hands one reference each of module and stream to the solver, so callers must pass pointers they
// have given up. The null and empty arguments are parameters the solver leaves unnamed and unread.
abi::ResultWord solve(const std::optional<HyperparameterMap>& map, TestModule* module,
                      TestStream* stream) {
  return solve_challenge<TestModule, TestStream>(nullptr, {}, &map, module, stream, nullptr);
}

TEST(RetiredSolver, AnswersEveryCallWithTheSameErrorAndGivesBackBothReferences) {
  g_events.clear();
  auto module = abi::Shared<TestModule>::make();
  auto stream = abi::Shared<TestStream>::make();
  const std::optional<HyperparameterMap> kMaps[] = {std::nullopt, HyperparameterMap{},
                                                    HyperparameterMap{{"k", 1}}};
  for (const auto& map : kMaps) {
    // The copies add one reference each, which into_raw passes on to the solver. A count back at 1
    // shows that the solver released exactly that one.
    abi::Shared<TestModule> given_module = module;
    abi::Shared<TestStream> given_stream = stream;
    // The solver allocates the error with new and leaves it to the caller, so the unique_ptr frees
    // it in each round.
    std::unique_ptr<abi::Error> error(
        abi::error_of(solve(map, given_module.into_raw(), given_stream.into_raw())));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "This algorithm is no longer compatible.");
    EXPECT_EQ(module.use_count(), 1u);
    EXPECT_EQ(stream.use_count(), 1u);
  }
  EXPECT_TRUE(g_events.empty());
}

TEST(RetiredSolver, LastReferencesDestroyTheStreamBeforeTheModule) {
  g_events.clear();
  std::unique_ptr<abi::Error> error(
      abi::error_of(solve(std::nullopt, abi::Shared<TestModule>::make().into_raw(),
                          abi::Shared<TestStream>::make().into_raw())));
  EXPECT_EQ(g_events, (std::vector<std::string>{"stream destroyed", "module destroyed"}));
}

TEST(RetiredSolver, FailurePassingThroughStillReleasesStreamThenModule) {
  g_events.clear();
  auto* module = abi::Shared<TestModule>::make().into_raw();
  auto* stream = abi::Shared<TestStream>::make().into_raw();
  // Set only after both handles exist, so that the failure hits the solver while it builds its
  // error and not the setup. Unwinding then has to release both references.
  g_fail_next_allocation = true;
  EXPECT_THROW((void)solve(std::nullopt, module, stream), std::bad_alloc);
  EXPECT_EQ(g_events, (std::vector<std::string>{"stream destroyed", "module destroyed"}));
}

TEST(RetiredSolverHelp, WritesExactlyTheHelpText) {
  ::testing::internal::CaptureStdout();
  help();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "No help information available.\n");
  EXPECT_EQ(out.size(), 31u);
}

TEST(RetiredSolverHelpDeathTest, FailedWriteRaisesAFailure) {
  // Runs in a child process. Writes to /dev/full fail for lack of space, possibly only at the
  // flush. The exit codes tell the outcomes apart: 1 for a failed reopen, 3 for the expected
  // Panic, 0 if help returned normally.
  EXPECT_EXIT(
      {
        if (std::freopen("/dev/full", "w", stdout) == nullptr) std::_Exit(1);
        try {
          help();
        } catch (const Panic&) {
          std::_Exit(3);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3), "failed printing to stdout");
}

TEST(SeededHasher, ReadsEachWordBigEndianAndMasksIt) {
  struct Case {
    std::size_t byte;
    std::uint8_t value;
    SeededHasherKeys keys;
  };
  const auto [m0, m1, m2, m3] = kSeedMasks;
  // Byte 0 is the top byte of word 0, so 0x01 turns the mask's leading 0x45 into 0x44. Byte 7 is
  // the lowest byte of the same word, and byte 8 starts word 1. In the last case 0x3F cancels the
  // mask's own top byte.
  const Case kCases[] = {
      {0, 0x00, {m0, m1, m2, m3}},         {0, 0x01, {0x442821E638D01377, m1, m2, m3}},
      {7, 0xFF, {m0 ^ 0xFF, m1, m2, m3}},  {8, 0x80, {m0, m1 ^ 0x8000000000000000, m2, m3}},
      {23, 0x01, {m0, m1, m2 ^ 0x01, m3}}, {24, 0x3F, {m0, m1, m2, 0x0084D5B5B5470917}},
  };
  for (const auto& c : kCases) {
    std::array<std::uint8_t, 32> seed{};
    seed[c.byte] = c.value;
    EXPECT_EQ(seeded_hasher(seed), c.keys) << c.byte;
  }
}

}  // namespace
}  // namespace pelmo::plugin::solver::vector_search
