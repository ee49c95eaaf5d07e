// Shared fixture of the object-model tests: a clean simulated platform per test, a context on
// device 0, and a leak check against the simulator's live-object report when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "abi/shared.h"
#include "gpu/counters.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/sys/sys.h"
#include "simdev/control.h"

namespace pelmo::gpu::driver::safe::testing {

namespace control = pelmo::simdev::control;

inline void reset_gpu_counters() {
  gpu::fuel_used().store(0);
  gpu::runtime_signature().store(0);
  gpu::device_memory_used().store(0);
  gpu::host_memory_used().store(0);
}

inline std::uint64_t device_memory_counter() {
  return gpu::device_memory_used().load();
}
inline std::uint64_t fuel_counter() {
  return gpu::fuel_used().load();
}
inline void set_fuel_counter(std::uint64_t value) {
  gpu::fuel_used().store(value);
}

// Number of logged calls of `entry` since the last clear.
inline std::size_t count(const char* entry) { return simdev_log_count(entry); }

// The entry names of the log, in order, restricted to `names`.
inline std::vector<std::string> sequence(std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (const auto& call : control::calls()) {
    for (std::string_view n : names) {
      if (call.entry == n) out.push_back(call.entry);
    }
  }
  return out;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simdev_reset();
    reset_gpu_counters();
    // No context current on this thread, so every test starts from the same binding state.
    (void)sys::cuCtxSetCurrent(nullptr);
    baseline_ = control::report();
    auto made = CudaContext::create(0);
    ASSERT_TRUE(made.has_value()) << made.error();
    ctx_ = std::move(*made);
    simdev_log_clear();
  }

  void TearDown() override {
    ctx_.reset();
    const simdev_report before_reset = control::report();
    EXPECT_EQ(before_reset.violations, 0u)
        << (before_reset.violations ? simdev_violation_text(0) : "");
    simdev_reset();  // lets queued work (such as stream-ordered frees) finish
    const simdev_report now = control::report();
    EXPECT_EQ(now.live_allocations, baseline_.live_allocations) << "device allocations leaked";
    EXPECT_EQ(now.live_events, baseline_.live_events) << "events leaked";
    EXPECT_EQ(now.live_streams, baseline_.live_streams) << "streams leaked";
    EXPECT_EQ(now.live_modules, baseline_.live_modules) << "modules leaked";
    EXPECT_EQ(now.retained_contexts, baseline_.retained_contexts) << "contexts leaked";
  }

  // A failure status injected into the next `times` calls of `entry`.
  static void inject(const char* entry, int status, unsigned long long times = 1,
                     unsigned long long nth = 1) {
    simdev_inject_failure(entry, nth, status, times);
  }

  abi::Shared<CudaContext> ctx_;
  simdev_report baseline_{};
};

}  // namespace pelmo::gpu::driver::safe::testing
