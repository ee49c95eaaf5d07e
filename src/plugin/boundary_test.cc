/*
 * Drives `call_solver` with a scripted solver and checks what it returns, what it releases and in
 * which order. The fixture builds a host-like text record and gives away references to a test
 * module and stream; the solver double logs the call, returns both references and then runs the
 * behaviour the test has set. Its records are static and share one event log with the test
 * handles, so releases and calls can be compared as one sequence. Because that state outlives a
 * call, tests that loop over cases run `SetUp` again before each one.
 */
#include "plugin/boundary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/common/unique_handle.h"
#include "plugin/testing/test_support.h"

namespace pelmo::plugin {
namespace {

using testing::TestModule;
using testing::TestStream;
// An alias, not a copy: the solver double's entries land in the same vector as the handles'
// destruction entries, which is what makes their relative order checkable.
std::vector<std::string>& g_events = testing::destruction_log;

using MapView = const std::optional<HyperparameterMap>*;

// Stands in for the solver: records what it was given, gives back the references like the real
// solver (stream first) and then does whatever the test asks.
struct TestSolver {
  using Module = TestModule;
  using Stream = TestStream;

  // Runs after both references are given back; when empty, the solver answers ok.
  static inline std::function<abi::ResultWord(MapView)> behaviour;
  static inline int calls = 0;
  // The outer optional tells whether the solver ran, the inner one whether it was given a map. It
  // holds a copy because the boundary resets its own map once `solve` returns.
  static inline std::optional<std::optional<HyperparameterMap>> seen;
  static inline std::vector<std::pair<void*, std::size_t>> released_texts;

  static abi::ResultWord solve(const challenges::vector_search::Challenge*, abi::HostCallback,
                               MapView map, Module* module, Stream* stream, const void*) {
    ++calls;
    seen = *map;
    g_events.push_back("solver called");
    // The boundary let go of both references with `into_raw`, so they must be adopted here;
    // otherwise the use counts would stay at 2 after the call.
    auto module_ref = abi::Shared<Module>::from_raw(module);
    auto stream_ref = abi::Shared<Stream>::from_raw(stream);
    stream_ref.reset();
    module_ref.reset();
    return behaviour ? behaviour(map) : abi::ok_result();
  }
  // `TextStorage` finds this function through its `requires` check and calls it instead of
  // `metering::release`. `std::free` pairs with the `malloc` in `host_text`.
  static void release_text(void* data, std::size_t capacity) {
    released_texts.emplace_back(data, capacity);
    g_events.push_back("text released");
    std::free(data);
  }
};

class Boundary : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = abi::Shared<TestModule>::make();
    stream_ = abi::Shared<TestStream>::make();
    // Cleared only after the handles are replaced: on a repeated `SetUp` the assignments above can
    // drop the last references of the previous round, and those destructions would otherwise stay
    // in the log.
    g_events.clear();
    TestSolver::behaviour = nullptr;
    TestSolver::calls = 0;
    TestSolver::seen.reset();
    TestSolver::released_texts.clear();
  }

  // A host-made copy of `text` with some spare capacity, as a growable host string would have.
  static abi::OptionalText host_text(std::string_view text) {
    // The spare bytes keep capacity and length apart, so a release that passed the length would be
    // noticed: "{}" has length 2 and capacity 9. They also give an empty text a nonzero capacity,
    // so it still has storage to release.
    const std::size_t capacity = text.size() + 7;
    auto* data = static_cast<std::uint8_t*>(std::malloc(capacity));
    std::memcpy(data, text.data(), text.size());
    return {capacity, data, text.size()};
  }

  // Calls the boundary the way a host does: one extra reference of each handle given away.
  abi::ResultWord call(abi::OptionalText text) {
    // The copies raise each use count from 1 to 2, and the call consumes the extra one. A count of
    // 1 afterwards therefore means exactly one reference was given back, and no handle is
    // destroyed during the call.
    abi::Shared<TestModule> module = module_;
    abi::Shared<TestStream> stream = stream_;
    return call_solver<TestSolver>(nullptr, {}, &text, module.into_raw(), stream.into_raw(),
                                   nullptr);
  }

  // Takes ownership of the error behind `word` and frees it, so a word can be passed here only
  // once. An ok word (0) records a test failure and yields an empty message instead of being
  // dereferenced.
  static std::string take_message(abi::ResultWord word) {
    EXPECT_NE(word, 0u);
    if (word == 0) return {};
    std::unique_ptr<abi::Error> error(abi::error_of(word));
    return error->message;
  }

  abi::Shared<TestModule> module_;
  abi::Shared<TestStream> stream_;
};

// Covers an absent text, an empty object, and an object with surrounding whitespace and a repeated
// key, where the later value wins: "b" is 1, then 3, and the map holds 3.
TEST_F(Boundary, HandsTheParsedMapToTheSolverAndReleasesTheTextFirst) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<nlohmann::json> map;
  };
  const Case kCases[] = {
      {std::nullopt, std::nullopt},
      {"{}", nlohmann::json::object()},
      {" \t\n\r{\"b\":1,\"a\":2,\"b\":3}\r\n\t ", nlohmann::json{{"a", 2}, {"b", 3}}},
  };
  for (const auto& c : kCases) {
    SetUp();
    abi::OptionalText text =
        c.text ? host_text(*c.text) : abi::OptionalText{abi::OptionalText::kAbsent, nullptr, 0};
    // Kept for comparing addresses only; the storage behind it is already freed when the check
    // runs.
    const void* data = text.data;
    EXPECT_EQ(call(text), abi::ok_result());
    ASSERT_EQ(TestSolver::calls, 1);
    ASSERT_EQ(TestSolver::seen->has_value(), c.map.has_value());
    if (c.map) EXPECT_EQ(nlohmann::json(**TestSolver::seen), *c.map);
    if (c.text) {
      ASSERT_EQ(TestSolver::released_texts.size(), 1u);
      EXPECT_EQ(TestSolver::released_texts[0].first, data);
      EXPECT_EQ(TestSolver::released_texts[0].second, c.text->size() + 7);
      EXPECT_EQ(g_events.front(), "text released");  // before the solver runs
    } else {
      EXPECT_TRUE(TestSolver::released_texts.empty());
    }
    EXPECT_EQ(module_.use_count(), 1u);
    EXPECT_EQ(stream_.use_count(), 1u);
  }
}

// A null record pointer takes a different path from a record marked `kAbsent`: the boundary must
// test the pointer before it asks `present()`.
TEST_F(Boundary, NoRecordAtAllMeansNoText) {
  abi::Shared<TestModule> module = module_;
  abi::Shared<TestStream> stream = stream_;
  EXPECT_EQ(
      call_solver<TestSolver>(nullptr, {}, nullptr, module.into_raw(), stream.into_raw(), nullptr),
      abi::ok_result());
  ASSERT_EQ(TestSolver::calls, 1);
  EXPECT_FALSE(TestSolver::seen->has_value());
  EXPECT_EQ(module_.use_count(), 1u);
}

TEST_F(Boundary, ReturnsTheSolversResultUnchanged) {
  // The result word is the error's address, so equality below shows that the boundary passed on
  // the same object rather than a copy. `take_message` then frees it.
  auto* own = new abi::Error{"own error"};
  TestSolver::behaviour = [own](MapView) { return reinterpret_cast<abi::ResultWord>(own); };
  const abi::ResultWord word = call({abi::OptionalText::kAbsent, nullptr, 0});
  EXPECT_EQ(word, reinterpret_cast<abi::ResultWord>(own));
  EXPECT_EQ(take_message(word), "own error");
}

// The texts are empty or blank, have trailing content, hold something other than an object, or are
// malformed. Each is present with nonzero capacity, so its storage must be released once even
// though parsing fails.
TEST_F(Boundary, RefusedTextGivesTheFixedErrorWithoutRunningTheSolver) {
  for (std::string_view bad : {"", " \t", "{} {}", "[]", "\"s\"", "1", "null", "{\"a\":}"}) {
    SetUp();
    ::testing::internal::CaptureStderr();
    const std::string message = take_message(call(host_text(bad)));
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, kPanicMessage) << bad;
    EXPECT_EQ(TestSolver::calls, 0) << bad;
    EXPECT_EQ(TestSolver::released_texts.size(), 1u) << bad;
    EXPECT_EQ(module_.use_count(), 1u) << bad;
    EXPECT_EQ(stream_.use_count(), 1u) << bad;
    // The report names where the failure arose and the reader's position; the result does not.
    EXPECT_NE(report.find("boundary.h:"), std::string::npos) << report;
    // The panic text is the standard library's wording for a bad expected access, then ": " and
    // the parser's own message, which carries the position checked next.
    EXPECT_NE(report.find("bad access to std::expected without expected value: "),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("line 1, column "), std::string::npos) << report;
  }
}

TEST_F(Boundary, PresentTextOfCapacityZeroIsParsedButNotReleased) {
  ::testing::internal::CaptureStderr();
  // Capacity 0 is not the absent marker, so the empty text is parsed and refused, while
  // `TextStorage::release` skips it because nothing was reserved.
  EXPECT_EQ(take_message(call({0, nullptr, 0})), kPanicMessage);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(TestSolver::released_texts.empty());
  EXPECT_EQ(TestSolver::calls, 0);
}

TEST_F(Boundary, ParseFailureReleasesTextThenModuleThenStream) {
  abi::OptionalText text = host_text("{}x");
  ::testing::internal::CaptureStderr();
  // Gives away the fixture's own references instead of copies. They are the last ones, so each
  // release inside the boundary destroys its object and shows up in the log.
  const abi::ResultWord word =
      call_solver<TestSolver>(nullptr, {}, &text, module_.into_raw(), stream_.into_raw(), nullptr);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(take_message(word), kPanicMessage);
  EXPECT_EQ(g_events,
            (std::vector<std::string>{"text released", "module destroyed", "stream destroyed"}));
}

TEST_F(Boundary, AnyFailureInsideTheSolverBecomesTheFixedError) {
  // One failure for each catch clause of the boundary: a `Panic`, a `std::exception` and a thrown
  // value of neither type.
  const std::function<abi::ResultWord(MapView)> kFailures[] = {
      [](MapView) -> abi::ResultWord { panic("the solver's own words"); },
      [](MapView) -> abi::ResultWord { throw std::runtime_error("a library failure"); },
      [](MapView) -> abi::ResultWord { throw 42; },
  };
  for (const auto& failure : kFailures) {
    SetUp();
    TestSolver::behaviour = failure;
    ::testing::internal::CaptureStderr();
    const std::string message = take_message(call(host_text("{\"a\":1}")));
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, kPanicMessage);
    // The panic is reported where it is raised, the other two by the boundary's handlers, so all
    // three leave text on stderr.
    EXPECT_FALSE(report.empty());
    EXPECT_EQ(TestSolver::calls, 1);
    EXPECT_EQ(module_.use_count(), 1u);
    EXPECT_EQ(stream_.use_count(), 1u);
  }
}

// A handle whose release fails, the way a library's destroy call can.
struct RefusedRelease {};
std::string to_string(const RefusedRelease&) { return "refused"; }
struct FailingReleaseTraits {
  using Handle = int;
  // The report checked below consists of this text, then ": " and the `to_string` of the error.
  static constexpr std::string_view kDestroyFailure = "cannot destroy the test handle";
  static std::expected<void, RefusedRelease> destroy(int) {
    return std::unexpected(RefusedRelease{});
  }
};

// A destructor cannot pass its failure on by throwing, so it is recorded and the boundary picks it
// up after the solver has ended, whether by returning or by unwinding.
TEST_F(Boundary, AReleaseThatFailsInADestructorBecomesTheFixedError) {
  const std::function<abi::ResultWord(MapView)> kSolvers[] = {
      [](MapView) {  // answers ok after the failed release
        // Destroyed after the return value is formed, so the solver's ok answer already exists
        // when the release fails, and the boundary has to override it.
        gpu::common::UniqueHandle<FailingReleaseTraits> handle(7);
        return abi::ok_result();
      },
      [](MapView) {  // answers an error after it, which the boundary then owns and frees
        gpu::common::UniqueHandle<FailingReleaseTraits> handle(7);
        return reinterpret_cast<abi::ResultWord>(new abi::Error{"the solver's answer"});
      },
      [](MapView) -> abi::ResultWord {  // fails while unwinding through it
        // Two failures meet here: the panic reaches the catch clause, and the release recorded
        // during unwinding is taken just before the fixed error is made.
        gpu::common::UniqueHandle<FailingReleaseTraits> handle(7);
        panic("the solver's own failure");
      },
  };
  for (const auto& solver : kSolvers) {
    SetUp();
    TestSolver::behaviour = solver;
    ::testing::internal::CaptureStderr();
    const std::string message = take_message(call(host_text("{}")));
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, kPanicMessage);
    EXPECT_NE(report.find("cannot destroy the test handle: refused"), std::string::npos) << report;
    EXPECT_EQ(module_.use_count(), 1u);
    EXPECT_EQ(stream_.use_count(), 1u);
  }
  // The record belongs to that call: the next one answers as its solver does.
  SetUp();
  // `SetUp` has cleared the behaviour, so the solver answers ok; a record left over from the loop
  // would turn this into the fixed error.
  EXPECT_EQ(call(host_text("{}")), abi::ok_result());
  // Outside any boundary nothing can raise it: the process ends.
  EXPECT_DEATH({ gpu::common::UniqueHandle<FailingReleaseTraits> handle(7); },
               "cannot destroy the test handle: refused");
}

}  // namespace
}  // namespace pelmo::plugin
