// Several threads using one context at once. These run in the normal suite and, built with
// ThreadSanitizer against the simulator's sanitizer build, as the `tsan` variants.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "gpu/driver/safe/launch/launch.h"
#include "sim/fixture.h"
#include "sim/test_modules.h"

namespace pelmo::gpu::driver::safe {
namespace {

using ConcurrencyTest = testing::SimTest;

// The threads share the context and module, but each has its own stream and buffers. Every round
// fills `a` with a value, adds 1 into `b` and reads `b` back: thread 1 in round 3 writes 1003 and
// expects 512 elements of 1004.
TEST_F(ConcurrencyTest, TwoThreadsLaunchOnTwoStreamsOfOneContext) {
  auto module = ctx_->load_module(ModuleFile{testing::kFinalizeZeroModule});
  ASSERT_TRUE(module) << module.error();
  constexpr std::uint32_t kCount = 512;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  // A thread that returns early in its setup leaves its -1 here, which fails the final comparison.
  std::vector<int> mismatches(2, -1);
  for (int t = 0; t < 2; ++t) {
    // `t` is captured by value because the loop goes on changing it; each thread writes only its
    // own element of `mismatches`, so no lock is needed.
    threads.emplace_back([&, t] {
      auto stream = ctx_->new_stream();
      auto fill = (*module)->load_function("fill_u32");
      auto add = (*module)->load_function("add_u32");
      if (!stream || !fill || !add) return;
      auto a = (*stream)->alloc_zeros<std::uint32_t>(kCount);
      auto b = (*stream)->alloc_zeros<std::uint32_t>(kCount);
      if (!a || !b) return;
      int bad = 0;
      for (int round = 0; round < kRounds; ++round) {
        // Values run 0 to 19 in one thread and 1000 to 1019 in the other, so data crossing between
        // them shows up.
        const std::uint32_t value = static_cast<std::uint32_t>(t * 1000 + round);
        const std::uint32_t addend = 1;
        auto first = (*stream)->begin_launch(*fill);
        first.add_write_arg(*a).add_value_arg(value).add_value_arg(kCount);
        auto second = (*stream)->begin_launch(*add);
        second.add_read_arg(*a).add_write_arg(*b).add_value_arg(addend).add_value_arg(kCount);
        // Two blocks of 256 threads give one thread to each of the 512 elements.
        if (!first.launch({{2, 1, 1}, {256, 1, 1}, 0}) || !second.launch({{2, 1, 1}, {256, 1, 1}, 0})) {
          ++bad;
          continue;
        }
        auto values = (*stream)->memcpy_dtov(*b);
        if (!values || *values != std::vector<std::uint32_t>(kCount, value + 1)) ++bad;
      }
      mismatches[t] = bad;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0}));
  EXPECT_EQ(ctx_->stream_count(), 0u);
}

TEST_F(ConcurrencyTest, ConcurrentAllocationsUnderALimit) {
  // The limit is 1 GiB, far above the requests: at most 139 floats (556 bytes) a buffer and five
  // buffers a thread, about 11 KB in all. A refused allocation therefore can't come from real use.
  ctx_->enable_memory_tracking(std::size_t{1} << 30);
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto stream = ctx_->default_stream();
      std::vector<CudaSlice<float>> held;
      for (int round = 0; round < kRounds; ++round) {
        auto buffer = stream->alloc_zeros<float>(static_cast<std::size_t>(16 + t * 8 + round));
        if (!buffer) {
          ++failures[t];
          continue;
        }
        held.push_back(std::move(*buffer));
        // Freeing the oldest buffer mixes releases with the other threads' allocations, so the
        // usage count moves both ways at once.
        if (held.size() > 4) held.erase(held.begin());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // Each thread's `held` is destroyed before its join returns, so usage must be back to zero.
  EXPECT_EQ(ctx_->device_memory_in_use(), 0u);
  EXPECT_EQ(testing::device_memory_counter(), 0u);
}

}  // namespace
}  // namespace pelmo::gpu::driver::safe
