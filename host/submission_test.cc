/*
 * Exercises SolutionInbox through the callback a plug-in would get, and the version and size rule
 * of the host record. Ordinary submissions go through abi::submit_solution; where a null pointer
 * or a false count is needed, the test calls the function in the table directly. What the inbox
 * kept is then read back with accepted and take.
 */
#include "submission.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace pelmo::host {
namespace {

TEST(SolutionInboxTest, CopiesAndTheLastSubmissionWins) {
  SolutionInbox inbox;
  std::vector<std::uint64_t> first = {3, 1, 4};
  EXPECT_EQ(abi::submit_solution(inbox.callback(), first), abi::kSubmitAccepted);
  first.assign({9, 9, 9});  // the host holds its own copy
  const std::vector<std::uint64_t> second = {2, 7};
  EXPECT_EQ(abi::submit_solution(inbox.callback(), second), abi::kSubmitAccepted);
  EXPECT_EQ(inbox.accepted(), 2u);
  EXPECT_EQ(inbox.take(), second);
  // take moves the submission out, so a second call finds nothing.
  EXPECT_EQ(inbox.take(), std::nullopt);
}

TEST(SolutionInboxTest, RefusesWhatItCannotStoreAndKeepsTheEarlierSubmission) {
  SolutionInbox inbox;
  const std::vector<std::uint64_t> kept = {5};
  ASSERT_EQ(abi::submit_solution(inbox.callback(), kept), abi::kSubmitAccepted);
  const abi::HostCallback callback = inbox.callback();
  const auto* table = static_cast<const abi::HostCallTable*>(callback.call_table);
  EXPECT_EQ(table->submit_solution(callback.data, nullptr, 1), abi::kSubmitInvalid);
  // kept holds one index, so this count has to be refused before any element is read.
  EXPECT_EQ(table->submit_solution(callback.data, kept.data(), abi::kMaxSubmittedIndexes + 1),
            abi::kSubmitInvalid);
  EXPECT_EQ(table->submit_solution(nullptr, kept.data(), 1), abi::kSubmitUnsupported);
  // An empty solution is a solution (the evaluation refuses its length, not the inbox).
  EXPECT_EQ(table->submit_solution(callback.data, nullptr, 0), abi::kSubmitAccepted);
  // An empty vector, not nullopt: the empty solution has replaced {5}.
  EXPECT_EQ(inbox.take(), std::vector<std::uint64_t>{});
}

TEST(SolutionInboxTest, NoCallbackOrAnUnknownTableIsUnsupported) {
  const std::vector<std::uint64_t> indexes = {1};
  EXPECT_EQ(abi::submit_solution({nullptr, nullptr}, indexes), abi::kSubmitUnsupported);
  // The function pointer is null, so the test would crash if a table of another version were used.
  const abi::HostCallTable future = {abi::HostCallTable::kVersion + 1, sizeof(abi::HostCallTable),
                                     nullptr};
  EXPECT_EQ(abi::submit_solution({nullptr, &future}, indexes), abi::kSubmitUnsupported);
}

TEST(SolutionInboxTest, SubmissionsFromManyThreadsAreEachWhole) {
  SolutionInbox inbox;
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 8; ++t) {
    threads.emplace_back([&inbox, t] {
      // Each submission repeats its thread's number 1000 times, so a mixture of two would show as
      // unequal values.
      const std::vector<std::uint64_t> same(1000, t);
      for (int i = 0; i < 50; ++i) abi::submit_solution(inbox.callback(), same);
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads by 50 submissions; none is lost, as the count is raised under the lock.
  EXPECT_EQ(inbox.accepted(), 400u);
  const auto last = inbox.take();
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->size(), 1000u);
  for (std::uint64_t value : *last) EXPECT_EQ(value, last->front());
}

TEST(SolutionInboxTest, AClosedInboxAnswersClosedAndKeepsWhatItHad) {
  SolutionInbox inbox;
  const std::vector<std::uint64_t> kept = {4, 2};
  ASSERT_EQ(abi::submit_solution(inbox.callback(), kept), abi::kSubmitAccepted);
  inbox.close();
  const abi::HostCallback callback = inbox.callback();
  const auto* table = static_cast<const abi::HostCallTable*>(callback.call_table);
  // Whatever comes late, valid or not, is closed and never read.
  const std::vector<std::uint64_t> late = {7};
  EXPECT_EQ(abi::submit_solution(callback, late), abi::kSubmitClosed);
  // In an open inbox this call and the next would answer kSubmitInvalid; the closed check comes
  // first.
  EXPECT_EQ(table->submit_solution(callback.data, nullptr, 1), abi::kSubmitClosed);
  EXPECT_EQ(table->submit_solution(callback.data, nullptr, abi::kMaxSubmittedIndexes + 1),
            abi::kSubmitClosed);
  // Closing refuses new submissions only; what was accepted before can still be taken.
  EXPECT_EQ(inbox.accepted(), 1u);
  EXPECT_EQ(inbox.take(), kept);
}

TEST(HostRecordTest, VersionAndSizeDecideWhetherASolverReadsIt) {
  abi::HostRecord record{};
  record.version = abi::HostRecord::kVersion;
  record.size = sizeof record;
  EXPECT_EQ(abi::host_record_of(&record), &record);
  EXPECT_EQ(abi::host_record_of(nullptr), nullptr);
  // The size stops where fuel_budget begins, so that field would lie outside the record.
  record.size = offsetof(abi::HostRecord, fuel_budget);  // too short for version 1
  EXPECT_EQ(abi::host_record_of(&record), nullptr);
  record.size = sizeof record + 16;  // a later host's longer record
  EXPECT_EQ(abi::host_record_of(&record), &record);
  // The size is still large enough, so the version alone causes the refusal.
  record.version = abi::HostRecord::kVersion + 1;
  EXPECT_EQ(abi::host_record_of(&record), nullptr);
}

}  // namespace
}  // namespace pelmo::host
