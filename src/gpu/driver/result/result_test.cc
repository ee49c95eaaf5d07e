// The driver result layer on the simulated platform: success values, failures passed through
// from the entry point each operation names, and the printed form with the driver's own texts.
#include "gpu/driver/result/result.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "gpu/driver/sys/status.h"
#include "gpu/driver/sys/sys.h"
#include "simdev/control.h"

namespace pelmo::gpu::driver::result {
namespace {

namespace control = simdev::control;

// The simulator's state is reached through free functions and shared by the whole process, so it
// is reset on both sides of each test; an injected failure, logged call or memory setting would
// otherwise carry over.
class DriverResultTest : public ::testing::Test {
 protected:
  void SetUp() override { simdev_reset(); }
  void TearDown() override { simdev_reset(); }

  // Retains device 0's primary context and makes it current on this thread.
  sys::CUcontext bind_primary_context() {
    // EXPECT_* is used because ASSERT_* expands to a plain return, which a function returning a
    // handle cannot contain. A caller gives the retain back with primary_ctx::release(0) at its
    // end.
    EXPECT_TRUE(init().has_value());
    const auto context = primary_ctx::retain(0);
    EXPECT_TRUE(context.has_value());
    EXPECT_TRUE(ctx::set_current(*context).has_value());
    return *context;
  }
};

TEST_F(DriverResultTest, PrintsWithTheDriversOwnDescription) {
  // The expected text is fetched from the driver rather than written out, so the test holds
  // whatever wording the driver uses.
  const char* description = nullptr;
  ASSERT_EQ(sys::cuGetErrorString(sys::CUDA_ERROR_OUT_OF_MEMORY, &description), sys::CUDA_SUCCESS);
  ASSERT_NE(description, nullptr);
  const DriverError error(sys::CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(to_string(error),
            "DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"" + std::string(description) + "\")");
  ASSERT_TRUE(error.error_name().has_value());
  EXPECT_STREQ(*error.error_name(), "CUDA_ERROR_OUT_OF_MEMORY");
}

TEST_F(DriverResultTest, FailingDescriptionQueryPrintsTheFailureText) {
  // Only the description lookup is made to fail. The symbolic name still prints, so it must not
  // depend on cuGetErrorString.
  simdev_inject_failure("cuGetErrorString", 1, sys::CUDA_ERROR_INVALID_VALUE, 1);
  // The printed status differs from the injected one, which shows that the lookup's own failure
  // never replaces the error being printed.
  EXPECT_EQ(to_string(DriverError(sys::CUDA_ERROR_NOT_READY)),
            R"(DriverError(CUDA_ERROR_NOT_READY, "<Failure when calling cuGetErrorString()>"))");
}

TEST_F(DriverResultTest, OutOfFuelNeverAsksTheDriver) {
  ASSERT_TRUE(init().has_value());  // the driver is loaded and would log any call
  // Clearing after init drops the entries init made, so the zero checked at the end counts only
  // the text queries below.
  simdev_log_clear();
  const DriverError error(sys::PELMO_ERROR_OUT_OF_FUEL);
  EXPECT_EQ(to_string(error), R"(DriverError(PELMO_ERROR_OUT_OF_FUEL, "ran out of fuel"))");
  EXPECT_STREQ(*error.error_name(), "PELMO_ERROR_OUT_OF_FUEL");
  EXPECT_STREQ(*error.error_string(), "ran out of fuel");
  EXPECT_EQ(simdev_log_size(), 0u);
}

// Each operation calls its own entry point once and returns that entry point's failure unchanged.
TEST_F(DriverResultTest, EachOperationReturnsItsEntryPointsFailure) {
  constexpr auto kInjected = sys::CUDA_ERROR_LAUNCH_FAILED;
  // The operations return results with different value types, so a generic lambda folds each to an
  // int. Success becomes 0, which cannot equal kInjected, so an operation that ignores its failure
  // is caught.
  const auto code = [](const auto& result) {
    return result.has_value() ? 0 : result.error().code();
  };
  const sys::CUmemLocation location{sys::CU_MEM_LOCATION_TYPE_DEVICE, 0};
  // `entry` serves both as the injection key and as the log key, so it must be the exact symbol
  // the operation calls, including any _v2 suffix. std::function lets lambdas of different types
  // share one array. Null handles and zero addresses suffice as arguments because the injected
  // status is the expected answer.
  const struct {
    const char* entry;
    std::function<int()> call;
  } kCases[] = {
      {"cuInit", [&] { return code(init()); }},
      {"cuDeviceGet", [&] { return code(device::get(0)); }},
      {"cuDeviceGetCount", [&] { return code(device::get_count()); }},
      {"cuDeviceTotalMem_v2", [&] { return code(device::total_mem(0)); }},
      {"cuDeviceGetAttribute",
       [&] { return code(device::get_attribute(0, sys::CU_DEVICE_ATTRIBUTE_WARP_SIZE)); }},
      {"cuDeviceGetName", [&] { return code(device::get_name(0)); }},
      {"cuDeviceGetUuid", [&] { return code(device::get_uuid(0)); }},
      {"cuFuncSetAttribute",
       [&] {
         return code(function::set_function_attribute(
             nullptr, sys::CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 1));
       }},
      {"cuFuncSetCacheConfig",
       [&] {
         return code(function::set_function_cache_config(nullptr, sys::CU_FUNC_CACHE_PREFER_L1));
       }},
      {"cuOccupancyAvailableDynamicSMemPerBlock",
       [&] { return code(occupancy::available_dynamic_shared_mem_per_block(nullptr, 1, 32)); }},
      {"cuOccupancyMaxActiveBlocksPerMultiprocessor",
       [&] { return code(occupancy::max_active_block_per_multiprocessor(nullptr, 32, 0)); }},
      {"cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags",
       [&] {
         // The plain and WithFlags forms are separate entry points. If this operation went through
         // the plain one, the failure armed here would not fire and the log count for this name
         // would be 0.
         return code(occupancy::max_active_block_per_multiprocessor_with_flags(nullptr, 32, 0, 0));
       }},
      {"cuOccupancyMaxPotentialBlockSize",
       [&] { return code(occupancy::max_potential_block_size(nullptr, nullptr, 0, 0)); }},
      {"cuOccupancyMaxPotentialBlockSizeWithFlags",
       [&] {
         return code(occupancy::max_potential_block_size_with_flags(nullptr, nullptr, 0, 0, 0));
       }},
      {"cuDevicePrimaryCtxRetain", [&] { return code(primary_ctx::retain(0)); }},
      {"cuDevicePrimaryCtxRelease_v2", [&] { return code(primary_ctx::release(0)); }},
      {"cuCtxSetCurrent", [&] { return code(ctx::set_current(nullptr)); }},
      {"cuCtxGetCurrent", [&] { return code(ctx::get_current()); }},
      {"cuCtxSetFlags", [&] { return code(ctx::set_flags(0)); }},
      {"cuCtxSynchronize", [&] { return code(ctx::synchronize()); }},
      {"cuStreamCreate", [&] { return code(stream::create(0)); }},
      {"cuStreamSynchronize", [&] { return code(stream::synchronize(nullptr)); }},
      {"cuStreamDestroy_v2", [&] { return code(stream::destroy(nullptr)); }},
      {"cuStreamWaitEvent", [&] { return code(stream::wait_event(nullptr, nullptr, 0)); }},
      {"cuStreamAttachMemAsync", [&] { return code(stream::attach_mem_async(nullptr, 0, 0, 0)); }},
      {"cuLaunchHostFunc",
       [&] { return code(stream::launch_host_function(nullptr, nullptr, nullptr)); }},
      {"cuStreamIsCapturing", [&] { return code(stream::is_capturing(nullptr)); }},
      {"cuMemAllocAsync", [&] { return code(malloc_async(nullptr, 64)); }},
      {"cuMemAlloc_v2", [&] { return code(malloc_sync(64)); }},
      {"cuMemAllocManaged", [&] { return code(malloc_managed(64, 1)); }},
      {"cuMemHostAlloc", [&] { return code(malloc_host(64, 0)); }},
      {"cuMemFreeHost", [&] { return code(free_host(nullptr)); }},
      {"cuMemAdvise_v2", [&] { return code(mem_advise(0, 64, sys::CUmem_advise{1}, location)); }},
      {"cuMemPrefetchAsync_v2", [&] { return code(mem_prefetch_async(0, 64, location, nullptr)); }},
      {"cuMemFreeAsync", [&] { return code(free_async(0, nullptr)); }},
      {"cuMemFree_v2", [&] { return code(memory_free(0)); }},
      {"cuMemsetD8Async", [&] { return code(memset_d8_async(0, 7, 64, nullptr)); }},
      {"cuMemsetD8_v2", [&] { return code(memset_d8_sync(0, 7, 64)); }},
      {"cuMemcpyDtoDAsync_v2", [&] { return code(memcpy_dtod_async(0, 0, 64, nullptr)); }},
      {"cuMemcpyDtoD_v2", [&] { return code(memcpy_dtod_sync(0, 0, 64)); }},
      {"cuMemGetInfo_v2", [&] { return code(mem_get_info()); }},
      {"cuModuleLoad", [&] { return code(module::load("no/such/module")); }},
      {"cuModuleLoadData", [&] { return code(module::load_data(nullptr)); }},
      {"cuModuleGetFunction", [&] { return code(module::get_function(nullptr, "kernel")); }},
      {"cuModuleUnload", [&] { return code(module::unload(nullptr)); }},
      {"cuEventCreate", [&] { return code(event::create(0)); }},
      {"cuEventRecord", [&] { return code(event::record(nullptr, nullptr)); }},
      {"cuEventElapsedTime", [&] { return code(event::elapsed(nullptr, nullptr)); }},
      {"cuEventQuery", [&] { return code(event::query(nullptr)); }},
      {"cuEventSynchronize", [&] { return code(event::synchronize(nullptr)); }},
      {"cuEventDestroy_v2", [&] { return code(event::destroy(nullptr)); }},
      {"cuImportExternalMemory",
       [&] { return code(external_memory::import_external_memory_opaque_fd(-1, 4096)); }},
      {"cuDestroyExternalMemory",
       [&] { return code(external_memory::destroy_external_memory(nullptr)); }},
      {"cuExternalMemoryGetMappedBuffer",
       [&] { return code(external_memory::get_mapped_buffer(nullptr, 0, 4096)); }},
  };
  for (const auto& c : kCases) {
    // Resetting for each case starts the log count at zero. It has to come before the injection,
    // which belongs to the state being reset.
    simdev_reset();
    simdev_inject_failure(c.entry, 1, kInjected, 1);
    EXPECT_EQ(c.call(), kInjected) << c.entry;
    // A count of 1 rules out both a retry after the failure and an operation that reaches some
    // other entry point. For cuInit: reset, arm, init() returns the injected status, and the log
    // holds one cuInit.
    EXPECT_EQ(simdev_log_count(c.entry), 1u) << c.entry;
  }
}

TEST_F(DriverResultTest, DeviceQueriesAndTheMemoryPairInOrder) {
  ASSERT_TRUE(init().has_value());
  // Fixes the total at 2^30 = 1073741824 bytes, so the queries below can be compared with an exact
  // number.
  ASSERT_EQ(simdev_set_device_total_memory(0, 1ULL << 30), 0);
  const auto count = device::get_count();
  ASSERT_TRUE(count.has_value());
  EXPECT_GE(*count, 1);
  const auto dev = device::get(0);
  ASSERT_TRUE(dev.has_value());
  // A failed query becomes 0 here, which differs from 2^30 and so fails the check without reading
  // a missing value.
  EXPECT_EQ(device::total_mem(*dev).value_or(0), 1ULL << 30);
  const auto name = device::get_name(*dev);
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  // cuDeviceGetName fills a fixed-size character buffer; a zero byte in the string would mean the
  // unused tail was kept.
  EXPECT_EQ(name->find('\0'), std::string::npos);

  // cuMemGetInfo and cuMemAlloc act on the current context, so one must be bound before the memory
  // calls.
  const sys::CUcontext context = bind_primary_context();
  const auto info = mem_get_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->second, 1ULL << 30);  // (free, total)
  const auto buffer = malloc_sync(1 << 20);
  ASSERT_TRUE(buffer.has_value());
  // Free memory must drop by exactly the 1048576 bytes requested: from 1073741824 free, for
  // instance, to 1072693248.
  EXPECT_EQ(mem_get_info().value_or(std::pair{0, 0}).first, info->first - (1 << 20));
  EXPECT_TRUE(memory_free(*buffer).has_value());
  // The result nests an optional in an expected. A failed query folds to an empty optional, which
  // never equals a handle.
  EXPECT_TRUE(ctx::get_current().value_or(std::nullopt) == context);
  EXPECT_TRUE(primary_ctx::release(0).has_value());
}

TEST_F(DriverResultTest, MallocAsyncPassesSizeThenStream) {
  bind_primary_context();
  const auto stream = stream::create(sys::CU_STREAM_NON_BLOCKING);
  ASSERT_TRUE(stream.has_value());
  const auto buffer = malloc_async(*stream, 4096);
  ASSERT_TRUE(buffer.has_value());
  const auto calls = control::calls("cuMemAllocAsync");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].num("bytes"), 4096u);
  // The log keeps arguments as numbers, so the handle is compared by its address value. Together
  // with the size check this catches swapped arguments.
  EXPECT_EQ(calls[0].num("stream"), reinterpret_cast<std::uintptr_t>(*stream));
  EXPECT_EQ(calls[0].num("dptr"), *buffer);
  EXPECT_TRUE(free_async(*buffer, *stream).has_value());
  // The free is queued on the stream, so the stream is drained before it is destroyed.
  EXPECT_TRUE(stream::synchronize(*stream).has_value());
  EXPECT_TRUE(stream::destroy(*stream).has_value());
  EXPECT_TRUE(primary_ctx::release(0).has_value());
}

TEST_F(DriverResultTest, NoCurrentContextReadsAsNone) {
  ASSERT_TRUE(init().has_value());
  // A fresh thread has no current context.
  Result<std::optional<sys::CUcontext>> current = std::nullopt;
  // The current context is per thread, so whatever this thread has bound does not matter. Joining
  // before `current` is read makes the write visible and keeps the captured reference valid.
  std::thread([&] { current = ctx::get_current(); }).join();
  // The outer check says the query succeeded, the inner one that it found no context: having none
  // is a value, not an error.
  ASSERT_TRUE(current.has_value());
  EXPECT_FALSE(current->has_value());
}

TEST_F(DriverResultTest, QueryOfAnUnfinishedEventIsNotReady) {
  bind_primary_context();
  const auto stream = stream::create(sys::CU_STREAM_NON_BLOCKING);
  ASSERT_TRUE(stream.has_value());
  const auto event = event::create(sys::CU_EVENT_DEFAULT);
  ASSERT_TRUE(event.has_value());
  // Holding the stream before the record keeps the event pending for certain, so the query below
  // does not race with completion.
  ASSERT_EQ(simdev_hold_stream(*stream), 0);
  ASSERT_TRUE(event::record(*event, *stream).has_value());

  // An unfinished event comes back as an error value, so a polling caller must tell NOT_READY from
  // real failures.
  const auto pending = event::query(*event);
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().status(), sys::CUDA_ERROR_NOT_READY);
  EXPECT_EQ(pending.error().code(), 600);

  // The hold must end before the synchronize, which would otherwise wait for an event that cannot
  // complete.
  ASSERT_EQ(simdev_release_stream(*stream), 0);
  EXPECT_TRUE(event::synchronize(*event).has_value());
  EXPECT_TRUE(event::query(*event).has_value());
  EXPECT_TRUE(event::destroy(*event).has_value());
  EXPECT_TRUE(stream::destroy(*stream).has_value());
  EXPECT_TRUE(primary_ctx::release(0).has_value());
}

}  // namespace
}  // namespace pelmo::gpu::driver::result
