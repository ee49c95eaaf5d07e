// The control interface: call log, fault injection, held streams; and the stream and event
// ordering that held streams make observable.
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simdev/tests/driver/fixture.h"

namespace pelmo::simdev::test {
namespace {

using control::Call;
using control::calls;

TEST_F(DriverTest, CallLogShowsTheKeyArgumentsInOrder) {
  CUstream stream = nullptr;
  // The log is compared from this call on, so nothing that ran before the test body may show up in
  // it. Any driver call added to the body shifts the positions checked below.
  ASSERT_EQ(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
  CUevent event = nullptr;
  ASSERT_EQ(cuEventCreate(&event, CU_EVENT_DISABLE_TIMING), CUDA_SUCCESS);
  CUdeviceptr sync = 0, async = 0;
  ASSERT_EQ(cuMemAlloc_v2(&sync, 24), CUDA_SUCCESS);
  // The two allocations differ in size, 24 and 40 bytes, so a log entry that mixed them up would
  // be noticed. The 40 bytes hold the five 64-bit elements that the kernel gets as n = 5.
  ASSERT_EQ(cuMemAllocAsync(&async, 40, stream), CUDA_SUCCESS);
  ASSERT_EQ(cuMemsetD8Async(async, 0, 40, stream), CUDA_SUCCESS);
  ASSERT_EQ(cuEventRecord(event, stream), CUDA_SUCCESS);
  ASSERT_EQ(cuStreamWaitEvent(nullptr, event, 0), CUDA_SUCCESS);
  CUmodule module = load_module();
  CUfunction add = function(module, "add_u64");
  unsigned long long value = 1;
  unsigned n = 5;
  void* params[] = {&async, &value, &n};
  // The arguments are the grid 2 x 3 x 1, the block 32 x 2 x 1 and 128 bytes of shared memory.
  // Neighbouring values differ, so two swapped neighbours in the log would fail the table check
  // below.
  ASSERT_EQ(cuLaunchKernel(add, 2, 3, 1, 32, 2, 1, 128, stream, params, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuMemFreeAsync(async, stream), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSetCurrent(context_), CUDA_SUCCESS);

  // The log keeps handles as 64-bit numbers, so a pointer has to be converted the same way before
  // it is compared.
  auto handle = [](const void* h) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)); };
  std::vector<Call> log = calls();
  std::vector<std::string> order;
  for (const Call& c : log) order.push_back(c.entry);
  const std::vector<std::string> expected_order = {
      "cuStreamCreate", "cuEventCreate",   "cuMemAlloc_v2",      "cuMemAllocAsync",
      "cuMemsetD8Async", "cuEventRecord",  "cuStreamWaitEvent",  "cuModuleLoad",
      "cuModuleGetFunction", "cuLaunchKernel", "cuMemFreeAsync", "cuCtxSynchronize",
      "cuCtxSetCurrent"};
  EXPECT_EQ(order, expected_order);
  // The checks below index the log by position, so a log of another length has to stop the test
  // here and not be read out of bounds.
  ASSERT_EQ(log.size(), expected_order.size());

  // CU_STREAM_NON_BLOCKING has the value 1, and CU_EVENT_DISABLE_TIMING, checked two lines down,
  // the value 2.
  EXPECT_EQ(log[0].num("flags"), 1u);
  EXPECT_EQ(log[0].num("stream"), handle(stream));
  EXPECT_EQ(log[1].num("flags"), 2u);
  EXPECT_EQ(log[1].num("event"), handle(event));
  EXPECT_EQ(log[2].num("bytes"), 24u);
  // The address is an output of the call, so the entry must hold what the call returned and not
  // just what was passed in.
  EXPECT_EQ(log[2].num("dptr"), sync);
  EXPECT_EQ(log[3].num("bytes"), 40u);
  EXPECT_EQ(log[3].num("stream"), handle(stream));
  EXPECT_EQ(log[3].num("dptr"), async);
  EXPECT_EQ(log[4].num("bytes"), 40u);
  EXPECT_EQ(log[4].num("dst"), async);
  EXPECT_EQ(log[5].num("event"), handle(event));
  EXPECT_EQ(log[5].num("stream"), handle(stream));
  // The wait was queued on the null stream, which the log shows as 0.
  EXPECT_EQ(log[6].num("stream"), 0u);
  EXPECT_EQ(log[6].num("event"), handle(event));
  const Call& launch = log[9];
  EXPECT_EQ(launch.arg("name"), "add_u64");
  // cuLaunchKernel is not told how many parameters there are. The logged count of 3 has to come
  // from the kernel itself and match the three pointers in params.
  constexpr struct {
    const char* key;
    std::uint64_t value;
  } kLaunch[] = {{"grid_x", 2}, {"grid_y", 3}, {"grid_z", 1}, {"block_x", 32},
                 {"block_y", 2}, {"block_z", 1}, {"shared", 128}, {"params", 3}};
  for (const auto& k : kLaunch) EXPECT_EQ(launch.num(k.key), k.value) << k.key;
  EXPECT_EQ(launch.num("stream"), handle(stream));
  EXPECT_EQ(log[10].num("dptr"), async);
  EXPECT_EQ(log[12].num("ctx"), handle(context_));

  EXPECT_EQ(simdev_log_count("cuLaunchKernel"), 1u);
  // An entry point that was not called counts as zero and is no error.
  EXPECT_EQ(simdev_log_count("cuMemcpyHtoD_v2"), 0u);
  simdev_log_clear();
  EXPECT_EQ(simdev_log_size(), 0u);
  EXPECT_EQ(simdev_log_count("cuLaunchKernel"), 0u);

  // The cleanup comes after the log checks, because these calls would otherwise be logged behind
  // cuCtxSetCurrent and break the expected order.
  EXPECT_EQ(cuMemFree_v2(sync), CUDA_SUCCESS);
  EXPECT_EQ(cuEventDestroy_v2(event), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamDestroy_v2(stream), CUDA_SUCCESS);
  EXPECT_EQ(cuModuleUnload(module), CUDA_SUCCESS);
}

TEST_F(DriverTest, InjectedFailuresHitTheNthCallAndDoNothingElse) {
  // The arguments are the entry point, the ordinal of the first call to fail, the status to return
  // and how many calls fail. Here call 1 succeeds, call 2 fails and call 3 succeeds again.
  simdev_inject_failure("cuMemAlloc_v2", 2, CUDA_ERROR_OUT_OF_MEMORY, 1);
  CUdeviceptr a = 0, b = 0, c = 0;
  EXPECT_EQ(cuMemAlloc_v2(&a, 8), CUDA_SUCCESS);
  EXPECT_EQ(cuMemAlloc_v2(&b, 8), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(b, 0u) << "an injected failure writes nothing";
  EXPECT_EQ(control::report().live_allocations, 1u) << "and allocates nothing";
  EXPECT_EQ(cuMemAlloc_v2(&c, 8), CUDA_SUCCESS) << "only the second call fails";
  // A call that fails by injection is still logged, so there are three entries, and the failed one
  // is at index 1. The field that marks it is absent from the entry of a normal call.
  std::vector<Call> allocs = calls("cuMemAlloc_v2");
  ASSERT_EQ(allocs.size(), 3u);
  EXPECT_EQ(allocs[1].num("injected"), 2u);
  EXPECT_FALSE(allocs[2].arg("injected"));

  // Counting starts when the injection is made; times = 0 fails every call from then on; the
  // earlier injection wins where two overlap.
  simdev_inject_failure("cuCtxSynchronize", 1, CUDA_ERROR_ILLEGAL_ADDRESS, 2);
  // Both injections are made before the first call, so they count the same calls. The first covers
  // calls 1 and 2, the second call 2 and all later ones. They overlap at call 2, where the first
  // wins, and call 3 is the first to show the second one's status.
  simdev_inject_failure("cuCtxSynchronize", 2, CUDA_ERROR_LAUNCH_FAILED, 0);
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_LAUNCH_FAILED);
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_LAUNCH_FAILED);
  // An injection with times = 0 does not run out, so without this the next synchronize would fail
  // too.
  simdev_clear_injections();
  EXPECT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);

  // Injection into a release leaves the object alive: a failing destroy destroyed nothing.
  CUevent event = nullptr;
  ASSERT_EQ(cuEventCreate(&event, 0), CUDA_SUCCESS);
  simdev_inject_failure("cuEventDestroy_v2", 1, CUDA_ERROR_INVALID_CONTEXT, 1);
  EXPECT_EQ(cuEventDestroy_v2(event), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(control::report().live_events, 1u);
  // The single injected failure is used up and the event is still alive, so the same handle can
  // now be destroyed for real.
  EXPECT_EQ(cuEventDestroy_v2(event), CUDA_SUCCESS);
  // The failed allocation left b at 0, so just a and c have to be freed.
  EXPECT_EQ(cuMemFree_v2(a), CUDA_SUCCESS);
  EXPECT_EQ(cuMemFree_v2(c), CUDA_SUCCESS);
}

// Appends a tag to a shared list when a stream reaches it.
struct Trace {
  // Guards order: the callbacks append to it while the streams run, and the test may look at it in
  // the meantime.
  std::mutex mutex;
  std::vector<int> order;
  // Static, so that its address fits the plain callback that cuLaunchHostFunc takes. The data
  // pointer carries both the list and the tag. The pair it points to has to live until the stream
  // has run the callback.
  static void add(void* data) {
    auto* item = static_cast<std::pair<Trace*, int>*>(data);
    std::lock_guard lock(item->first->mutex);
    item->first->order.push_back(item->second);
  }
};

TEST_F(DriverTest, HeldStreamKeepsWorkUnfinishedUntilReleased) {
  CUstream first = nullptr, second = nullptr;
  ASSERT_EQ(cuStreamCreate(&first, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
  ASSERT_EQ(cuStreamCreate(&second, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
  CUevent done = nullptr;
  ASSERT_EQ(cuEventCreate(&done, CU_EVENT_DISABLE_TIMING), CUDA_SUCCESS);
  CUdeviceptr data = upload(std::vector<std::uint32_t>(256, 0));
  CUdeviceptr copy = alloc(256 * 4);
  CUmodule module = load_module();
  CUfunction fill = function(module, "fill_index");

  Trace trace;
  // The queued callbacks point into this array and at trace, so both must outlive the last
  // synchronize.
  std::pair<Trace*, int> tags[] = {{&trace, 1}, {&trace, 2}, {&trace, 3}};
  // The hold comes before any work is queued. Otherwise the stream could finish early, and the
  // checks for unfinished work would depend on timing.
  ASSERT_EQ(simdev_hold_stream(first), 0);
  ASSERT_EQ(cuLaunchHostFunc(first, &Trace::add, &tags[0]), CUDA_SUCCESS);
  unsigned base = 10, n = 256;
  // Each entry is the address of an argument and not its value: the kernel receives the device
  // address in data, then 10 and 256.
  void* params[] = {&data, &base, &n};
  ASSERT_EQ(cuLaunchKernel(fill, 1, 1, 1, 256, 1, 1, 0, first, params, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuLaunchHostFunc(first, &Trace::add, &tags[1]), CUDA_SUCCESS);
  ASSERT_EQ(cuEventRecord(done, first), CUDA_SUCCESS);
  // The second stream copies what the kernel wrote, once the event says it is there.
  ASSERT_EQ(cuStreamWaitEvent(second, done, 0), CUDA_SUCCESS);
  // This copy reads what the kernel on the other stream writes. The event wait queued before it is
  // the one thing that orders the two non-blocking streams.
  ASSERT_EQ(cuMemcpyDtoDAsync_v2(copy, data, 256 * 4, second), CUDA_SUCCESS);
  ASSERT_EQ(cuLaunchHostFunc(second, &Trace::add, &tags[2]), CUDA_SUCCESS);

  EXPECT_EQ(cuEventQuery(done), CUDA_ERROR_NOT_READY);
  EXPECT_EQ(cuStreamQuery(first), CUDA_ERROR_NOT_READY);
  EXPECT_EQ(cuStreamQuery(second), CUDA_ERROR_NOT_READY) << "waits for the held stream";
  // The four are the first callback, the kernel, the second callback and the event record.
  EXPECT_EQ(simdev_stream_pending(first), 4);
  {
    // The lock is needed although nothing should be running: if the hold failed to work, a
    // callback could be appending at this moment.
    std::lock_guard lock(trace.mutex);
    EXPECT_TRUE(trace.order.empty());
  }

  ASSERT_EQ(simdev_release_stream(first), 0);
  // Waiting for the second stream is enough. It waits for the event, and the event was recorded
  // behind all other work of the first stream.
  ASSERT_EQ(cuStreamSynchronize(second), CUDA_SUCCESS);
  EXPECT_EQ(cuEventQuery(done), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamQuery(first), CUDA_SUCCESS);
  // Read without the lock, because both streams have finished and no callback is left to append.
  // Tag 3 comes last because its stream waited for the event behind tags 1 and 2.
  EXPECT_EQ(trace.order, (std::vector<int>{1, 2, 3}));
  std::vector<std::uint32_t> copied = read<std::uint32_t>(copy, 256);
  // fill_index writes base + i, so with a base of 10 element 0 holds 10 and element 255 holds 265.
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(copied[i], i + 10) << i;

  for (CUdeviceptr p : {data, copy}) EXPECT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
  EXPECT_EQ(cuEventDestroy_v2(done), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamDestroy_v2(first), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamDestroy_v2(second), CUDA_SUCCESS);
  EXPECT_EQ(cuModuleUnload(module), CUDA_SUCCESS);
}

// The last release of the primary context resets it, as the driver does ("The context is
// automatically reset once the last reference to it is released"): it does not return while the
// context's work still runs (a release with a held stream returns only once the stream ran its
// work), then destroys the context's streams and allocations. A release that is not the last
// changes nothing.
TEST_F(DriverTest, LastPrimaryContextReleaseWaitsForQueuedWork) {
  CUstream stream = nullptr;
  ASSERT_EQ(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
  CUdeviceptr p = alloc(64);
  CUcontext again = nullptr;
  // The fixture already holds one reference. This makes two, and the release that follows goes
  // back to one, so the context and its stream have to survive it.
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&again, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  // Sixteen 32-bit elements fill the 64 bytes exactly.
  EXPECT_EQ(cuMemsetD32Async(p, 0, 16, stream), CUDA_SUCCESS) << "not the last release";
  EXPECT_EQ(cuStreamSynchronize(stream), CUDA_SUCCESS);

  // Atomic, because the callback may run on another thread than the one that reads the flag.
  std::atomic<bool> ran{false};
  ASSERT_EQ(simdev_hold_stream(stream), 0);
  ASSERT_EQ(cuLaunchHostFunc(
                stream, [](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); },
                &ran),
            CUDA_SUCCESS);
  // The last release blocks this thread while the stream is held, so the hold has to be lifted
  // from another thread. The 50 ms give the release time to start waiting. If it returned without
  // waiting, the flag would still be false.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(simdev_release_stream(stream), 0);
  });
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  // Checked before the join. Joining first would give the callback extra time to run and could
  // hide a release that came back too early.
  EXPECT_TRUE(ran.load()) << "returned before the work ran";
  releaser.join();
  // The reset ended the fixture's reference, so a new one is taken and stored in context_. The
  // refused calls below then fail because of their dead handles and not for want of a current
  // context.
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&context_, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSetCurrent(context_), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamDestroy_v2(stream), CUDA_ERROR_INVALID_HANDLE) << "the stream was destroyed";
  EXPECT_EQ(cuMemFree_v2(p), CUDA_ERROR_INVALID_VALUE) << "the allocation was destroyed";
  const simdev_report r = control::report();
  // Violations are indexed from zero, so the last one is at r.violations - 1. With a count of zero
  // this would wrap around, hence the ASSERT.
  ASSERT_GT(r.violations, 0u);
  EXPECT_NE(std::string(simdev_violation_text(r.violations - 1)).find("cuDevicePrimaryCtxRelease"),
            std::string::npos)
      << simdev_violation_text(r.violations - 1);
  EXPECT_EQ(r.live_allocations, 0u);
  EXPECT_EQ(r.live_streams, 0u);
  // The violations above were provoked on purpose, and the reset removes them from the report.
  simdev_reset();
}

// Resetting the primary context destroys what it holds, as the driver does: its allocations, its
// streams and events; a later use of any of them is refused.
TEST_F(DriverTest, PrimaryContextResetDestroysItsAllocationsStreamsAndEvents) {
  CUdeviceptr p = alloc(64);
  CUstream stream = nullptr;
  ASSERT_EQ(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
  CUevent event = nullptr;
  ASSERT_EQ(cuEventCreate(&event, CU_EVENT_DEFAULT), CUDA_SUCCESS);
  ASSERT_EQ(cuDevicePrimaryCtxReset_v2(0), CUDA_SUCCESS);
  // Taken before the context is retained again, so the zeros are the work of the reset alone.
  const simdev_report after = control::report();
  EXPECT_EQ(after.live_allocations, 0u);
  EXPECT_EQ(after.live_streams, 0u);
  EXPECT_EQ(after.live_events, 0u);

  // The old handles are tried with a valid current context, so the refusals must come from the
  // handles.
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&context_, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSetCurrent(context_), CUDA_SUCCESS);
  unsigned host[4] = {};
  // The calls run while this table is built, in the order of its rows, because a braced list is
  // evaluated from left to right. The loop afterwards just compares the results.
  const struct {
    const char* what;
    CUresult got, want;
  } kCases[] = {
      {"copy from a destroyed allocation", cuMemcpyDtoH_v2(host, p, sizeof host),
       CUDA_ERROR_INVALID_VALUE},
      {"free of a destroyed allocation", cuMemFree_v2(p), CUDA_ERROR_INVALID_VALUE},
      {"destroyed stream", cuStreamSynchronize(stream), CUDA_ERROR_INVALID_HANDLE},
      {"destroyed event", cuEventQuery(event), CUDA_ERROR_INVALID_HANDLE},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.got, c.want) << c.what;
  // Index 0 is the first violation reported. A null text is replaced, because a std::string must
  // not be built from a null pointer.
  std::string text = simdev_violation_text(0) ? simdev_violation_text(0) : "";
  EXPECT_NE(text.find("freed by cuDevicePrimaryCtxReset"), std::string::npos) << text;
}

TEST_F(DriverTest, LegacyStreamOrdersOnlyWithBlockingStreams) {
  CUstream blocking = nullptr, non_blocking = nullptr;
  ASSERT_EQ(cuStreamCreate(&blocking, CU_STREAM_DEFAULT), CUDA_SUCCESS);
  ASSERT_EQ(cuStreamCreate(&non_blocking, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
  CUevent on_legacy = nullptr;
  ASSERT_EQ(cuEventCreate(&on_legacy, 0), CUDA_SUCCESS);

  // This stream stays held almost to the end of the test, so all the waiting in between has to
  // succeed without it.
  ASSERT_EQ(simdev_hold_stream(non_blocking), 0);
  ASSERT_EQ(cuLaunchHostFunc(non_blocking, [](void*) {}, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuEventRecord(on_legacy, nullptr), CUDA_SUCCESS);
  // If the legacy stream did wait for the held stream, this call would hang and not fail.
  ASSERT_EQ(cuEventSynchronize(on_legacy), CUDA_SUCCESS) << "a non-blocking stream is not waited for";

  ASSERT_EQ(simdev_hold_stream(blocking), 0);
  ASSERT_EQ(cuLaunchHostFunc(blocking, [](void*) {}, nullptr), CUDA_SUCCESS);
  // Recording again replaces the completed record from above, so the query that follows is about
  // the new position, behind the blocking stream's callback.
  ASSERT_EQ(cuEventRecord(on_legacy, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(cuEventQuery(on_legacy), CUDA_ERROR_NOT_READY) << "the legacy stream waits for it";
  ASSERT_EQ(simdev_release_stream(blocking), 0);
  ASSERT_EQ(cuEventSynchronize(on_legacy), CUDA_SUCCESS);

  // And a blocking stream waits for the legacy stream.
  ASSERT_EQ(simdev_hold_stream(nullptr), 0);
  // Gives the held legacy stream a piece of unfinished work for the blocking stream to wait for.
  ASSERT_EQ(cuLaunchHostFunc(nullptr, [](void*) {}, nullptr), CUDA_SUCCESS);
  CUevent on_blocking = nullptr;
  ASSERT_EQ(cuEventCreate(&on_blocking, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuEventRecord(on_blocking, blocking), CUDA_SUCCESS);
  // The blocking stream has no unfinished work before the record, so the event can be pending just
  // because of the legacy stream.
  EXPECT_EQ(cuEventQuery(on_blocking), CUDA_ERROR_NOT_READY);
  ASSERT_EQ(simdev_release_stream(nullptr), 0);
  ASSERT_EQ(simdev_release_stream(non_blocking), 0);
  ASSERT_EQ(cuEventSynchronize(on_blocking), CUDA_SUCCESS);

  for (CUevent e : {on_legacy, on_blocking}) EXPECT_EQ(cuEventDestroy_v2(e), CUDA_SUCCESS);
  for (CUstream s : {blocking, non_blocking}) EXPECT_EQ(cuStreamDestroy_v2(s), CUDA_SUCCESS);
}

TEST_F(DriverTest, EventsTimeOnlyWhenTimingIsOn) {
  CUevent start = nullptr, end = nullptr, untimed = nullptr, never = nullptr;
  ASSERT_EQ(cuEventCreate(&start, CU_EVENT_DEFAULT), CUDA_SUCCESS);
  // The flag concerns how the host waits for the event, not whether it keeps a time, so this event
  // can still end a measurement.
  ASSERT_EQ(cuEventCreate(&end, CU_EVENT_BLOCKING_SYNC), CUDA_SUCCESS);
  ASSERT_EQ(cuEventCreate(&untimed, CU_EVENT_DISABLE_TIMING), CUDA_SUCCESS);
  ASSERT_EQ(cuEventCreate(&never, CU_EVENT_DEFAULT), CUDA_SUCCESS);
  EXPECT_EQ(cuEventQuery(never), CUDA_SUCCESS) << "an event never recorded is complete";
  EXPECT_EQ(cuEventSynchronize(never), CUDA_SUCCESS);

  // The start has to be recorded before the sleeping callback and the end after it, because the
  // elapsed time is measured between the two places in the stream.
  for (CUevent e : {start, untimed}) ASSERT_EQ(cuEventRecord(e, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuLaunchHostFunc(nullptr, [](void*) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }, nullptr),
            CUDA_SUCCESS);
  ASSERT_EQ(cuEventRecord(end, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuEventSynchronize(end), CUDA_SUCCESS);
  float ms = -1;
  ASSERT_EQ(cuEventElapsedTime(&ms, start, end), CUDA_SUCCESS);
  // The callback sleeps for 2 ms, and the limit of 1 ms leaves room for clock differences. There
  // is no upper limit, as a busy machine may take much longer.
  EXPECT_GE(ms, 1.0f);
  EXPECT_EQ(cuEventElapsedTime(&ms, untimed, end), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuEventElapsedTime(&ms, start, untimed), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuEventElapsedTime(&ms, start, never), CUDA_ERROR_INVALID_HANDLE) << "never recorded";

  ASSERT_EQ(simdev_hold_stream(nullptr), 0);
  // The end event was complete until here. Recording it again on a held stream makes it pending,
  // and the old time must not be returned.
  ASSERT_EQ(cuEventRecord(end, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(cuEventElapsedTime(&ms, start, end), CUDA_ERROR_NOT_READY);
  ASSERT_EQ(simdev_release_stream(nullptr), 0);

  // No event flag has the value 8. The refused call must leave the handle in never alone, since
  // the next line destroys it.
  EXPECT_EQ(cuEventCreate(&never, 8), CUDA_ERROR_INVALID_VALUE);
  for (CUevent e : {start, end, untimed, never}) EXPECT_EQ(cuEventDestroy_v2(e), CUDA_SUCCESS);
  EXPECT_EQ(cuEventDestroy_v2(start), CUDA_ERROR_INVALID_HANDLE) << "destroyed twice";
  CUstream stream = nullptr;
  // The stream argument is null and therefore valid, so the refusal is about the event destroyed
  // above.
  EXPECT_EQ(cuEventRecord(start, stream), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuStreamSynchronize(reinterpret_cast<CUstream>(start)), CUDA_ERROR_INVALID_HANDLE)
      << "an event handle is no stream";
}

TEST_F(DriverTest, ReportCountsLiveObjectsForLeakChecks) {
  CUstream stream = nullptr;
  CUevent event = nullptr;
  ASSERT_EQ(cuStreamCreate(&stream, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuEventCreate(&event, 0), CUDA_SUCCESS);
  CUmodule module = load_module();
  CUdeviceptr p = alloc(100);
  simdev_report r = control::report();
  EXPECT_EQ(r.live_streams, 1u);
  EXPECT_EQ(r.live_events, 1u);
  EXPECT_EQ(r.live_modules, 1u);
  // The loaded module brings one global of its own, which is counted apart from the allocations.
  EXPECT_EQ(r.live_globals, 1u);
  EXPECT_EQ(r.live_allocations, 1u);
  // The report counts the 100 bytes asked for and does not round them up to the allocation
  // alignment.
  EXPECT_EQ(r.live_bytes, 100u);
  EXPECT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
  EXPECT_EQ(cuModuleUnload(module), CUDA_SUCCESS);
  EXPECT_EQ(cuEventDestroy_v2(event), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamDestroy_v2(stream), CUDA_SUCCESS);
  r = control::report();
  // The counters are unsigned, and the sum of such small counts is zero just when each of them is.
  EXPECT_EQ(r.live_streams + r.live_events + r.live_modules + r.live_allocations, 0u);
}

}  // namespace
}  // namespace pelmo::simdev::test

namespace pelmo::simdev::test {
namespace {

// The kernel pool's size: PELMO_SIMDEV_THREADS when it is a count, else one thread per processor
// of the CPU affinity (at least two). Applied when the platform is reset.
TEST(KernelThreadsTest, FollowTheVariableElseTheCpuAffinity) {
  // The test changes this thread's affinity, so the original mask is kept and put back at the end.
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // The allowed processors need not start at 0 or be adjacent, so their numbers are collected
    // and not just counted.
    if (CPU_ISSET(cpu, &saved)) cpus.push_back(cpu);
  }
  // The number of threads expected once the affinity has been narrowed: with 8 allowed processors
  // it is 3, with 2 it is 2, and with 1 the minimum of 2 applies.
  const unsigned affinity_threads =
      std::max<unsigned>(2, std::min<std::size_t>(cpus.size(), 3));
  // Narrowing to three makes the affinity differ from the machine's processor count when there are
  // more, so a pool sized by the machine would be noticed. With fewer than three the mask is left
  // as it is.
  if (cpus.size() >= 3) {
    cpu_set_t three;
    CPU_ZERO(&three);
    for (int i = 0; i < 3; ++i) CPU_SET(cpus[i], &three);
    ASSERT_EQ(::sched_setaffinity(0, sizeof three, &three), 0);
  }
  // Text that is not a plain count falls back to the affinity, and so do 0, a negative number and
  // 100000. The value 1 is accepted as it stands, so the minimum of two applies to the fallback
  // and not to the variable.
  const struct {
    const char* value;  // nullptr: unset
    unsigned threads;
  } kCases[] = {
      {nullptr, cpus.size() >= 3 ? 3u : std::max<unsigned>(2, cpus.size())},
      {"5", 5}, {"1", 1}, {"0", affinity_threads}, {"-3", affinity_threads},
      {"4x", affinity_threads}, {"", affinity_threads}, {"100000", affinity_threads},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("PELMO_SIMDEV_THREADS", c.value, 1);
    } else {
      ::unsetenv("PELMO_SIMDEV_THREADS");
    }
    // The variable is looked at when the platform is reset, so setting it has no effect on the
    // pool before this call.
    simdev_reset();
    EXPECT_EQ(simdev_kernel_threads(), c.threads);
  }
  ::unsetenv("PELMO_SIMDEV_THREADS");
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  // The reset has to follow the restored mask and the removed variable, so that the pool for later
  // tests is sized from the original state.
  simdev_reset();
}

}  // namespace
}  // namespace pelmo::simdev::test
