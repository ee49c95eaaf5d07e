#include "gpu/driver/safe/core/slice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "gpu/driver/safe/core/stream.h"
#include "sim/fixture.h"

namespace pelmo::gpu::driver::safe {
namespace {

using testing::count;
using testing::device_memory_counter;
using SliceTest = testing::SimTest;

constexpr int kOutOfMemory = 2;
constexpr int kLaunchFailed = 719;

template <class T>
class SliceRoundTrip : public testing::SimTest {};
using ElementTypes = ::testing::Types<std::uint8_t, std::uint32_t, float, std::uint64_t>;
TYPED_TEST_SUITE(SliceRoundTrip, ElementTypes);

TYPED_TEST(SliceRoundTrip, ZerosAndCopiesKeepTheirValues) {
  using T = TypeParam;
  auto stream = this->ctx_->default_stream();
  std::vector<T> values(37);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(i * 7 + 1);

  auto copied = stream->memcpy_stod(values);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->len(), values.size());
  EXPECT_EQ(copied->num_bytes(), values.size() * sizeof(T));
  auto back = stream->memcpy_dtov(*copied);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, values);

  auto zeros = stream->template alloc_zeros<T>(values.size());
  ASSERT_TRUE(zeros) << zeros.error();
  auto zeros_back = stream->memcpy_dtov(*zeros);
  ASSERT_TRUE(zeros_back);
  EXPECT_EQ(*zeros_back, std::vector<T>(values.size(), T{0}));
  auto memsets = testing::control::calls("cuMemsetD8Async");
  ASSERT_EQ(memsets.size(), 1u);
  EXPECT_EQ(memsets[0].num("bytes"), values.size() * sizeof(T));
  EXPECT_EQ(memsets[0].num("value"), 0u);
}

// Partial and device-to-device copies: each row copies a range and says what the destination then
// holds, or that the range is refused before any driver call.
TEST_F(SliceTest, PartialAndDeviceToDeviceCopies) {
  auto stream = ctx_->default_stream();
  const std::vector<std::uint32_t> source = {10, 11, 12, 13, 14, 15, 16, 17};
  auto src = stream->memcpy_stod(source);
  ASSERT_TRUE(src) << src.error();
  const std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const struct {
    std::size_t src_offset, dst_offset, count;
    std::optional<std::vector<std::uint32_t>> result;  // none: refused
  } kCases[] = {
      {0, 0, 8, {{10, 11, 12, 13, 14, 15, 16, 17}}},
      {2, 5, 3, {{0, 0, 0, 0, 0, 12, 13, 14}}},
      {7, 0, 1, {{17, 0, 0, 0, 0, 0, 0, 0}}},
      {3, 3, 0, {{0, 0, 0, 0, 0, 0, 0, 0}}},
      {8, 0, 0, {{0, 0, 0, 0, 0, 0, 0, 0}}},
      {6, 0, 3, std::nullopt},
      {0, 6, 3, std::nullopt},
      {9, 0, 0, std::nullopt},
      {1, 0, kMax, std::nullopt},  // would wrap
  };
  for (const auto& c : kCases) {
    auto dst = stream->alloc_zeros<std::uint32_t>(8);
    ASSERT_TRUE(dst);
    const std::size_t copies_before = testing::control::calls("cuMemcpyDtoDAsync").size();
    auto copied = stream->memcpy_dtod(*src, c.src_offset, *dst, c.dst_offset, c.count);
    if (!c.result) {
      ASSERT_FALSE(copied) << c.src_offset << " " << c.dst_offset << " " << c.count;
      EXPECT_EQ(code_of(copied.error()), 1u);  // CUDA_ERROR_INVALID_VALUE
      EXPECT_EQ(testing::control::calls("cuMemcpyDtoDAsync").size(), copies_before);
      continue;
    }
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(stream->memcpy_dtov(*dst).value(), *c.result) << c.src_offset << " " << c.count;
  }

  // Within one buffer: disjoint ranges copy, overlapping ones are refused.
  auto same = stream->memcpy_stod(source);
  ASSERT_TRUE(same);
  ASSERT_TRUE(stream->memcpy_dtod(*same, 0, *same, 4, 4));
  EXPECT_EQ(stream->memcpy_dtov(*same).value(),
            (std::vector<std::uint32_t>{10, 11, 12, 13, 10, 11, 12, 13}));
  EXPECT_FALSE(stream->memcpy_dtod(*same, 0, *same, 2, 4));
  // The whole-buffer form needs equal lengths.
  auto shorter = stream->alloc<std::uint32_t>(7);
  ASSERT_TRUE(shorter);
  EXPECT_FALSE(stream->memcpy_dtod(*src, *shorter));

  // Host to part of a buffer, and part of a buffer back to the host.
  auto dst = stream->alloc_zeros<std::uint32_t>(8);
  ASSERT_TRUE(dst);
  const std::vector<std::uint32_t> two = {7, 9};
  ASSERT_TRUE(stream->memcpy_htod(std::span<const std::uint32_t>(two), *dst, 6));
  EXPECT_FALSE(stream->memcpy_htod(std::span<const std::uint32_t>(two), *dst, 7));
  std::vector<std::uint32_t> out(3);
  ASSERT_TRUE(stream->memcpy_dtoh(*dst, 5, std::span<std::uint32_t>(out)));
  EXPECT_EQ(out, (std::vector<std::uint32_t>{0, 7, 9}));
  EXPECT_FALSE(stream->memcpy_dtoh(*dst, 6, std::span<std::uint32_t>(out)));
}

// Device-memory accounting: each row is a context setup, a series of allocations and what the
// context's usage and the exported counter read while they are alive and after their release.
TEST_F(SliceTest, DeviceMemoryAccounting) {
  const struct {
    const char* name;
    bool tracking;
    std::size_t limit;
    std::vector<std::size_t> bytes;
    std::uint64_t expected_in_use;
  } kCases[] = {
      {"limit reached exactly", true, 1000, {600, 400}, 1000},
      {"no limit still counts", true, 0, {600, 400, 5000}, 6000},
      {"tracking off counts nothing", false, 0, {600, 400}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto made = CudaContext::create(0);
    ASSERT_TRUE(made);
    abi::Shared<CudaContext> ctx = std::move(*made);
    if (c.tracking) ctx->enable_memory_tracking(c.limit);
    auto stream = ctx->default_stream();
    std::vector<CudaSlice<std::uint8_t>> buffers;
    for (std::size_t b : c.bytes) {
      auto buffer = stream->alloc<std::uint8_t>(b);
      ASSERT_TRUE(buffer) << buffer.error();
      buffers.push_back(std::move(*buffer));
    }
    EXPECT_EQ(ctx->device_memory_in_use(), c.expected_in_use);
    EXPECT_EQ(device_memory_counter(), c.expected_in_use);
    buffers.clear();
    EXPECT_EQ(ctx->device_memory_in_use(), 0u);
    EXPECT_EQ(device_memory_counter(), 0u);
  }
}

TEST_F(SliceTest, TrackedZeroFillAndCopyCountTheirBytes) {
  ctx_->enable_memory_tracking(0);
  auto stream = ctx_->default_stream();
  auto one = stream->alloc_zeros<std::uint64_t>(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(device_memory_counter(), 8u);
  auto memsets = testing::control::calls("cuMemsetD8Async");
  ASSERT_EQ(memsets.size(), 1u);
  EXPECT_EQ(memsets[0].num("bytes"), 8u);
  const std::uint32_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  auto copied = stream->memcpy_stod(std::span<const std::uint32_t>(words));
  ASSERT_TRUE(copied);
  EXPECT_EQ(device_memory_counter(), 40u);
  EXPECT_EQ(ctx_->device_memory_in_use(), 40u);
}

// A buffer made before tracking began was never added, yet its release subtracts its size from
// both counters; the subtraction stops at zero rather than wrapping around.
TEST_F(SliceTest, BufferFromBeforeTrackingIsSubtractedOnRelease) {
  auto stream = ctx_->default_stream();
  auto early = stream->alloc<std::uint8_t>(500);
  auto larger_early = stream->alloc<std::uint8_t>(800);
  ASSERT_TRUE(early && larger_early);
  ctx_->enable_memory_tracking(1000);
  auto counted = stream->alloc<std::uint8_t>(700);
  ASSERT_TRUE(counted);
  EXPECT_EQ(device_memory_counter(), 700u);
  early->release();
  EXPECT_EQ(ctx_->device_memory_in_use(), 200u);
  EXPECT_EQ(device_memory_counter(), 200u);
  larger_early->release();
  EXPECT_EQ(ctx_->device_memory_in_use(), 0u);
  EXPECT_EQ(device_memory_counter(), 0u);
  // With nothing in use, a release changes neither counter, and the limit still holds.
  counted->release();
  EXPECT_EQ(device_memory_counter(), 0u);
  auto rest = stream->alloc<std::uint8_t>(1000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(device_memory_counter(), 1000u);
}

TEST_F(SliceTest, ExceedingTheLimitExitsWith82BeforeAnyDriverCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ctx_->enable_memory_tracking(1000);
  auto stream = ctx_->default_stream();
  auto a = stream->alloc<std::uint8_t>(600);
  auto b = stream->alloc<std::uint8_t>(400);
  ASSERT_TRUE(a && b);
  EXPECT_EXIT(
      {
        // Were the limit checked after the pending error, the binding or the allocation, these
        // failures would make alloc return an error instead of ending the process.
        ctx_->record_error_code(kOutOfMemory);
        inject("cuCtxGetCurrent", kLaunchFailed, 0);
        inject("cuMemAllocAsync", kLaunchFailed, 0);
        inject("cuMemAlloc_v2", kLaunchFailed, 0);
        auto one_more = stream->alloc<std::uint8_t>(1);
        (void)one_more;
      },
      ::testing::ExitedWithCode(82), "^$");
  // Also for a request so large that usage + bytes would wrap around.
  EXPECT_EXIT(
      {
        auto huge = stream->alloc<std::uint8_t>(std::numeric_limits<std::size_t>::max() - 100);
        (void)huge;
      },
      ::testing::ExitedWithCode(82), "^$");
}

TEST_F(SliceTest, ByteSizeOverflowIsRefusedBeforeAllocating) {
  ctx_->enable_memory_tracking(0);
  auto stream = ctx_->default_stream();
  const std::size_t too_many = std::numeric_limits<std::size_t>::max() / 4 + 2;
  auto refused = stream->alloc<std::uint64_t>(too_many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 1);  // CUDA_ERROR_INVALID_VALUE
  EXPECT_EQ(simdev_log_size(), 0u);
  EXPECT_EQ(device_memory_counter(), 0u);
}

TEST_F(SliceTest, AllocationEntryPointFollowsPoolSupportAndFreeIsAlwaysStreamOrdered) {
  for (int pools : {1, 0}) {
    SCOPED_TRACE(pools ? "memory pools" : "no memory pools");
    ASSERT_EQ(simdev_set_device_attribute(0, 115, pools), 0);
    auto made = CudaContext::create(0);
    ASSERT_TRUE(made);
    auto stream = (*made)->default_stream();
    simdev_log_clear();
    {
      auto buffer = stream->alloc<float>(16);
      ASSERT_TRUE(buffer);
    }
    EXPECT_EQ(count("cuMemAllocAsync"), pools ? 1u : 0u);
    EXPECT_EQ(count("cuMemAlloc_v2"), pools ? 0u : 1u);
    EXPECT_EQ(count("cuMemFreeAsync"), 1u);
    EXPECT_EQ(count("cuMemFree_v2"), 0u);
  }
}

TEST_F(SliceTest, EventsFollowEventTracking) {
  auto stream = ctx_->default_stream();
  auto tracked = stream->alloc<float>(4);
  ASSERT_TRUE(tracked);
  EXPECT_TRUE(tracked->read_event() && tracked->write_event());
  auto created = testing::control::calls("cuEventCreate");
  ASSERT_EQ(created.size(), 2u);
  for (const auto& call : created) EXPECT_EQ(call.num("flags"), 2u);

  ctx_->disable_event_tracking();
  simdev_log_clear();
  auto untracked = stream->alloc<float>(4);
  ASSERT_TRUE(untracked);
  EXPECT_FALSE(untracked->read_event() || untracked->write_event());
  EXPECT_EQ(count("cuEventCreate"), 0u);
}

TEST_F(SliceTest, FailedEventCreationFreesTheFreshMemory) {
  ctx_->enable_memory_tracking(0);
  auto stream = ctx_->default_stream();
  for (unsigned long long nth : {1ull, 2ull}) {
    SCOPED_TRACE(nth == 1 ? "read event" : "write event");
    simdev_clear_injections();
    inject("cuEventCreate", kLaunchFailed, 1, nth);
    simdev_log_clear();
    auto buffer = stream->alloc<std::uint32_t>(10);
    ASSERT_FALSE(buffer);
    EXPECT_EQ(buffer.error().code(), kLaunchFailed);
    EXPECT_EQ(count("cuMemFreeAsync"), 1u);
    EXPECT_EQ(count("cuEventDestroy_v2"), nth - 1);
    EXPECT_EQ(ctx_->device_memory_in_use(), 0u);
    EXPECT_EQ(device_memory_counter(), 0u);
  }
}

TEST_F(SliceTest, ReleaseWaitsForBothEventsThenFreesOnItsStreamThenDestroysTheEvents) {
  auto stream = ctx_->new_stream();
  ASSERT_TRUE(stream);
  auto buffer = (*stream)->alloc<float>(8);
  ASSERT_TRUE(buffer);
  const sys::CUevent read = buffer->read_event()->event_handle();
  const sys::CUevent write = buffer->write_event()->event_handle();
  simdev_log_clear();
  buffer->release();
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (const auto& call : testing::control::calls()) {
    if (call.entry == "cuStreamWaitEvent" || call.entry == "cuEventDestroy_v2") {
      seen.emplace_back(call.entry, call.num("event").value_or(0));
    } else if (call.entry == "cuMemFreeAsync") {
      EXPECT_EQ(call.num("stream"), reinterpret_cast<std::uintptr_t>((*stream)->stream_handle()));
      seen.emplace_back(call.entry, 0);
    }
  }
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"cuStreamWaitEvent", reinterpret_cast<std::uintptr_t>(read)},
      {"cuStreamWaitEvent", reinterpret_cast<std::uintptr_t>(write)},
      {"cuMemFreeAsync", 0},
      {"cuEventDestroy_v2", reinterpret_cast<std::uintptr_t>(read)},
      {"cuEventDestroy_v2", reinterpret_cast<std::uintptr_t>(write)},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(*buffer);
}

// The read/write event protocol of the copies, in and out of multi-stream mode.
TEST_F(SliceTest, CopiesWaitOnlyInMultiStreamMode) {
  auto a = ctx_->default_stream();
  const float values[4] = {1, 2, 3, 4};
  {
    auto buffer = a->memcpy_stod(std::span<const float>(values));
    ASSERT_TRUE(buffer);
    auto back = a->memcpy_dtov(*buffer);
    ASSERT_TRUE(back);
    // Not multi-stream: no waits, but each access records its event.
    EXPECT_EQ(count("cuStreamWaitEvent"), 0u);
    EXPECT_EQ(count("cuEventRecord"), 2u);
  }
  auto b = ctx_->new_stream();
  ASSERT_TRUE(b);
  auto written = a->memcpy_stod(std::span<const float>(values));
  ASSERT_TRUE(written);
  const auto write_event = reinterpret_cast<std::uintptr_t>(written->write_event()->event_handle());
  const auto read_event = reinterpret_cast<std::uintptr_t>(written->read_event()->event_handle());
  simdev_log_clear();
  auto back = (*b)->memcpy_dtov(*written);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<float>(values, values + 4));
  auto waits = testing::control::calls("cuStreamWaitEvent");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].num("stream"), reinterpret_cast<std::uintptr_t>((*b)->stream_handle()));
  EXPECT_EQ(waits[0].num("event"), write_event);
  auto records = testing::control::calls("cuEventRecord");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].num("event"), read_event);
  EXPECT_EQ(records[0].num("stream"), reinterpret_cast<std::uintptr_t>((*b)->stream_handle()));

  // Without events the buffer costs no event call even in multi-stream mode.
  ctx_->disable_event_tracking();
  auto plain = a->memcpy_stod(std::span<const float>(values));
  ASSERT_TRUE(plain);
  // Nothing orders b after a for such a buffer; that is the caller's part.
  ASSERT_TRUE(a->synchronize());
  simdev_log_clear();
  auto plain_back = (*b)->memcpy_dtov(*plain);
  ASSERT_TRUE(plain_back);
  EXPECT_EQ(count("cuStreamWaitEvent"), 0u);
  EXPECT_EQ(count("cuEventRecord"), 0u);
}

TEST_F(SliceTest, FailedWaitOfAnAccessIsRecordedNotReturned) {
  auto b = ctx_->new_stream();
  ASSERT_TRUE(b);
  auto a = ctx_->default_stream();
  auto buffer = a->alloc_zeros<std::uint32_t>(4);
  ASSERT_TRUE(buffer);
  // The failing wait leaves the copy unordered; done here, the buffer is ready whatever runs.
  ASSERT_TRUE(a->synchronize());
  inject("cuStreamWaitEvent", kOutOfMemory);
  auto back = (*b)->memcpy_dtov(*buffer);
  ASSERT_TRUE(back) << "a failing wait is not the copy's failure";
  EXPECT_EQ(ctx_->pending_error(), static_cast<std::uint32_t>(kOutOfMemory));
  auto next = ctx_->synchronize();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code(), kOutOfMemory);
}

TEST_F(SliceTest, HostValuesMayBeReusedAsSoonAsTheCopyReturns) {
  auto stream = ctx_->new_stream();
  ASSERT_TRUE(stream);
  ASSERT_EQ(simdev_hold_stream((*stream)->stream_handle()), 0);
  std::vector<std::uint32_t> values(64, 5);
  auto buffer = (*stream)->memcpy_stod(values);
  ASSERT_TRUE(buffer);
  std::fill(values.begin(), values.end(), 9);
  ASSERT_EQ(simdev_release_stream((*stream)->stream_handle()), 0);
  auto back = (*stream)->memcpy_dtov(*buffer);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<std::uint32_t>(64, 5));
}

TEST_F(SliceTest, GuardFormsFinishTheirAccess) {
  auto stream = ctx_->new_stream();
  ASSERT_TRUE(stream);
  auto event = ctx_->new_event();
  ASSERT_TRUE(event);
  const struct {
    const char* form;
    std::function<SyncOnDrop()> make;
    std::size_t records;
    std::size_t syncs;
  } kCases[] = {
      {"record with event", [&] { return SyncOnDrop::record_form(&*event, **stream); }, 1, 0},
      {"record without event", [&] { return SyncOnDrop::record_form(nullptr, **stream); }, 0, 0},
      {"synchronize a stream", [&] { return SyncOnDrop::synchronize_form(&**stream); }, 0, 1},
      {"host memory", [&] { return SyncOnDrop::synchronize_form(nullptr); }, 0, 0},
  };
  for (const auto& c : kCases) {
    simdev_log_clear();
    {
      SyncOnDrop guard = c.make();
      SyncOnDrop moved = std::move(guard);
      EXPECT_EQ(simdev_log_size(), 0u) << c.form << ": finished before its release";
    }
    EXPECT_EQ(count("cuEventRecord"), c.records) << c.form;
    EXPECT_EQ(count("cuStreamSynchronize"), c.syncs) << c.form;
  }
  // A failure on release cannot be returned: it is recorded.
  inject("cuStreamSynchronize", kLaunchFailed);
  { SyncOnDrop guard = SyncOnDrop::synchronize_form(&**stream); }
  EXPECT_EQ(ctx_->pending_error(), static_cast<std::uint32_t>(kLaunchFailed));
  EXPECT_FALSE(ctx_->check_err());
}

}  // namespace
}  // namespace pelmo::gpu::driver::safe

namespace pelmo::gpu::driver::safe {
namespace {

using OrderingTest = testing::SimTest;

// Writes `value` into every byte of `buffer` on `stream`, as a buffer write.
template <class T>
void fill_on(CudaSlice<T>& buffer, const CudaStream& stream, unsigned char value) {
  auto [address, guard] = buffer.use_for_write(stream);
  ASSERT_EQ(sys::cuMemsetD8Async(address, value, buffer.num_bytes(), stream.stream_handle()), 0);
}

// A buffer written on a created stream S that is still held when S (and with it multi-stream
// mode) goes away must still be read back with S's value on the default stream. One row releases
// S last, the other releases a second stream after S.
TEST_F(OrderingTest, ReleasingCreatedStreamsOrdersTheirQueuedWorkBeforeTheDefaultStream) {
  for (bool second_stream : {false, true}) {
    SCOPED_TRACE(second_stream ? "S released before another stream" : "S released last");
    auto main = ctx_->default_stream();
    auto buffer = main->alloc_zeros<std::uint8_t>(16);
    ASSERT_TRUE(buffer) << buffer.error();
    auto s = ctx_->new_stream();
    ASSERT_TRUE(s);
    std::optional<abi::Shared<CudaStream>> other;
    if (second_stream) {
      auto t = ctx_->new_stream();
      ASSERT_TRUE(t);
      other = std::move(*t);
    }
    ASSERT_EQ(simdev_hold_stream((*s)->stream_handle()), 0);
    fill_on(*buffer, **s, 99);
    s->reset();
    other.reset();
    ASSERT_FALSE(ctx_->is_in_multi_stream_mode());

    std::expected<std::vector<std::uint8_t>, DriverError> back;
    std::thread reader([&] { back = main->memcpy_dtov(*buffer); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    simdev_release_all_streams();
    reader.join();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, std::vector<std::uint8_t>(16, 99));
  }
}

// A buffer from a stream-ordered allocation on a held stream, first written on another stream:
// the write must wait until the allocating stream has reached the allocation.
TEST_F(OrderingTest, FirstUseOfAPlainAllocationOnAnotherStreamIsOrderedAfterIt) {
  ASSERT_TRUE(ctx_->pool_alloc_supported());
  auto s = ctx_->new_stream();
  auto t = ctx_->new_stream();
  ASSERT_TRUE(s && t);
  ASSERT_EQ(simdev_hold_stream((*s)->stream_handle()), 0);
  auto buffer = (*s)->alloc<std::uint32_t>(8);
  ASSERT_TRUE(buffer) << buffer.error();
  fill_on(*buffer, **t, 7);
  // Time for T to run whatever it is not made to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  simdev_release_all_streams();
  ASSERT_TRUE((*t)->synchronize());
  EXPECT_EQ(testing::control::report().violations, 0u)
      << simdev_violation_text(0);
  auto back = (*t)->memcpy_dtov(*buffer);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<std::uint32_t>(8, 0x07070707u));
}

}  // namespace
}  // namespace pelmo::gpu::driver::safe
