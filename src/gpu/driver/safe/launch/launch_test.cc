/*
 * Runs kernel launches against a simulated CUDA device and checks three things: the driver calls
 * issued, the fuel taken and the data the kernels leave behind. Most tests get a module, function,
 * stream and zeroed buffer from one helper, launch through another, then read the simulator's call
 * log. The log and the fuel counter are shared state, so a test sets the counter and clears the
 * log after its setup and just before the launch it examines; otherwise calls made by the setup
 * would be counted too. Launches are only queued, so results are checked after a read-back or a
 * synchronize.
 */
#include "gpu/driver/safe/launch/launch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fixture.h"
#include "sim/test_modules.h"

namespace pelmo::gpu::driver::safe {
namespace {

using testing::count;
using testing::fuel_counter;
using testing::set_fuel_counter;

constexpr std::uint32_t kCount = 1000;
// The group count is rounded up: (1000 + 255) / 256 = 4 groups of 256, or 1024 threads for 1000
// words. The kernel is also given the word count as its last parameter.
constexpr LaunchConfig kFillConfig{{(kCount + 255) / 256, 1, 1}, {256, 1, 1}, 0};

class LaunchTest : public testing::SimTest {
 protected:
  // Returns null on failure after recording it. The check is EXPECT because gtest's ASSERT macros
  // return without a value and so cannot be used in a function that returns one; callers have to
  // test the result themselves.
  abi::Shared<CudaModule> load(const char* path) {
    auto module = ctx_->load_module(ModuleFile{path});
    EXPECT_TRUE(module) << module.error();
    return module ? std::move(*module) : nullptr;
  }

  // Launches fill_u32(buffer, value, kCount) on `stream`.
  std::expected<std::optional<TimingEvents>, DriverError> fill(CudaStream& stream,
                                                               const CudaFunction& function,
                                                               CudaSlice<std::uint32_t>& buffer,
                                                               const std::uint32_t& value) {
    // The builder keeps only addresses of the buffer's address field, of `value` and of kCount.
    // All three outlive the launch call below, which is where the driver reads them.
    auto args = stream.begin_launch(function);
    args.add_write_arg(buffer).add_value_arg(value).add_value_arg(kCount);
    return args.launch(kFillConfig);
  }

  // A module, its fill_u32 kernel, a stream (marked for fuel checking or not) and a zeroed
  // buffer of kCount words on it.
  struct FillSetup {
    // Members are destroyed in reverse order: the buffer goes before the stream it was allocated
    // on, and the function before its module.
    abi::Shared<CudaModule> module;
    CudaFunction function;
    abi::Shared<CudaStream> stream;
    CudaSlice<std::uint32_t> buffer;
  };
  FillSetup prepare(const char* module_path, bool fuel_check) {
    FillSetup setup;
    setup.module = load(module_path);
    // Any failure leaves the later members default-constructed, which is why the tests assert
    // `buffer` before they launch.
    if (!setup.module) return setup;
    auto function = setup.module->load_function("fill_u32");
    EXPECT_TRUE(function);
    if (function) setup.function = std::move(*function);
    setup.stream = fuel_check ? ctx_->fuel_check_stream() : ctx_->default_stream();
    auto buffer = setup.stream->alloc_zeros<std::uint32_t>(kCount);
    EXPECT_TRUE(buffer);
    if (buffer) setup.buffer = std::move(*buffer);
    return setup;
  }

  // What the finalize_kernel of `module` last received, and how often it ran.
  std::pair<std::uint64_t, std::uint64_t> received_fuel(CudaModule& module) {
    auto reader = module.load_function("read_received_fuel");
    EXPECT_TRUE(reader);
    // The default stream is not marked for fuel checking, so launching the reader is not followed
    // by another finalize_kernel run and takes nothing from the fuel counter.
    auto stream = ctx_->default_stream();
    auto out = stream->alloc_zeros<std::uint64_t>(2);
    EXPECT_TRUE(out);
    auto args = stream->begin_launch(*reader);
    args.add_write_arg(*out);
    EXPECT_TRUE(args.launch({}));
    auto values = stream->memcpy_dtov(*out);
    EXPECT_TRUE(values);
    return {(*values)[0], (*values)[1]};
  }

  // Parameters are passed by address, so these need storage that lasts until the launch. A literal
  // such as 7 given straight to add_value_arg would select its deleted rvalue overload and not
  // compile.
  static constexpr std::uint32_t kValue = 7;
  static constexpr std::uint32_t kCountValue = kCount;
};

TEST_F(LaunchTest, UnmarkedStreamIssuesExactlyOneLaunch) {
  auto [module, function, stream, buffer] = prepare(testing::kFinalizeZeroModule, false);
  ASSERT_TRUE(buffer);
  // 42 is a sentinel: taking the fuel exchanges the counter with 0, so finding 42 afterwards shows
  // that finalisation took nothing.
  set_fuel_counter(42);
  simdev_log_clear();
  auto launched = fill(*stream, function, buffer, kValue);
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_FALSE(launched->has_value()) << "no timing flags, no events";
  auto launches = testing::control::calls("cuLaunchKernel");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].num("grid_x"), 4u);
  EXPECT_EQ(launches[0].num("block_x"), 256u);
  EXPECT_EQ(launches[0].num("params"), 3u);
  // Finalisation starts by looking up its kernel by name, so zero lookups means it was not even
  // attempted. The lookup of fill_u32 happened in the setup, before the log was cleared.
  EXPECT_EQ(count("cuModuleGetFunction"), 0u);
  EXPECT_EQ(fuel_counter(), 42u);
  auto values = stream->memcpy_dtov(buffer);
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, std::vector<std::uint32_t>(kCount, kValue));
}

TEST_F(LaunchTest, MarkedStreamWithoutFinalizeKernelRunsUnmetered) {
  auto [module, function, stream, buffer] = prepare(testing::kNoFinalizeModule, true);
  ASSERT_TRUE(buffer);
  set_fuel_counter(42);
  simdev_log_clear();
  ASSERT_TRUE(fill(*stream, function, buffer, kValue));
  EXPECT_EQ(count("cuLaunchKernel"), 1u);
  // The single lookup is the failed search for finalize_kernel. finalize() returns success at that
  // point, before it takes the fuel, so the counter below keeps its 42 and a later metered launch
  // can still charge it.
  EXPECT_EQ(count("cuModuleGetFunction"), 1u);
  EXPECT_EQ(fuel_counter(), 42u);
}

TEST_F(LaunchTest, MarkedStreamRunsFinalizeKernelWithThePendingFuel) {
  // Tracking has to start before the setup so that the 4000-byte buffer is counted. The limit of 0
  // does not act as a ceiling here, since the test goes on to allocate under it.
  ctx_->enable_memory_tracking(0);
  auto [module, function, stream, buffer] = prepare(testing::kFinalizeZeroModule, true);
  ASSERT_TRUE(buffer);
  set_fuel_counter(1234);
  simdev_log_clear();
  auto launched = fill(*stream, function, buffer, kValue);
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(fuel_counter(), 0u);

  auto launches = testing::control::calls("cuLaunchKernel");
  ASSERT_EQ(launches.size(), 2u);
  const auto& finalizer = launches[1];
  EXPECT_EQ(finalizer.arg("name"), "finalize_kernel");
  for (const char* key : {"grid_x", "grid_y", "grid_z", "block_x", "block_y", "block_z"}) {
    EXPECT_EQ(finalizer.num(key), 1u) << key;
  }
  EXPECT_EQ(finalizer.num("shared"), 0u);
  EXPECT_EQ(finalizer.num("params"), 3u);
  // In order: the launched kernel, the copy of the pending fuel to the device, the zeroing of the
  // two result words, finalize_kernel, and the read-back of the exhausted word.
  EXPECT_EQ(testing::sequence({"cuLaunchKernel", "cuMemcpyHtoDAsync_v2", "cuMemsetD8Async",
                               "cuMemcpyDtoHAsync_v2"}),
            (std::vector<std::string>{"cuLaunchKernel", "cuMemcpyHtoDAsync_v2", "cuMemsetD8Async",
                                      "cuMemsetD8Async", "cuLaunchKernel",
                                      "cuMemcpyDtoHAsync_v2"}));
  // The three one-word buffers are locals of finalize() and are released when it returns, leaving
  // only the 1000 * 4 = 4000 bytes of the launched kernel's buffer in use.
  EXPECT_EQ(count("cuMemFreeAsync"), 3u);
  EXPECT_EQ(ctx_->device_memory_in_use(), kCount * sizeof(std::uint32_t))
      << "the three finalisation buffers were counted and released";

  auto [fuel, runs] = received_fuel(*module);
  EXPECT_EQ(fuel, 1234u);
  EXPECT_EQ(runs, 1u);
  auto values = stream->memcpy_dtov(buffer);
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)[kCount - 1], kValue) << "the launched kernel ran before the read-back";
}

TEST_F(LaunchTest, SpentDeviceFuelFailsTheLaunchWithOutOfFuel) {
  // launch only compares the exhausted word with 0, so both modules must lead to the same error.
  for (const char* path : {testing::kFinalizeOneModule, testing::kFinalizeMaxModule}) {
    SCOPED_TRACE(path);
    auto [module, function, stream, buffer] = prepare(path, true);
    ASSERT_TRUE(buffer);
    set_fuel_counter(5);
    // Taken after the setup, so the buffer, stream and module count on both sides of the
    // comparison and only what the failed launch leaves behind would show.
    const simdev_report before = testing::control::report();
    simdev_log_clear();
    auto launched = fill(*stream, function, buffer, kValue);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().code(), 1000);
    std::ostringstream printed;
    printed << launched.error();
    EXPECT_EQ(printed.str(), "DriverError(PELMO_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
    EXPECT_EQ(fuel_counter(), 0u) << "the fuel taken is not given back";
    EXPECT_EQ(count("cuMemAllocAsync"), 3u);
    EXPECT_EQ(count("cuMemFreeAsync"), 3u);
    // cuMemFreeAsync is queued on the stream, so the context is drained before live allocations
    // are counted.
    ASSERT_TRUE(ctx_->synchronize());
    const simdev_report after = testing::control::report();
    EXPECT_EQ(after.live_allocations, before.live_allocations);
    EXPECT_EQ(after.live_events, before.live_events);
    auto values = stream->memcpy_dtov(buffer);
    ASSERT_TRUE(values);
    EXPECT_EQ((*values)[0], kValue) << "the launched kernel ran to completion";
  }
}

TEST_F(LaunchTest, FinalisationBuffersObeyTheDeviceMemoryLimit) {
  // The threadsafe style runs the test again from its start in a fresh process, so the child does
  // not inherit a fork of a process that may have several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Room for the launched kernel's buffer and two of the three 8-byte finalisation buffers.
  ctx_->enable_memory_tracking(kCount * sizeof(std::uint32_t) + 16);
  auto [module, function, stream, buffer] = prepare(testing::kFinalizeZeroModule, true);
  ASSERT_TRUE(buffer);
  // The limit is 4000 + 16 = 4016 bytes. The buffer takes 4000, the pending fuel brings it to 4008
  // and the finalize word to 4016; the exhausted word would need 4024, and the process exits with
  // code 82. The pattern requires that nothing is written to stderr.
  EXPECT_EXIT((void)fill(*stream, function, buffer, kValue), ::testing::ExitedWithCode(82), "^$");
}

TEST_F(LaunchTest, BufferEventsAreGatheredOnlyInMultiStreamMode) {
  auto module = load(testing::kNoFinalizeModule);
  auto function = module->load_function("add_u32");
  ASSERT_TRUE(function);
  auto stream = ctx_->default_stream();
  auto in = stream->alloc_zeros<std::uint32_t>(4);
  auto out = stream->alloc_zeros<std::uint32_t>(4);
  ASSERT_TRUE(in && out);
  const std::uint32_t addend = 1, n = 4;
  {
    auto args = stream->begin_launch(*function);
    args.add_read_arg(*in).add_write_arg(*out).add_value_arg(addend).add_value_arg(n);
    EXPECT_TRUE(args.wait_events().empty());
    EXPECT_TRUE(args.record_events().empty());
    ASSERT_EQ(args.kernel_params().size(), 4u);
    // The parameter is the location of the buffer's address field, not the device address itself.
    // Likewise the value parameter below is the address of `addend`, so it is borrowed and not
    // copied.
    EXPECT_EQ(args.kernel_params()[0], in->device_address_location());
    EXPECT_EQ(args.kernel_params()[2], &addend);
    simdev_log_clear();
    ASSERT_TRUE(args.launch({}));
    EXPECT_EQ(count("cuEventRecord"), 0u);
    EXPECT_EQ(count("cuStreamWaitEvent"), 0u);
  }
  // Creating another stream switches the context to multi-stream mode. The builder checks the mode
  // as each buffer is added, not at launch, so a new builder is filled after the switch.
  auto second = ctx_->new_stream();
  ASSERT_TRUE(second);
  auto args = stream->begin_launch(*function);
  args.add_read_arg(*in).add_write_arg(*out).add_value_arg(addend).add_value_arg(n);
  const std::vector<const CudaEvent*> waits(args.wait_events().begin(), args.wait_events().end());
  const std::vector<const CudaEvent*> records(args.record_events().begin(),
                                              args.record_events().end());
  // A read waits only for the last write, as readers need no order among themselves; a write waits
  // for both the last read and the last write. That gives one wait for `in` and two for `out`.
  EXPECT_EQ(waits, (std::vector<const CudaEvent*>{&*in->write_event(), &*out->read_event(),
                                                  &*out->write_event()}));
  EXPECT_EQ(records, (std::vector<const CudaEvent*>{&*in->read_event(), &*out->write_event()}));
  simdev_log_clear();
  ASSERT_TRUE(args.launch({}));
  auto logged_waits = testing::control::calls("cuStreamWaitEvent");
  auto logged_records = testing::control::calls("cuEventRecord");
  ASSERT_EQ(logged_waits.size(), 3u);
  ASSERT_EQ(logged_records.size(), 2u);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(logged_waits[i].num("event"), reinterpret_cast<std::uintptr_t>(waits[i]->event_handle()));
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(logged_records[i].num("event"),
              reinterpret_cast<std::uintptr_t>(records[i]->event_handle()));
  }
  // The three waits take positions 0 to 2, so the launch must be at 3, with the two records after
  // it. Recording an event earlier would let other streams go on before the kernel is done.
  EXPECT_EQ(testing::sequence({"cuStreamWaitEvent", "cuLaunchKernel", "cuEventRecord"}).at(3),
            "cuLaunchKernel");

  // Buffers made with event tracking off add nothing to either list, even in multi-stream mode.
  ctx_->disable_event_tracking();
  // New buffers are needed because `in` and `out` already carry events, as the lists above show.
  auto plain_in = stream->alloc_zeros<std::uint32_t>(4);
  auto plain_out = stream->alloc_zeros<std::uint32_t>(4);
  ASSERT_TRUE(plain_in && plain_out);
  auto plain = stream->begin_launch(*function);
  plain.add_read_arg(*plain_in).add_write_arg(*plain_out).add_value_arg(addend).add_value_arg(n);
  EXPECT_TRUE(plain.wait_events().empty());
  EXPECT_TRUE(plain.record_events().empty());
  EXPECT_EQ(plain.kernel_params().size(), 4u);
  simdev_log_clear();
  ASSERT_TRUE(plain.launch({}));
  EXPECT_EQ(count("cuStreamWaitEvent") + count("cuEventRecord"), 0u);
}

TEST_F(LaunchTest, TimingFlagsReturnEventsAroundTheKernel) {
  auto [module, function, stream, buffer] = prepare(testing::kNoFinalizeModule, false);
  ASSERT_TRUE(buffer);
  auto args = stream->begin_launch(function);
  args.add_write_arg(buffer).add_value_arg(kValue).add_value_arg(kCountValue);
  // The default flags leave timing enabled, which CUDA requires of both events when the time
  // between them is measured.
  args.set_timing_flags(sys::CU_EVENT_DEFAULT);
  simdev_log_clear();
  auto launched = args.launch(kFillConfig);
  ASSERT_TRUE(launched) << launched.error();
  ASSERT_TRUE(launched->has_value());
  // The context has one stream here, so no buffer events are recorded and both cuEventRecord calls
  // belong to the timing.
  EXPECT_EQ(testing::sequence({"cuEventRecord", "cuLaunchKernel"}),
            (std::vector<std::string>{"cuEventRecord", "cuLaunchKernel", "cuEventRecord"}));
  auto& [start, end] = **launched;
  auto ms = start.elapsed_ms(end);
  ASSERT_TRUE(ms) << ms.error();
  EXPECT_GE(*ms, 0.0f);
}

// Stream B reads what a kernel on stream A writes: with A held, B's kernel must wait for A's
// write event and so cannot run until A is released.
TEST_F(LaunchTest, ReaderOnAnotherStreamRunsAfterTheWriter) {
  auto module = load(testing::kNoFinalizeModule);
  auto writer = module->load_function("fill_u32");
  auto reader = module->load_function("add_u32");
  ASSERT_TRUE(writer && reader);
  auto a = ctx_->new_stream();
  auto b = ctx_->new_stream();
  ASSERT_TRUE(a && b);
  auto shared = (*a)->alloc_zeros<std::uint32_t>(kCount);
  auto result = (*b)->alloc_zeros<std::uint32_t>(kCount);
  ASSERT_TRUE(shared && result);
  // Finishes the zeroing of both buffers before the hold. Otherwise a pending memset on B could
  // satisfy the later check that B still has work queued.
  ASSERT_TRUE(ctx_->synchronize());

  ASSERT_EQ(simdev_hold_stream((*a)->stream_handle()), 0);
  ASSERT_TRUE(fill(**a, *writer, *shared, kValue));
  const std::uint32_t addend = 100;
  // Drops the waits issued by the writer's launch, so the first one logged is B's. It is for
  // `shared` because that buffer is added first.
  simdev_log_clear();
  {
    auto args = (*b)->begin_launch(*reader);
    args.add_read_arg(*shared).add_write_arg(*result).add_value_arg(addend).add_value_arg(kCountValue);
    ASSERT_TRUE(args.launch(kFillConfig));
  }
  auto waits = testing::control::calls("cuStreamWaitEvent");
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits[0].num("stream"), reinterpret_cast<std::uintptr_t>((*b)->stream_handle()));
  EXPECT_EQ(waits[0].num("event"),
            reinterpret_cast<std::uintptr_t>(shared->write_event()->event_handle()));
  EXPECT_GT(simdev_stream_pending((*b)->stream_handle()), 0) << "B ran while A was held";

  // A has to be released before B is synchronized, since B is waiting for an event that A cannot
  // reach while held.
  ASSERT_EQ(simdev_release_stream((*a)->stream_handle()), 0);
  ASSERT_TRUE((*b)->synchronize());
  auto values = (*b)->memcpy_dtov(*result);
  ASSERT_TRUE(values);
  // Each word is 7 + 100 = 107. Had the reader run before the writer, it would have added 100 to
  // the zeroes of the fresh buffer.
  EXPECT_EQ(*values, std::vector<std::uint32_t>(kCount, kValue + addend));
}

}  // namespace
}  // namespace pelmo::gpu::driver::safe

namespace pelmo::gpu::driver::safe {
namespace {

// A kernel that writes past the end of its buffer (the tests run checked modules): the launch
// itself is queued, the fault is a recorded violation, and from then on the context fails every
// operation with CUDA_ERROR_ILLEGAL_ADDRESS, as a GPU's context does.
TEST_F(LaunchTest, AKernelWritingPastItsBufferFailsTheContextForGood) {
  constexpr int kIllegalAddress = 700;
  auto module = load(testing::kNoFinalizeModule);
  ASSERT_TRUE(module);
  auto fill_function = module->load_function("fill_u32");
  ASSERT_TRUE(fill_function);
  auto stream = ctx_->default_stream();
  {
    // The buffer holds 10 words, or 40 bytes. It lives in this inner block so that it is released
    // while the stream still exists, after the fault has been cleared.
    auto small = stream->alloc_zeros<std::uint32_t>(10);
    ASSERT_TRUE(small);
    // 64 words: past the buffer, yet inside the 256 bytes the simulator rounds it to, so the
    // stray writes corrupt nothing of the test process.
    const std::uint32_t value = 3, n = 64;
    auto args = stream->begin_launch(*fill_function);
    args.add_write_arg(*small).add_value_arg(value).add_value_arg(n);
    ASSERT_TRUE(args.launch({{1, 1, 1}, {64, 1, 1}, 0})) << "the launch is only queued";
    // The second attempt shows that reporting the error does not clear it.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto synced = stream->synchronize();
      ASSERT_FALSE(synced);
      EXPECT_EQ(synced.error().code(), kIllegalAddress);
    }
    // An allocation has nothing to do with the faulty buffer, yet it fails with the same code,
    // because the fault belongs to the context.
    auto other = stream->alloc<std::uint8_t>(8);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code(), kIllegalAddress);
    const simdev_report r = testing::control::report();
    // The kernel is asked for 64 words, 54 more than the buffer has, but the overrun is recorded
    // as one violation.
    ASSERT_EQ(r.violations, 1u);
    EXPECT_EQ(simdev_violation_kind(0), SIMDEV_VIOLATION_OVERRUN);
    EXPECT_NE(std::string(simdev_violation_text(0)).find("kernel fill_u32: write of"),
              std::string::npos)
        << simdev_violation_text(0);
    // Clears the fault (as destroying the context would), so the buffer can go.
    simdev_reset();
    (void)ctx_->check_err();
  }
}

}  // namespace
}  // namespace pelmo::gpu::driver::safe
