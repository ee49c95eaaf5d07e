/*
 * Exercises LibraryCell's promises: one load under contention, recovery after failure, and later
 * retry. Tests set the global counters that slow_load reads, then call get on a cell of their own,
 * since a loaded cell never loads again.
 */
#include "gpu/loader/library_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "common/panic.h"

namespace pelmo::gpu::loader {
namespace {

struct Table {
  int value = 0;
};

// Loaders are plain function pointers, so their state lives in globals.
std::atomic<int> attempts{0};
std::atomic<int> failures_left{0};

Table slow_load() {
  attempts.fetch_add(1);
  // Keeps the cell loading long enough for other threads to reach the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // fetch_sub returns the old value: starting from 3, attempts see 3, 2, 1 and throw, and the
  // fourth sees 0 and succeeds.
  if (failures_left.fetch_sub(1) > 0) throw Panic("load failed", std::source_location::current());
  return Table{42};
}

// Runs `threads` concurrent first calls of `cell.get()`; returns how many threw.
int concurrent_gets(LibraryCell<Table>& cell, int threads) {
  std::latch start(threads);
  std::atomic<int> thrown{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      // Releases the threads together, so their first calls overlap.
      start.arrive_and_wait();
      try {
        EXPECT_EQ(cell.get().value, 42);
      } catch (const Panic&) {
        thrown.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  return thrown.load();
}

TEST(LibraryCellTest, ConcurrentFirstCallsLoadOnce) {
  static LibraryCell<Table> cell{&slow_load};
  attempts = 0;
  failures_left = 0;
  EXPECT_EQ(concurrent_gets(cell, 8), 0);
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_TRUE(cell.is_loaded());
}

TEST(LibraryCellTest, AFailedLoadLetsEveryWaiterTryAgain) {
  static LibraryCell<Table> cell{&slow_load};
  attempts = 0;
  failures_left = 3;  // the first three attempts fail, whoever makes them
  // Three threads throw from their own attempts; the fourth loads and the remaining four share its
  // table.
  EXPECT_EQ(concurrent_gets(cell, 8), 3);
  EXPECT_EQ(attempts.load(), 4);
  EXPECT_TRUE(cell.is_loaded());
}

TEST(LibraryCellTest, ALaterCallRetriesAfterEveryAttemptFailed) {
  static LibraryCell<Table> cell{&slow_load};
  attempts = 0;
  failures_left = 1;
  EXPECT_THROW(cell.get(), Panic);
  EXPECT_FALSE(cell.is_loaded());
  EXPECT_EQ(cell.get().value, 42);
  EXPECT_EQ(attempts.load(), 2);
}

}  // namespace
}  // namespace pelmo::gpu::loader
