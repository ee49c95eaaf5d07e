// A failure injected into each driver call of the buffer operations, the launch and the
// finalisation protocol: it is returned (or, where the operation cannot report it, recorded as
// the context's pending error), and the operation leaves no device allocation and no event
// behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "gpu/driver/safe/launch/launch.h"
#include "sim/fixture.h"
#include "sim/test_modules.h"

namespace pelmo::gpu::driver::safe {
namespace {

using testing::fuel_counter;
using testing::set_fuel_counter;
using FailureTest = testing::SimTest;

constexpr int kInjected = sys::CUDA_ERROR_LAUNCH_FAILED;

// kReturned: the operation returns the injected code (a metered launch after taking the fuel);
// kReturnedUnmetered: the same, but before the finalisation took any fuel; kRecorded: the
// operation succeeds and the code is the context's pending error; kIgnored: the operation
// succeeds and nothing is recorded.
enum class Outcome { kReturned, kReturnedUnmetered, kRecorded, kIgnored };
enum class Operation { kAllocZeros, kMemcpyStod, kMemcpyDtov, kLaunch, kTimedLaunch, kMeteredLaunch };

struct Case {
  Operation operation;
  const char* entry;
  unsigned long long nth;  // which call of `entry` within the operation fails
  Outcome outcome;
};

const char* name_of(Operation op) {
  switch (op) {
    case Operation::kAllocZeros: return "alloc_zeros";
    case Operation::kMemcpyStod: return "memcpy_stod";
    case Operation::kMemcpyDtov: return "memcpy_dtov";
    case Operation::kLaunch: return "launch";
    case Operation::kTimedLaunch: return "timed launch";
    case Operation::kMeteredLaunch: return "metered launch";
  }
  return "?";
}

constexpr Case kCases[] = {
    {Operation::kAllocZeros, "cuCtxGetCurrent", 1, Outcome::kReturned},
    {Operation::kAllocZeros, "cuMemAllocAsync", 1, Outcome::kReturned},
    {Operation::kAllocZeros, "cuEventCreate", 1, Outcome::kReturned},
    {Operation::kAllocZeros, "cuEventCreate", 2, Outcome::kReturned},
    {Operation::kAllocZeros, "cuStreamWaitEvent", 1, Outcome::kRecorded},
    {Operation::kAllocZeros, "cuMemsetD8Async", 1, Outcome::kReturned},
    {Operation::kAllocZeros, "cuEventRecord", 1, Outcome::kRecorded},
    {Operation::kMemcpyStod, "cuMemAllocAsync", 1, Outcome::kReturned},
    {Operation::kMemcpyStod, "cuEventCreate", 2, Outcome::kReturned},
    {Operation::kMemcpyStod, "cuStreamWaitEvent", 2, Outcome::kRecorded},
    {Operation::kMemcpyStod, "cuMemcpyHtoDAsync_v2", 1, Outcome::kReturned},
    {Operation::kMemcpyStod, "cuEventRecord", 1, Outcome::kRecorded},
    {Operation::kMemcpyDtov, "cuCtxGetCurrent", 1, Outcome::kReturned},
    {Operation::kMemcpyDtov, "cuStreamWaitEvent", 1, Outcome::kRecorded},
    {Operation::kMemcpyDtov, "cuMemcpyDtoHAsync_v2", 1, Outcome::kReturned},
    {Operation::kMemcpyDtov, "cuEventRecord", 1, Outcome::kRecorded},
    {Operation::kLaunch, "cuCtxGetCurrent", 1, Outcome::kReturned},
    {Operation::kLaunch, "cuStreamWaitEvent", 1, Outcome::kReturned},
    {Operation::kLaunch, "cuStreamWaitEvent", 3, Outcome::kReturned},
    {Operation::kLaunch, "cuLaunchKernel", 1, Outcome::kReturned},
    {Operation::kLaunch, "cuEventRecord", 1, Outcome::kReturned},
    {Operation::kLaunch, "cuEventRecord", 2, Outcome::kReturned},
    {Operation::kTimedLaunch, "cuEventCreate", 1, Outcome::kReturned},
    {Operation::kTimedLaunch, "cuEventRecord", 1, Outcome::kReturned},
    {Operation::kTimedLaunch, "cuLaunchKernel", 1, Outcome::kReturned},
    {Operation::kTimedLaunch, "cuEventCreate", 2, Outcome::kReturned},
    {Operation::kTimedLaunch, "cuEventRecord", 2, Outcome::kReturned},
    {Operation::kTimedLaunch, "cuEventRecord", 3, Outcome::kReturned},
    // The metered launch: the launched kernel first (3 waits, 2 records), then the protocol.
    {Operation::kMeteredLaunch, "cuLaunchKernel", 1, Outcome::kReturnedUnmetered},
    {Operation::kMeteredLaunch, "cuModuleGetFunction", 1, Outcome::kIgnored},
    {Operation::kMeteredLaunch, "cuMemAllocAsync", 1, Outcome::kReturned},
    {Operation::kMeteredLaunch, "cuEventCreate", 1, Outcome::kReturned},
    // The upload's wait is recorded, and the next prologue (the first zero fill's) reports it.
    {Operation::kMeteredLaunch, "cuStreamWaitEvent", 4, Outcome::kReturned},
    {Operation::kMeteredLaunch, "cuMemcpyHtoDAsync_v2", 1, Outcome::kReturned},
    {Operation::kMeteredLaunch, "cuEventRecord", 3, Outcome::kReturned},
    {Operation::kMeteredLaunch, "cuMemAllocAsync", 2, Outcome::kReturned},
    {Operation::kMeteredLaunch, "cuMemsetD8Async", 1, Outcome::kReturned},
    {Operation::kMeteredLaunch, "cuMemAllocAsync", 3, Outcome::kReturned},
    {Operation::kMeteredLaunch, "cuEventCreate", 6, Outcome::kReturned},
    {Operation::kMeteredLaunch, "cuMemsetD8Async", 2, Outcome::kReturned},
    // finalize_kernel's own launch: 6 waits, the kernel, 3 records.
    {Operation::kMeteredLaunch, "cuStreamWaitEvent", 10, Outcome::kReturned},
    {Operation::kMeteredLaunch, "cuLaunchKernel", 2, Outcome::kReturned},
    {Operation::kMeteredLaunch, "cuEventRecord", 8, Outcome::kReturned},
    // The read-back's wait and its read-event record are recorded, and no prologue runs after
    // them before the launch returns.
    {Operation::kMeteredLaunch, "cuStreamWaitEvent", 16, Outcome::kRecorded},
    {Operation::kMeteredLaunch, "cuMemcpyDtoHAsync_v2", 1, Outcome::kReturned},
    {Operation::kMeteredLaunch, "cuEventRecord", 9, Outcome::kRecorded},
};

TEST_F(FailureTest, InjectedDriverFailures) {
  auto module = ctx_->load_module(ModuleFile{testing::kFinalizeZeroModule});
  ASSERT_TRUE(module) << module.error();
  auto fill = (*module)->load_function("fill_u32");
  auto add = (*module)->load_function("add_u32");
  ASSERT_TRUE(fill && add);
  // Multi-stream mode, so that every buffer access and launch argument waits and records.
  auto other = ctx_->new_stream();
  ASSERT_TRUE(other);
  auto stream = ctx_->default_stream();
  auto marked = ctx_->fuel_check_stream();
  const std::uint32_t values[4] = {1, 2, 3, 4};
  auto source = stream->memcpy_stod(std::span<const std::uint32_t>(values));
  auto target = stream->alloc_zeros<std::uint32_t>(4);
  ASSERT_TRUE(source && target);
  const std::uint32_t addend = 1, n = 4;

  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(name_of(c.operation)) + ": call " + std::to_string(c.nth) + " of " +
                 c.entry);
    ASSERT_TRUE(ctx_->synchronize());
    const simdev_report before = testing::control::report();
    set_fuel_counter(77);
    simdev_clear_injections();
    simdev_inject_failure(c.entry, c.nth, kInjected, 1);
    simdev_log_clear();

    std::expected<void, DriverError> result;
    auto keep = [&](auto r) {
      if (!r) result = std::unexpected(r.error());
    };
    auto launch_add = [&](CudaStream& s, bool timed) {
      auto args = s.begin_launch(*add);
      args.add_read_arg(*source).add_write_arg(*target).add_value_arg(addend).add_value_arg(n);
      if (timed) args.set_timing_flags(sys::CU_EVENT_DEFAULT);
      keep(args.launch({}));
    };
    switch (c.operation) {
      case Operation::kAllocZeros: keep(stream->alloc_zeros<std::uint32_t>(4)); break;
      case Operation::kMemcpyStod: keep(stream->memcpy_stod(std::span<const std::uint32_t>(values))); break;
      case Operation::kMemcpyDtov: keep((*other)->memcpy_dtov(*source)); break;
      case Operation::kLaunch: launch_add(*stream, false); break;
      case Operation::kTimedLaunch: launch_add(*stream, true); break;
      case Operation::kMeteredLaunch: launch_add(*marked, false); break;
    }
    EXPECT_EQ(simdev_log_count(c.entry) >= c.nth, true) << "the injected call was never made";

    switch (c.outcome) {
      case Outcome::kReturned:
      case Outcome::kReturnedUnmetered:
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), kInjected);
        EXPECT_EQ(ctx_->pending_error(), 0u);
        break;
      case Outcome::kRecorded:
        EXPECT_TRUE(result) << result.error();
        EXPECT_EQ(ctx_->pending_error(), static_cast<std::uint32_t>(kInjected));
        EXPECT_FALSE(ctx_->check_err());
        break;
      case Outcome::kIgnored:
        EXPECT_TRUE(result) << result.error();
        EXPECT_EQ(ctx_->pending_error(), 0u);
        EXPECT_EQ(fuel_counter(), 77u) << "a launch without finalisation takes no fuel";
        break;
    }
    if (c.operation == Operation::kMeteredLaunch && c.outcome == Outcome::kReturned) {
      EXPECT_EQ(fuel_counter(), 0u) << "the fuel taken is not given back";
    }
    if (c.outcome == Outcome::kReturnedUnmetered) {
      EXPECT_EQ(fuel_counter(), 77u) << "a failed kernel launch took the fuel";
    }
    simdev_clear_injections();
    ASSERT_TRUE(ctx_->synchronize());
    const simdev_report after = testing::control::report();
    EXPECT_EQ(after.live_allocations, before.live_allocations) << "device memory left behind";
    EXPECT_EQ(after.live_events, before.live_events) << "events left behind";
  }
}

}  // namespace
}  // namespace pelmo::gpu::driver::safe
