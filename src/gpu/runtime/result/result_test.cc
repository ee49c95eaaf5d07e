// The runtime result layer on the simulated platform: RuntimeError's printed form, success values
// and failures passed through from the entry point each operation names.
#include "gpu/runtime/result/result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "gpu/driver/sys/status.h"
#include "gpu/runtime/sys/status.h"
#include "gpu/runtime/sys/sys.h"
#include "simdev/control.h"

namespace pelmo::gpu::runtime::result {
namespace {

// Resetting on both sides keeps injected failures, logged calls and device settings of one test
// from reaching the next, even when an assertion ends a test early.
class RuntimeResultTest : public ::testing::Test {
 protected:
  void SetUp() override { simdev_reset(); }
  void TearDown() override { simdev_reset(); }
};

// Checks that to_string, streaming and the accessors agree on one status, then tries a code
// outside the name table.
TEST_F(RuntimeResultTest, PrintsWithTheRuntimesOwnDescription) {
  const RuntimeError error(sys::cudaErrorMemoryAllocation);
  // The expected description is read from the runtime itself, so the test does not depend on its
  // exact wording.
  const std::string description = sys::cudaGetErrorString(sys::cudaErrorMemoryAllocation);
  const std::string printed = "RuntimeError(cudaErrorMemoryAllocation, \"" + description + "\")";
  EXPECT_EQ(to_string(error), printed);
  std::ostringstream streamed;
  streamed << error;
  EXPECT_EQ(streamed.str(), printed);
  EXPECT_STREQ(error.error_name(), "cudaErrorMemoryAllocation");
  EXPECT_EQ(error.error_string(), description);
  // With no name in the table the number is printed in its place, so 12345 appears where
  // cudaErrorMemoryAllocation stood above. The description is left unchecked.
  EXPECT_TRUE(to_string(RuntimeError(sys::cudaError{12345})).starts_with("RuntimeError(12345, \""));
}

TEST_F(RuntimeResultTest, StreamCreateGivesTheStreamOnlyOnSuccess) {
  // The failure is meant for the first create only; the second create below runs without a new
  // injection and must succeed.
  simdev_inject_failure("cudaStreamCreateWithFlags", 1, sys::cudaErrorInvalidValue, 1);
  const auto failed = stream::create(1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().status(), sys::cudaErrorInvalidValue);

  const auto created = stream::create(1);
  // Has to be an ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_NE(*created, nullptr);
  // Reads the latest logged call, the successful one, to show that the flag reached the entry
  // point unchanged.
  EXPECT_EQ(simdev::control::calls("cudaStreamCreateWithFlags").back().num("flags"), 1u);
  EXPECT_TRUE(stream::destroy(*created).has_value());
}

// Each operation calls its own entry point once and returns that entry point's failure unchanged.
TEST_F(RuntimeResultTest, EachOperationReturnsItsEntryPointsFailure) {
  // The status is nonzero, so it cannot be confused with the 0 that `code` gives for success.
  constexpr auto kInjected = sys::cudaErrorLaunchFailure;
  // Reduces results of different value types to one int. An operation that wrongly succeeds gives
  // 0 and so fails the comparison with kInjected.
  const auto code = [](const auto& result) {
    return result.has_value() ? 0 : result.error().code();
  };
  // Pairs the entry point to fail with the operation expected to reach it; std::function lets
  // lambdas of different types share one column. Null handles and small sizes are enough, since
  // only the injected status and the call count are checked. A new operation in the result layer
  // needs a row here.
  const struct {
    const char* entry;
    std::function<int()> call;
  } kCases[] = {
      {"cudaRuntimeGetVersion", [&] { return code(version::get()); }},
      {"cudaDriverGetVersion", [&] { return code(version::get_driver_version()); }},
      {"cudaSetDevice", [&] { return code(device::set(0)); }},
      {"cudaGetDevice", [&] { return code(device::get()); }},
      {"cudaGetDeviceProperties_v2", [&] { return code(device::get_device_prop(0)); }},
      {"cudaGetDeviceCount", [&] { return code(device::get_count()); }},
      {"cudaMemGetInfo", [&] { return code(device::total_mem()); }},
      {"cudaMemGetInfo", [&] { return code(device::free_mem()); }},
      {"cudaMemGetInfo", [&] { return code(mem_get_info()); }},
      {"cudaMemGetInfo", [&] { return code(get_mem_info()); }},
      {"cudaDeviceGetAttribute",
       [&] { return code(device::get_attribute(0, sys::cudaDevAttrMaxThreadsPerBlock)); }},
      {"cudaDeviceReset", [&] { return code(device::reset()); }},
      {"cudaFuncSetAttribute",
       [&] {
         return code(function::set_function_attribute(
             nullptr, sys::cudaFuncAttributeMaxDynamicSharedMemorySize, 0));
       }},
      {"cudaFuncGetAttributes", [&] { return code(function::get_function_attributes(nullptr)); }},
      {"cudaGetFuncBySymbol", [&] { return code(function::get_function_by_symbol(nullptr)); }},
      {"cudaFuncSetCacheConfig",
       [&] {
         return code(function::set_function_cache_config(nullptr, sys::cudaFuncCachePreferL1));
       }},
      {"cudaOccupancyAvailableDynamicSMemPerBlock",
       [&] { return code(occupancy::available_dynamic_shared_mem_per_block(nullptr, 1, 32)); }},
      {"cudaOccupancyMaxActiveBlocksPerMultiprocessor",
       [&] { return code(occupancy::max_active_block_per_multiprocessor(nullptr, 32, 0)); }},
      {"cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags",
       [&] {
         return code(occupancy::max_active_block_per_multiprocessor_with_flags(nullptr, 32, 0, 0));
       }},
      {"cudaStreamCreateWithFlags", [&] { return code(stream::create(0)); }},
      {"cudaStreamSynchronize", [&] { return code(stream::synchronize(nullptr)); }},
      {"cudaStreamDestroy", [&] { return code(stream::destroy(nullptr)); }},
      {"cudaStreamWaitEvent", [&] { return code(stream::wait_event(nullptr, nullptr, 0)); }},
      {"cudaMallocAsync", [&] { return code(malloc_async(nullptr, 64)); }},
      {"cudaMalloc", [&] { return code(malloc_sync(64)); }},
      {"cudaFreeAsync", [&] { return code(free_async(nullptr, nullptr)); }},
      {"cudaFree", [&] { return code(free_sync(nullptr)); }},
      {"cudaMemsetAsync", [&] { return code(memset_d8_async(nullptr, 1, 8, nullptr)); }},
      {"cudaMemset", [&] { return code(memset_d8_sync(nullptr, 1, 8)); }},
      {"cudaMemcpyAsync", [&] { return code(memcpy_dtod_async(nullptr, nullptr, 8, nullptr)); }},
      {"cudaMemcpy", [&] { return code(memcpy_dtod_sync(nullptr, nullptr, 8)); }},
      {"cudaEventCreateWithFlags", [&] { return code(event::create(0)); }},
      {"cudaEventRecord", [&] { return code(event::record(nullptr, nullptr)); }},
      {"cudaEventElapsedTime", [&] { return code(event::elapsed(nullptr, nullptr)); }},
      {"cudaEventDestroy", [&] { return code(event::destroy(nullptr)); }},
      // Through the driver: the driver's failure becomes the RuntimeError of the same number.
      {"cuOccupancyMaxPotentialBlockSize",
       [&] { return code(occupancy::max_potential_block_size(nullptr, nullptr, 0, 0)); }},
      {"cuOccupancyMaxPotentialBlockSizeWithFlags",
       [&] {
         return code(occupancy::max_potential_block_size_with_flags(nullptr, nullptr, 0, 0, 0));
       }},
  };
  for (const auto& c : kCases) {
    // Four rows share cudaMemGetInfo, and each expects a count of exactly 1, so the log must start
    // empty for every row.
    simdev_reset();
    simdev_inject_failure(c.entry, 1, kInjected, 1);
    // Compares plain numbers, which lets the two driver rows use the same check: the injected
    // number enters as a driver status and must come back as the equal runtime code.
    EXPECT_EQ(c.call(), kInjected) << c.entry;
    // A count of 0 would mean the operation used another entry point, and 2 that it repeated the
    // call.
    EXPECT_EQ(simdev_log_count(c.entry), 1u) << c.entry;
  }
}

TEST_F(RuntimeResultTest, MemoryInfoAndDeviceToDeviceTransfers) {
  // Sets device 0 to 1 GiB, 1073741824 bytes, so the total has a known value to compare with.
  ASSERT_EQ(simdev_set_device_total_memory(0, 1ULL << 30), 0);
  // The memory queries take no ordinal and report on the current device, so it must be the one
  // configured above.
  ASSERT_TRUE(device::set(0).has_value());
  // On failure value_or gives 0, which fails the comparison without dereferencing an error.
  EXPECT_EQ(device::total_mem().value_or(0), 1ULL << 30);
  const auto info = mem_get_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->second, 1ULL << 30);
  // Compared before the allocations below, which could change the free amount between the two
  // queries.
  EXPECT_EQ(device::free_mem().value_or(0), info->first);

  const auto src = malloc_sync(64);
  const auto dst = malloc_sync(64);
  // Both pointers are dereferenced from here on, so a failed allocation has to end the test.
  ASSERT_TRUE(src && dst);
  ASSERT_TRUE(memset_d8_sync(*src, 0xab, 64).has_value());
  ASSERT_TRUE(memcpy_dtod_sync(*dst, *src, 64).has_value());
  // The logged number 3 is cudaMemcpyDeviceToDevice, the kind that memcpy_dtod_sync fills in
  // itself.
  EXPECT_EQ(simdev::control::calls("cudaMemcpy").back().num("kind"), 3u);
  // Confirms that the byte is widened without a sign: 0xab arrives as 171, where a signed char
  // would have given -85.
  EXPECT_EQ(simdev::control::calls("cudaMemset").back().num("value"), 0xabu);
  // Starting from zero makes any byte the copy misses differ from 0xab.
  unsigned char copied[64] = {};
  // Calls the sys wrapper directly because the result layer offers device-to-device copies only,
  // and the bytes must reach the host to be inspected.
  ASSERT_EQ(sys::cudaMemcpy(copied, *dst, sizeof copied, sys::cudaMemcpyDeviceToHost),
            sys::cudaSuccess);
  for (unsigned char byte : copied) ASSERT_EQ(byte, 0xab);
  EXPECT_TRUE(free_sync(*src).has_value());
  EXPECT_TRUE(free_sync(*dst).has_value());
}

}  // namespace
}  // namespace pelmo::gpu::runtime::result
