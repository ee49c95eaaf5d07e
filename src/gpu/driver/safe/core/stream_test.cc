/*
 * Runs CudaStream against the simulated device and checks it from two sides: the driver calls the
 * simulator logged, and whether events have completed while a stream is held. A held stream keeps
 * its queued work pending, so ordering between streams can be seen without relying on timing.
 * Driver failures come from injection, or from what the simulator does not support.
 */
#include "gpu/driver/safe/core/stream.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "sim/fixture.h"

namespace pelmo::gpu::driver::safe {
namespace {

using testing::count;
using StreamTest = testing::SimTest;

constexpr int kLaunchFailed = 719;

// The call log gives arguments as numbers, so handles are compared as integers.
std::uint64_t address_of(const void* handle) { return reinterpret_cast<std::uintptr_t>(handle); }

TEST_F(StreamTest, JoinRecordsOnTheOtherStreamWaitsHereAndDropsTheEvent) {
  auto here = ctx_->new_stream();
  auto there = ctx_->new_stream();
  ASSERT_TRUE(here && there);
  // Drops whatever creating the streams logged, so the counts below cover join alone.
  simdev_log_clear();
  ASSERT_TRUE((*here)->join(**there));
  auto created = testing::control::calls("cuEventCreate");
  auto records = testing::control::calls("cuEventRecord");
  auto waits = testing::control::calls("cuStreamWaitEvent");
  ASSERT_EQ(created.size(), 1u);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(waits.size(), 1u);
  // 2 is CU_EVENT_DISABLE_TIMING, which record_event asks for when join passes no flags.
  EXPECT_EQ(created[0].num("flags"), 2u);
  EXPECT_EQ(records[0].num("stream"), address_of((*there)->stream_handle()));
  EXPECT_EQ(waits[0].num("stream"), address_of((*here)->stream_handle()));
  EXPECT_EQ(waits[0].num("event"), records[0].num("event"));
  EXPECT_EQ(waits[0].num("flags"), 0u);
  // The event is a local of join, so it is destroyed by the time join returns, after its wait was
  // queued.
  EXPECT_EQ(count("cuEventDestroy_v2"), 1u);
}

TEST_F(StreamTest, ForkedStreamStartsAfterTheWorkQueuedOnItsParent) {
  auto parent = ctx_->new_stream();
  ASSERT_TRUE(parent);
  // Held before the marker is recorded, so the marker and the wait fork queues behind it both stay
  // pending.
  ASSERT_EQ(simdev_hold_stream((*parent)->stream_handle()), 0);
  auto marker = (*parent)->record_event();
  ASSERT_TRUE(marker);
  auto child = (*parent)->fork();
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(ctx_->stream_count(), 2u);
  EXPECT_FALSE((*child)->is_fuel_check());
  auto on_child = (*child)->record_event();
  ASSERT_TRUE(on_child);
  EXPECT_FALSE(on_child->is_complete()) << "the child ran ahead of its held parent";
  // Must come before synchronize, which would otherwise wait on a child blocked by its held
  // parent.
  ASSERT_EQ(simdev_release_stream((*parent)->stream_handle()), 0);
  ASSERT_TRUE((*child)->synchronize());
  EXPECT_TRUE(marker->is_complete());
  EXPECT_TRUE(on_child->is_complete());
}

TEST_F(StreamTest, FailedRecordDropsTheNewEvent) {
  auto stream = ctx_->default_stream();
  // Creation succeeds and only the record fails, so there is a live event for record_event to
  // drop.
  inject("cuEventRecord", kLaunchFailed);
  auto event = stream->record_event();
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().code(), kLaunchFailed);
  EXPECT_EQ(count("cuEventCreate"), 1u);
  EXPECT_EQ(count("cuEventDestroy_v2"), 1u);
}

TEST_F(StreamTest, SynchronizeWaitsForQueuedWork) {
  auto stream = ctx_->new_stream();
  ASSERT_TRUE(stream);
  ASSERT_EQ(simdev_hold_stream((*stream)->stream_handle()), 0);
  auto event = (*stream)->record_event();
  ASSERT_TRUE(event);
  // The record itself is the pending work; nothing else was queued.
  EXPECT_GT(simdev_stream_pending((*stream)->stream_handle()), 0);
  ASSERT_EQ(simdev_release_stream((*stream)->stream_handle()), 0);
  ASSERT_TRUE((*stream)->synchronize());
  EXPECT_EQ(simdev_stream_pending((*stream)->stream_handle()), 0);
  EXPECT_TRUE(event->is_complete());
}

// Capture goes straight to the driver; what the driver supports decides the outcome (the
// simulated one does not capture), and a failure comes back as the driver's error with nothing
// left behind.
TEST_F(StreamTest, CaptureOperationsReportTheDriversAnswer) {
  auto stream = ctx_->new_stream();
  ASSERT_TRUE(stream);
  auto begun = (*stream)->begin_capture(sys::CU_STREAM_CAPTURE_MODE_THREAD_LOCAL);
  auto status = (*stream)->capture_status();
  ASSERT_TRUE(status) << status.error();
  auto graph = (*stream)->end_capture(sys::CUgraphInstantiate_flags{});
  if (!begun) {
    EXPECT_EQ(*status, sys::CU_STREAM_CAPTURE_STATUS_NONE);
    EXPECT_FALSE(graph) << "a capture that never began produced a graph";
    return;
  }
  EXPECT_EQ(*status, sys::CU_STREAM_CAPTURE_STATUS_ACTIVE);
  ASSERT_TRUE(graph) << graph.error();
  // No graph is also a valid answer here, since no work was queued between begin and end.
  if (*graph) EXPECT_TRUE((*graph)->launch());
}

}  // namespace
}  // namespace pelmo::gpu::driver::safe
