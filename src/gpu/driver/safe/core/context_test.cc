/*
 * Exercises CudaContext, its events and its streams against a simulated driver whose calls are
 * logged and can be made to fail. A typical test puts the driver or context into some state,
 * clears the log, runs an operation, and then checks both the returned error and which driver
 * calls were made. Much of it turns on one piece of shared state, the context's pending error:
 * releases cannot return a failure, so they store it there, and the next operation that binds
 * reports it.
 */
#include "gpu/driver/safe/core/context.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "gpu/driver/safe/core/event.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/stream.h"
#include "sim/fixture.h"

namespace pelmo::gpu::driver::safe {
namespace {

using testing::count;
using testing::sequence;
using ContextTest = testing::SimTest;

// Two different codes to inject or record, so that a test can tell which failure came back, and
// the code expected when objects of two contexts are mixed.
constexpr int kIllegalAddress = 700;
constexpr int kLaunchFailed = 719;
constexpr int kInvalidContext = 201;

TEST_F(ContextTest, CreateRetainsPrimaryContextAndBindsItToTheThread) {
  // The fixture's own context goes first, so the retained count is back at its baseline and create
  // has to do the whole job.
  ctx_.reset();
  // With no context current, binding has to call cuCtxSetCurrent; were the right one already
  // current, that call would be skipped and the expected sequence would not match.
  ASSERT_EQ(sys::cuCtxSetCurrent(nullptr), 0);
  simdev_log_clear();
  auto made = CudaContext::create(0);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(sequence({"cuInit", "cuDeviceGet", "cuDevicePrimaryCtxRetain", "cuDeviceGetAttribute",
                      "cuCtxGetCurrent", "cuCtxSetCurrent"}),
            (std::vector<std::string>{"cuInit", "cuDeviceGet", "cuDevicePrimaryCtxRetain",
                                      "cuDeviceGetAttribute", "cuCtxGetCurrent",
                                      "cuCtxSetCurrent"}));
  const CudaContext& c = **made;
  EXPECT_NE(c.context_handle(), nullptr);
  EXPECT_EQ(c.device_ordinal(), 0u);
  EXPECT_TRUE(c.pool_alloc_supported());
  EXPECT_TRUE(c.is_event_tracking());
  EXPECT_FALSE(c.is_memory_tracking());
  EXPECT_FALSE(c.is_in_multi_stream_mode());
  EXPECT_EQ(c.pending_error(), 0u);
  EXPECT_EQ(testing::control::report().retained_contexts, baseline_.retained_contexts + 1);

  // Already current: binding again sets nothing.
  simdev_log_clear();
  ASSERT_TRUE(c.bind_to_thread());
  EXPECT_EQ(count("cuCtxGetCurrent"), 1u);
  EXPECT_EQ(count("cuCtxSetCurrent"), 0u);
}

TEST_F(ContextTest, PoolSupportFollowsTheDeviceAttribute) {
  ctx_.reset();
  // Changed before create, which queries a device attribute while it builds the context.
  ASSERT_EQ(simdev_set_device_attribute(0, 115, 0), 0);
  auto made = CudaContext::create(0);
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE((*made)->pool_alloc_supported());
}

TEST_F(ContextTest, FailedCreateLeavesNoPrimaryContextRetained) {
  ctx_.reset();
  // The driver calls of a successful create, in order. The entries after the retain matter most:
  // when they fail, a primary context is already held and create has to give it back.
  const char* const kSteps[] = {"cuInit",          "cuDeviceGet",         "cuDevicePrimaryCtxRetain",
                                "cuDeviceGetAttribute", "cuCtxGetCurrent", "cuCtxSetCurrent"};
  for (const char* entry : kSteps) {
    (void)sys::cuCtxSetCurrent(nullptr);
    // Drops the previous step's injection, so this round fails at its own entry and not earlier.
    simdev_clear_injections();
    inject(entry, kLaunchFailed);
    auto made = CudaContext::create(0);
    ASSERT_FALSE(made) << entry;
    EXPECT_EQ(made.error().code(), kLaunchFailed) << entry;
    EXPECT_EQ(testing::control::report().retained_contexts, baseline_.retained_contexts) << entry;
  }
}

TEST_F(ContextTest, OrdinalBeyondThirtyTwoBitsIsRefused) {
  // Narrowed to 32 bits, 2^32 would become 0, a valid ordinal, and device 0 would be opened by
  // mistake. The refusal therefore has to come before cuDeviceGet.
  auto made = CudaContext::create(std::size_t{1} << 32);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), 101);  // CUDA_ERROR_INVALID_DEVICE
  EXPECT_EQ(count("cuDeviceGet"), 0u);
  auto count_result = CudaContext::device_count();
  ASSERT_TRUE(count_result);
  EXPECT_EQ(*count_result, 1);
}

TEST_F(ContextTest, FailingReleaseIsReportedOnceByTheNextPrologue) {
  auto event = ctx_->new_event();
  ASSERT_TRUE(event) << event.error();
  // Copied now because release() nulls the event's handle, and the simulated event still has to be
  // destroyed afterwards.
  sys::CUevent handle = event->event_handle();
  inject("cuEventDestroy_v2", kIllegalAddress);
  event->release();
  EXPECT_EQ(ctx_->pending_error(), static_cast<std::uint32_t>(kIllegalAddress));
  (void)sys::cuEventDestroy_v2(handle);  // the injected failure left it alive

  simdev_log_clear();
  // The first call hands back the stored 700 and clears it without reaching cuCtxSynchronize; the
  // second finds nothing pending and does the real work, which brings the count to 1.
  auto first = ctx_->synchronize();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), kIllegalAddress);
  EXPECT_EQ(count("cuCtxSynchronize"), 0u);
  EXPECT_EQ(ctx_->pending_error(), 0u);
  EXPECT_TRUE(ctx_->synchronize());
  EXPECT_EQ(count("cuCtxSynchronize"), 1u);
}

TEST_F(ContextTest, LaterOfTwoFailingReleasesWins) {
  auto a = ctx_->new_event();
  auto b = ctx_->new_event();
  ASSERT_TRUE(a && b);
  sys::CUevent handles[] = {a->event_handle(), b->event_handle()};
  // The release of a is to fail with 700 and that of b with 719. The context holds a single code,
  // so 719 overwrites 700, one synchronize reports it and the following one succeeds.
  inject("cuEventDestroy_v2", kIllegalAddress, 1, 1);
  inject("cuEventDestroy_v2", kLaunchFailed, 1, 2);
  a->release();
  b->release();
  for (sys::CUevent h : handles) (void)sys::cuEventDestroy_v2(h);
  auto reported = ctx_->synchronize();
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().code(), kLaunchFailed);
  EXPECT_TRUE(ctx_->synchronize());
}

// Every operation with the prologue (or its first step) reports a pending error without doing any
// work of its own.
TEST_F(ContextTest, PendingErrorStopsEveryOperationBeforeItsDriverCalls) {
  // Stream and event are made while no error is pending, since making them would otherwise fail
  // too.
  auto stream = ctx_->new_stream();
  ASSERT_TRUE(stream);
  auto event = ctx_->new_event();
  ASSERT_TRUE(event);
  using Op = std::function<std::expected<void, DriverError>()>;
  // Reduces results of different value types to success or error, so that one table can hold every
  // operation.
  auto drop = [](auto result) -> std::expected<void, DriverError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // The module path does not exist, so getting the pending code back from load_module also shows
  // that the error is checked before the file is.
  const std::pair<const char*, Op> kCases[] = {
      {"bind_to_thread", [&] { return ctx_->bind_to_thread(); }},
      {"synchronize", [&] { return ctx_->synchronize(); }},
      {"set_blocking_synchronize", [&] { return ctx_->set_blocking_synchronize(); }},
      {"set_flags", [&] { return ctx_->set_flags(0); }},
      {"name", [&] { return drop(ctx_->name()); }},
      {"uuid", [&] { return drop(ctx_->uuid()); }},
      {"attribute", [&] { return drop(ctx_->attribute(sys::CU_DEVICE_ATTRIBUTE_WARP_SIZE)); }},
      {"new_event", [&] { return drop(ctx_->new_event()); }},
      {"new_stream", [&] { return drop(ctx_->new_stream()); }},
      {"load_module", [&] { return drop(ctx_->load_module(ModuleFile{"/nonexistent"})); }},
      {"stream synchronize", [&] { return (*stream)->synchronize(); }},
      {"record_event", [&] { return drop((*stream)->record_event()); }},
      {"wait", [&] { return (*stream)->wait(*event); }},
      {"fork", [&] { return drop((*stream)->fork()); }},
      {"event record", [&] { return event->record(**stream); }},
      {"event synchronize", [&] { return event->synchronize(); }},
      {"alloc", [&] { return drop((*stream)->alloc<float>(4)); }},
  };
  for (const auto& [name, op] : kCases) {
    // Recorded anew for each case, because reporting the error consumes it.
    ctx_->record_error_code(kIllegalAddress);
    simdev_log_clear();
    auto result = op();
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().code(), kIllegalAddress) << name;
    EXPECT_EQ(simdev_log_size(), 0u) << name << " called the driver first";
    // Still just the stream made above: a refused new_stream or fork must not leave the count
    // raised.
    EXPECT_EQ(ctx_->stream_count(), 1u) << name;
  }
}

TEST_F(ContextTest, ContextMismatchIsRefusedBeforeThePrologue) {
  ASSERT_EQ(simdev_set_device_count(2), 0);
  auto other = CudaContext::create(1);
  ASSERT_TRUE(other) << other.error();
  ASSERT_FALSE(ctx_->same_as(**other));
  // Creating the second context made it current on this thread, so the first is bound again.
  ASSERT_TRUE(ctx_->bind_to_thread());
  auto stream = ctx_->default_stream();
  auto own_event = ctx_->new_event();
  auto foreign_event = (*other)->new_event();
  ASSERT_TRUE(own_event && foreign_event);

  using Op = std::function<std::expected<void, DriverError>()>;
  const std::pair<const char*, Op> kCases[] = {
      {"wait", [&] { return stream->wait(*foreign_event); }},
      {"record", [&] { return foreign_event->record(*stream); }},
      {"elapsed_ms",
       [&]() -> std::expected<void, DriverError> {
         auto ms = own_event->elapsed_ms(*foreign_event);
         if (!ms) return std::unexpected(ms.error());
         return {};
       }},
  };
  for (const auto& [name, op] : kCases) {
    // Both contexts get a pending 700. Receiving 201 instead, with both errors still in place
    // afterwards, proves that the contexts are compared before either is bound.
    ctx_->record_error_code(kIllegalAddress);
    (*other)->record_error_code(kIllegalAddress);
    auto result = op();
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().code(), kInvalidContext) << name;
    EXPECT_EQ(ctx_->pending_error(), static_cast<std::uint32_t>(kIllegalAddress)) << name;
    EXPECT_EQ((*other)->pending_error(), static_cast<std::uint32_t>(kIllegalAddress)) << name;
  }
  // The untouched errors are still there to be collected, one from each context.
  ASSERT_FALSE(ctx_->check_err());
  ASSERT_FALSE((*other)->check_err());
}

TEST_F(ContextTest, NewStreamSynchronisesOnlyWhenItTurnsMultiStreamModeOnWithEventTracking) {
  for (bool tracking : {true, false}) {
    SCOPED_TRACE(tracking ? "event tracking on" : "event tracking off");
    if (tracking) {
      ctx_->enable_event_tracking();
    } else {
      ctx_->disable_event_tracking();
    }
    // Turning the mode on costs one cuCtxSynchronize with event tracking and none without it.
    const std::size_t syncs_when_mode_turns_on = tracking ? 1 : 0;
    simdev_log_clear();
    auto first = ctx_->new_stream();
    ASSERT_TRUE(first);
    EXPECT_TRUE(ctx_->is_in_multi_stream_mode());
    EXPECT_EQ(count("cuCtxSynchronize"), syncs_when_mode_turns_on);
    // The mode is already on, so neither this stream nor the fork below adds a synchronize.
    auto second = ctx_->new_stream();
    ASSERT_TRUE(second);
    EXPECT_EQ(count("cuCtxSynchronize"), syncs_when_mode_turns_on);
    EXPECT_EQ(ctx_->stream_count(), 2u);
    auto forked = (*first)->fork();
    ASSERT_TRUE(forked);
    EXPECT_EQ(count("cuCtxSynchronize"), syncs_when_mode_turns_on) << "fork synchronised";
    EXPECT_EQ(ctx_->stream_count(), 3u);
    // Dropping all three streams brings the count to zero and turns the mode off, so the next
    // new_stream turns it on a second time.
    first->reset();
    second->reset();
    forked->reset();
    EXPECT_FALSE(ctx_->is_in_multi_stream_mode());
    auto third = ctx_->new_stream();
    ASSERT_TRUE(third);
    EXPECT_EQ(count("cuCtxSynchronize"), 2 * syncs_when_mode_turns_on);
    // Four creations are first, second, forked and third; third is still alive, hence three
    // destructions. It dies at the end of the round, so the next round starts with no streams, and
    // its destruction is wiped from the log.
    EXPECT_EQ(count("cuStreamCreate"), 4u);
    EXPECT_EQ(count("cuStreamDestroy_v2"), 3u);
  }
}

TEST_F(ContextTest, StreamThatWasNotMadeIsNotCounted) {
  auto parent = ctx_->default_stream();
  using Op = std::function<bool()>;
  // Each entry fails at a different depth. A fork creates its stream before recording and waiting
  // on an event, so the last two cases need an already created stream to be undone and uncounted.
  const struct {
    const char* entry;
    const char* operation;
    Op run;
  } kCases[] = {
      {"cuCtxSynchronize", "new_stream", [&] { return ctx_->new_stream().has_value(); }},
      {"cuStreamCreate", "new_stream", [&] { return ctx_->new_stream().has_value(); }},
      {"cuStreamCreate", "fork", [&] { return parent->fork().has_value(); }},
      {"cuEventRecord", "fork", [&] { return parent->fork().has_value(); }},
      {"cuStreamWaitEvent", "fork", [&] { return parent->fork().has_value(); }},
  };
  for (const auto& c : kCases) {
    simdev_clear_injections();
    inject(c.entry, kLaunchFailed);
    EXPECT_FALSE(c.run()) << c.operation << " with " << c.entry;
    EXPECT_EQ(ctx_->stream_count(), 0u) << c.operation << " with " << c.entry;
    EXPECT_FALSE(ctx_->is_in_multi_stream_mode());
  }
}

TEST_F(ContextTest, DefaultAndFuelCheckStreamsOwnNoDriverStream) {
  auto plain = ctx_->default_stream();
  auto marked = ctx_->fuel_check_stream();
  EXPECT_EQ(plain->stream_handle(), nullptr);
  EXPECT_EQ(marked->stream_handle(), nullptr);
  EXPECT_FALSE(plain->is_fuel_check());
  EXPECT_TRUE(marked->is_fuel_check());
  EXPECT_FALSE(ctx_->is_in_multi_stream_mode());
  // Making either stream touches the driver not at all; only releasing them does, with one binding
  // each and nothing to destroy.
  EXPECT_EQ(simdev_log_size(), 0u);
  plain.reset();
  marked.reset();
  EXPECT_EQ(count("cuCtxGetCurrent"), 2u) << "each release binds";
  EXPECT_EQ(count("cuStreamDestroy_v2"), 0u);
  EXPECT_EQ(ctx_->stream_count(), 0u);
}

TEST_F(ContextTest, MemoryTrackingKeepsTheFirstLimit) {
  EXPECT_FALSE(ctx_->is_memory_tracking());
  ctx_->enable_memory_tracking(1000);
  // The second call is ignored: the limit stays 1000 and tracking stays on.
  ctx_->enable_memory_tracking(2000);
  EXPECT_TRUE(ctx_->is_memory_tracking());
  EXPECT_EQ(ctx_->device_memory_limit(), 1000u);
  EXPECT_EQ(ctx_->device_memory_in_use(), 0u);
  EXPECT_EQ(ctx_->get_host_memory_usage(), 0u);
}

TEST_F(ContextTest, EventFlagsAndCompletion) {
  auto timing_free = ctx_->new_event();
  auto timed = ctx_->new_event(sys::CU_EVENT_DEFAULT);
  ASSERT_TRUE(timing_free && timed);
  auto created = testing::control::calls("cuEventCreate");
  ASSERT_EQ(created.size(), 2u);
  // Without an argument, new_event passes 2, which disables timing in the driver API;
  // CU_EVENT_DEFAULT passes 0.
  EXPECT_EQ(created[0].num("flags"), 2u);
  EXPECT_EQ(created[1].num("flags"), 0u);

  auto stream = ctx_->new_stream();
  ASSERT_TRUE(stream);
  // Holding the stream keeps the recorded event unfinished, so is_complete() must say false. The
  // hold is lifted before synchronize(), which waits for that event.
  ASSERT_EQ(simdev_hold_stream((*stream)->stream_handle()), 0);
  ASSERT_TRUE(timing_free->record(**stream));
  EXPECT_FALSE(timing_free->is_complete());
  ASSERT_EQ(simdev_release_stream((*stream)->stream_handle()), 0);
  ASSERT_TRUE(timing_free->synchronize());
  EXPECT_TRUE(timing_free->is_complete());

  ASSERT_TRUE(timed->record(**stream));
  // Both ends are made with CU_EVENT_DEFAULT, because the driver cannot measure between events
  // that have timing disabled. No wait is needed here, as elapsed_ms synchronises both.
  auto end = (*stream)->record_event(sys::CU_EVENT_DEFAULT);
  ASSERT_TRUE(end);
  auto ms = timed->elapsed_ms(*end);
  ASSERT_TRUE(ms) << ms.error();
  EXPECT_GE(*ms, 0.0f);
}

TEST_F(ContextTest, ReleaseWithPendingErrorSkipsBindingButReleasesThePrimaryContext) {
  ctx_->record_error_code(kIllegalAddress);
  simdev_log_clear();
  ctx_.reset();
  // The pending error stops the binding before its first driver call, yet the primary context must
  // still be released or the retained count would stay one too high.
  EXPECT_EQ(count("cuCtxGetCurrent"), 0u);
  EXPECT_EQ(count("cuDevicePrimaryCtxRelease_v2"), 1u);
  EXPECT_EQ(testing::control::report().retained_contexts, baseline_.retained_contexts);
}

TEST_F(ContextTest, DeviceQueries) {
  // Attribute 75 is set by number and read back through the named constant, so the value 9 shows
  // that the two agree.
  ASSERT_EQ(simdev_set_device_attribute(0, 75, 9), 0);
  auto major = ctx_->attribute(sys::CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR);
  ASSERT_TRUE(major);
  EXPECT_EQ(*major, 9);
  auto name = ctx_->name();
  ASSERT_TRUE(name) << name.error();
  EXPECT_FALSE(name->empty());
  // The driver writes a NUL-terminated name, and neither the terminator nor any padding may end up
  // in the string.
  EXPECT_EQ(name->find('\0'), std::string::npos);
  EXPECT_TRUE(ctx_->uuid());
}

}  // namespace
}  // namespace pelmo::gpu::driver::safe
