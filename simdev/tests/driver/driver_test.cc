// The simulated driver: devices, contexts, status texts, memory, modules and kernel launches.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <set>
#include <string>
#include <thread>

#include "simdev/tests/driver/fixture.h"

namespace pelmo::simdev::test {
namespace {

TEST(DriverInit, EntryPointsNeedInitExceptTheVersion) {
  // A fresh process: cuInit is process-wide and other tests of this binary call it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The checks are chained with &&, so they run in this order and stop at the first that fails.
  // cuInit(1) has to be refused and must also leave the process uninitialised, which the second
  // NOT_INITIALIZED shows before cuInit(0) finally opens the driver.
  auto in_fresh_process = [] {
    int count = 0, version = 0;
    bool ok = cuDeviceGetCount(&count) == CUDA_ERROR_NOT_INITIALIZED &&
              cuDriverGetVersion(&version) == CUDA_SUCCESS && version == 12060 &&
              cuInit(1) == CUDA_ERROR_INVALID_VALUE &&
              cuDeviceGetCount(&count) == CUDA_ERROR_NOT_INITIALIZED &&
              cuInit(0) == CUDA_SUCCESS && cuDeviceGetCount(&count) == CUDA_SUCCESS;
    // The exit code is what the parent reads: 0 when the whole chain held, 1 otherwise.
    // Expectations that failed inside the child would not count as failures of the parent's test.
    std::exit(ok ? 0 : 1);
  };
  // In the threadsafe style GoogleTest runs the test binary again for this statement, so the child
  // reaches it without an earlier cuInit inherited from this process.
  EXPECT_EXIT(in_fresh_process(), testing::ExitedWithCode(0), "");
}

TEST_F(DriverTest, DevicesFollowTheSettings) {
  int count = 0;
  ASSERT_EQ(cuDeviceGetCount(&count), CUDA_SUCCESS);
  EXPECT_EQ(count, 1);
  // The count changes while the driver is already in use, without a new cuInit. With 3 devices the
  // ordinals run from 0 to 2, so 2 is the last one accepted and 3 the first one refused.
  ASSERT_EQ(simdev_set_device_count(3), 0);
  ASSERT_EQ(cuDeviceGetCount(&count), CUDA_SUCCESS);
  EXPECT_EQ(count, 3);
  CUdevice device = -1;
  EXPECT_EQ(cuDeviceGet(&device, 2), CUDA_SUCCESS);
  EXPECT_EQ(device, 2);
  EXPECT_EQ(cuDeviceGet(&device, 3), CUDA_ERROR_INVALID_DEVICE);

  // In each row `set` differs from `initial`, so a setter without effect, or one that wrote to the
  // wrong device, shows up in the loop below.
  constexpr struct {
    CUdevice_attribute attribute;
    int initial;
    int set;
  } kSettable[] = {
      {CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, 1, 0},
      {CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, 9, 7},
      {CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, 0, 5},
  };
  for (const auto& c : kSettable) {
    int value = -1;
    ASSERT_EQ(cuDeviceGetAttribute(&value, c.attribute, 0), CUDA_SUCCESS);
    EXPECT_EQ(value, c.initial) << c.attribute;
    // Device 1 is changed and both devices are read back: the settings belong to one device, and
    // device 0 has to answer as before.
    ASSERT_EQ(simdev_set_device_attribute(1, c.attribute, c.set), 0);
    ASSERT_EQ(cuDeviceGetAttribute(&value, c.attribute, 1), CUDA_SUCCESS);
    EXPECT_EQ(value, c.set) << c.attribute;
    ASSERT_EQ(cuDeviceGetAttribute(&value, c.attribute, 0), CUDA_SUCCESS);
    EXPECT_EQ(value, c.initial) << "device 0 keeps its value of " << c.attribute;
  }
  // The older query must agree with the attributes the loop has just set on device 1: major 7 and
  // minor 5 give 7 * 10 + 5 = 75, where the untouched defaults would give 90.
  int major = 0, minor = 0;
  ASSERT_EQ(cuDeviceComputeCapability(&major, &minor, 1), CUDA_SUCCESS);
  EXPECT_EQ(major * 10 + minor, 75);

  char name[128];
  // Filled with 'x' first, so a terminator found afterwards can only have been written by the
  // call.
  std::memset(name, 'x', sizeof name);
  ASSERT_EQ(cuDeviceGetName(name, sizeof name, 0), CUDA_SUCCESS);
  EXPECT_NE(std::memchr(name, '\0', sizeof name), nullptr);
  // Four bytes leave room for three characters and the terminator: a name that does not fit is
  // cut, and the call still succeeds.
  char tiny[4];
  ASSERT_EQ(cuDeviceGetName(tiny, sizeof tiny, 0), CUDA_SUCCESS);
  EXPECT_EQ(std::strlen(tiny), 3u) << "a short buffer is filled and terminated";
  CUuuid a{}, b{};
  ASSERT_EQ(cuDeviceGetUuid(&a, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuDeviceGetUuid(&b, 1), CUDA_SUCCESS);
  EXPECT_NE(std::memcmp(a.bytes, b.bytes, 16), 0);

  // The count was 3 up to here. The reset takes effect at once, without initialising the driver
  // again.
  simdev_reset();
  ASSERT_EQ(cuDeviceGetCount(&count), CUDA_SUCCESS);
  EXPECT_EQ(count, 1) << "reset restores the defaults";
}

TEST_F(DriverTest, PrimaryContextsCountRetainsAndCurrentIsPerThread) {
  // One retain is already held when the test body starts. The test adds a second and gives it back
  // below, so the count ends where it began.
  EXPECT_EQ(control::report().retained_contexts, 1u);
  CUcontext again = nullptr;
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&again, 0), CUDA_SUCCESS);
  EXPECT_EQ(again, context_) << "one primary context per device";
  EXPECT_EQ(control::report().retained_contexts, 2u);
  // Both outputs start at values the test can tell from an answer: active must turn from 0 to 1.
  unsigned flags = 99;
  int active = 0;
  ASSERT_EQ(cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
  EXPECT_EQ(active, 1);
  ASSERT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);

  CUcontext current = nullptr;
  ASSERT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
  EXPECT_EQ(current, context_);
  // The thread is joined within the same statement, so the variables captured by reference outlive
  // it and its expectations are recorded before the test goes on.
  std::thread([&] {
    // Starts as a valid handle rather than null, so the null checked below must have been written
    // by the call.
    CUcontext other = context_;
    EXPECT_EQ(cuCtxGetCurrent(&other), CUDA_SUCCESS);
    EXPECT_EQ(other, nullptr) << "a new thread has no current context";
    // The primary context is still retained at this point. The allocation fails only because this
    // thread has made no context current.
    CUdeviceptr p = 0;
    EXPECT_EQ(cuMemAlloc_v2(&p, 8), CUDA_ERROR_INVALID_CONTEXT);
  }).join();

  // A made-up handle must be recognised as unknown, not followed as a pointer. The flag calls
  // after it still succeed, so the thread keeps its current context.
  EXPECT_EQ(cuCtxSetCurrent(reinterpret_cast<CUcontext>(0x1234)), CUDA_ERROR_INVALID_CONTEXT);
  ASSERT_EQ(cuCtxSetFlags(CU_CTX_SCHED_BLOCKING_SYNC), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxGetFlags(&flags), CUDA_SUCCESS);
  EXPECT_EQ(flags, static_cast<unsigned>(CU_CTX_SCHED_BLOCKING_SYNC));
}

TEST_F(DriverTest, ReleasedPrimaryContextRefusesWork) {
  // A second device gives the test a primary context it can release fully while `context_` on
  // device 0 stays usable.
  ASSERT_EQ(simdev_set_device_count(2), 0);
  CUcontext second = nullptr;
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&second, 1), CUDA_SUCCESS);
  ASSERT_EQ(cuDevicePrimaryCtxRelease_v2(1), CUDA_SUCCESS);
  // The single retain is already gone, so there is nothing left to release: the count must not go
  // below zero.
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(1), CUDA_ERROR_INVALID_CONTEXT) << "released twice";
  // Making the released context current is accepted. The refusal comes with the first work asked
  // of it, here creating a stream, and with a status of its own rather than INVALID_CONTEXT.
  ASSERT_EQ(cuCtxSetCurrent(second), CUDA_SUCCESS);
  CUstream stream = nullptr;
  EXPECT_EQ(cuStreamCreate(&stream, 0), CUDA_ERROR_CONTEXT_IS_DESTROYED);
  // The current context belongs to the thread and would outlast this block, so the usable one is
  // put back before the test ends.
  ASSERT_EQ(cuCtxSetCurrent(context_), CUDA_SUCCESS);
}

TEST_F(DriverTest, StatusTextsCoverEveryDriverCode) {
  std::set<std::string> descriptions;
  int codes = 0;
// status.inc expands this macro once for each status it lists, so a status added there is tested
// without a change to this body. The name is compared with the enumerator's own spelling through
// #name. The value 1000 is skipped because the driver does not know it; it is among the refused
// codes further down.
#define PELMO_STATUS(name, value)                                                     \
  if ((value) != 1000) {                                                              \
    const char* text = nullptr;                                                       \
    ASSERT_EQ(cuGetErrorName(static_cast<CUresult>(value), &text), CUDA_SUCCESS) << #name; \
    EXPECT_STREQ(text, #name);                                                        \
    ASSERT_EQ(cuGetErrorString(static_cast<CUresult>(value), &text), CUDA_SUCCESS) << #name; \
    ASSERT_NE(text, nullptr);                                                         \
    EXPECT_GT(std::strlen(text), 3u) << #name;                                        \
    descriptions.insert(text);                                                        \
    ++codes;                                                                          \
  }
#include "gpu/driver/sys/status.inc"
#undef PELMO_STATUS
  // This number has to follow the list in status.inc, not counting the skipped 1000. The set drops
  // duplicates, so if two codes shared one text, `codes` would still be 97 but the set would hold
  // 96.
  EXPECT_EQ(codes, 97);
  EXPECT_EQ(descriptions.size(), 97u) << "every code has its own description";
  // Codes the driver does not know, ours included, are refused as the driver refuses them.
  for (int unknown : {1000, 12345, -1}) {
    // Starts as a non-null text, so the null expected after the refused call proves that the call
    // clears its output on failure.
    const char* text = "unchanged";
    EXPECT_EQ(cuGetErrorName(static_cast<CUresult>(unknown), &text), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(cuGetErrorString(static_cast<CUresult>(unknown), &text), CUDA_ERROR_INVALID_VALUE);
  }
}

TEST_F(DriverTest, CopiesAndMemsetsMoveTheBytes) {
  std::vector<std::uint32_t> values(300);
  // A different value in each element, so a copy that is shifted or cut short cannot compare
  // equal.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint32_t>(i * 7);
  CUdeviceptr a = upload(values);
  CUdeviceptr b = alloc(values.size() * 4);
  ASSERT_EQ(cuMemcpyDtoD_v2(b, a, values.size() * 4), CUDA_SUCCESS);
  EXPECT_EQ(read<std::uint32_t>(b, values.size()), values);

  // The counts are in elements, not bytes. Ten 32-bit values cover bytes 0 to 39, two 16-bit
  // values bytes 40 to 43 and four single bytes 44 to 47. The three ranges join without a gap, and
  // word 12, at byte 48, is the first one left alone.
  ASSERT_EQ(cuMemsetD32_v2(b, 0xDEADBEEF, 10), CUDA_SUCCESS);
  ASSERT_EQ(cuMemsetD16_v2(b + 40, 0x1234, 2), CUDA_SUCCESS);
  ASSERT_EQ(cuMemsetD8Async(b + 44, 0xAB, 4, nullptr), CUDA_SUCCESS);
  std::vector<std::uint32_t> got = read<std::uint32_t>(b, 13);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], 0xDEADBEEFu) << i;
  // Word 10 is made of two 16-bit elements and word 11 of four 8-bit ones, so each shows its
  // pattern repeated.
  EXPECT_EQ(got[10], 0x12341234u);
  EXPECT_EQ(got[11], 0xABABABABu);
  EXPECT_EQ(got[12], values[12]) << "past the memsets nothing changed";
  // b + 2 is not a multiple of the 4-byte element size. The call must refuse it without writing
  // anything.
  EXPECT_EQ(cuMemsetD32_v2(b + 2, 0, 1), CUDA_ERROR_INVALID_VALUE) << "misaligned 32-bit memset";

  // A 2-D memset touches only the rows' first bytes.
  ASSERT_EQ(cuMemsetD2D8_v2(b, 16, 0x00, 4, 3), CUDA_SUCCESS);
  // With a pitch of 16, a width of 4 and a height of 3, the rows start at bytes 0, 16 and 32, so
  // bytes 0-3, 16-19 and 32-35 become zero. Testing for zero is enough because none of the
  // patterns set before contains a zero byte within these 48.
  std::vector<std::uint8_t> bytes = read<std::uint8_t>(b, 48);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(bytes[i] == 0, i % 16 < 4) << i;

  // Unified addressing: cuMemcpy finds out which side is which.
  std::vector<std::uint32_t> back(values.size());
  ASSERT_EQ(cuMemcpy(reinterpret_cast<CUdeviceptr>(back.data()), a, values.size() * 4),
            CUDA_SUCCESS);
  // `a` was only read from so far, so it still holds the uploaded values although `b` has been
  // overwritten in part.
  EXPECT_EQ(back, values);
  EXPECT_EQ(cuMemFree_v2(a), CUDA_SUCCESS);
  EXPECT_EQ(cuMemFree_v2(b), CUDA_SUCCESS);
}

TEST_F(DriverTest, FreshDeviceMemoryIsNotZero) {
  // Code that forgets to zero-fill a buffer must not pass by luck.
  CUdeviceptr p = alloc(64);
  // Asks only that the bytes are not all zero; the exact fill is checked by the next test.
  std::vector<std::uint8_t> bytes = read<std::uint8_t>(p, 64);
  EXPECT_NE(bytes, std::vector<std::uint8_t>(64, 0));
  EXPECT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
}

// Fresh memory holds the poison byte at every size (large ranges are filled by the kernel
// threads, in pieces, when first used), and memsets of each element size fill every element,
// small or large. Fresh memory is read through copies: the fill of a large allocation is
// written at its first use by the device, which a host dereference is not.
TEST_F(DriverTest, FreshMemoryIsPoisonedAndMemsetsFillEveryElementAtEverySize) {
  // Sizes from a few bytes to beyond 64 MiB, two of them with a tail past a whole number of MiB.
  // All are multiples of 4, so bytes / 4 and bytes / 2 below are exact and the wider memsets reach
  // the very end.
  const std::size_t kSizes[] = {64, 3u << 20, (9u << 20) + 12, (65u << 20) + 256};
  auto poison = [](std::uint8_t b) { return b == 0xA5; };
  for (std::size_t bytes : kSizes) {
    SCOPED_TRACE(bytes);
    CUdeviceptr p = alloc(bytes);
    // This read is the first use of `p`, so the later memsets on `p` work on memory already
    // filled, while each `q` below is a new allocation.
    std::vector<std::uint8_t> fresh = read<std::uint8_t>(p, bytes);
    EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(), poison));
    // A memset of part of a fresh allocation leaves the rest poisoned, whether or not the
    // allocation was read before.
    for (bool read_first : {false, true}) {
      CUdeviceptr q = alloc(bytes);
      // Reading a single byte counts as the first use, so the poison is written before the memset.
      // Without it the memset itself is the first use and has to leave the second half poisoned.
      if (read_first) (void)read<std::uint8_t>(q, 1);
      // For 64 bytes this clears bytes 0 to 31 and leaves 32 to 63 with the poison value.
      ASSERT_EQ(cuMemsetD8_v2(q, 0, bytes / 2), CUDA_SUCCESS);
      std::vector<std::uint8_t> half = read<std::uint8_t>(q, bytes);
      EXPECT_TRUE(std::all_of(half.begin(), half.begin() + bytes / 2,
                              [](std::uint8_t b) { return b == 0; }));
      EXPECT_TRUE(std::all_of(half.begin() + bytes / 2, half.end(), poison));
      EXPECT_EQ(cuMemFree_v2(q), CUDA_SUCCESS);
    }
    // A whole memset of a fresh allocation, with zeros or another value, fills all of it.
    for (unsigned char value : {0x00, 0x5C}) {
      CUdeviceptr q = alloc(bytes);
      ASSERT_EQ(cuMemsetD8_v2(q, value, bytes), CUDA_SUCCESS);
      std::vector<std::uint8_t> whole = read<std::uint8_t>(q, bytes);
      EXPECT_TRUE(std::all_of(whole.begin(), whole.end(),
                              [value](std::uint8_t b) { return b == value; }));
      EXPECT_EQ(cuMemFree_v2(q), CUDA_SUCCESS);
    }
    // The four bytes of the value differ, so the 16-bit reads below can tell which half of a word
    // they see.
    ASSERT_EQ(cuMemsetD32_v2(p, 0x01020304u, bytes / 4), CUDA_SUCCESS);
    const std::vector<std::uint32_t> words = read<std::uint32_t>(p, bytes / 4);
    EXPECT_TRUE(std::all_of(words.begin(), words.end(),
                            [](std::uint32_t w) { return w == 0x01020304u; }));
    // Leaves out the first and the last 16-bit element. For 64 bytes there are 32 elements, and
    // the 30 from index 1 to 30 are filled. The value 0x01020304 lies in memory as 04 03 02 01, so
    // the element kept at the front reads 0x0304 and the one kept at the end 0x0102.
    ASSERT_EQ(cuMemsetD16_v2(p + 2, 0xBEEF, bytes / 2 - 2), CUDA_SUCCESS);
    const std::vector<std::uint16_t> halves = read<std::uint16_t>(p, bytes / 2);
    EXPECT_EQ(halves[0], 0x0304) << "the element before the range is kept";
    EXPECT_TRUE(std::all_of(halves.begin() + 1, halves.end() - 1,
                            [](std::uint16_t h) { return h == 0xBEEF; }));
    EXPECT_EQ(halves.back(), 0x0102) << "the element after the range is kept";
    // Zeroing memory that has been used must really write: nothing here may be taken for fresh
    // memory any more.
    ASSERT_EQ(cuMemsetD8_v2(p, 0, bytes), CUDA_SUCCESS);
    const std::vector<std::uint8_t> zeros = read<std::uint8_t>(p, bytes);
    EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
  }
}

// A kernel can reach memory its parameters do not name (a pointer kept in device memory): a
// launch writes the fill of every fresh allocation first.
TEST_F(DriverTest, AKernelSeesFreshMemoryPoisonedAtEverySize) {
  CUmodule module = load_module();
  // This kernel takes no parameters, so the launch gives the driver no hint that `p` could be
  // touched.
  CUfunction bump = function(module, "bump_launches");
  for (std::size_t bytes : {std::size_t{4096}, std::size_t{9} << 20}) {
    SCOPED_TRACE(bytes);
    CUdeviceptr p = alloc(bytes);
    ASSERT_EQ(cuLaunchKernel(bump, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_SUCCESS);
    // The launch may still be running when the call returns. The bytes are read directly below,
    // without a copy that would wait for it.
    ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
    // What the kernel could have read: the bytes as they stand, without a copy's first use (read
    // in place, device memory opened to host code for it).
    ASSERT_EQ(simdev_host_access_check(), 1);
    // From here until the check is turned on again, host code may dereference device memory. Only
    // an EXPECT stands in between, which does not leave the function on failure, so the check is
    // restored either way.
    simdev_set_host_access_check(0);
    const auto* data = reinterpret_cast<const std::uint8_t*>(p);
    EXPECT_TRUE(std::all_of(data, data + bytes, [](std::uint8_t b) { return b == 0xA5; }));
    simdev_set_host_access_check(1);
    EXPECT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
  }
  EXPECT_EQ(cuModuleUnload(module), CUDA_SUCCESS);
}

TEST_F(DriverTest, AllocationsAreCheckedAgainstTheDeviceMemory) {
  // A device of 1 MiB keeps the arithmetic small and lets an ordinary request run out of memory.
  ASSERT_EQ(simdev_set_device_total_memory(0, 1 << 20), 0);
  std::size_t free = 0, total = 0;
  ASSERT_EQ(cuMemGetInfo_v2(&free, &total), CUDA_SUCCESS);
  EXPECT_EQ(total, 1u << 20);
  EXPECT_EQ(free, total);
  CUdeviceptr p = alloc(1000);
  ASSERT_EQ(cuMemGetInfo_v2(&free, &total), CUDA_SUCCESS);
  // Exactly the 1000 requested bytes are charged; the 256-byte alignment does not round the
  // accounting up.
  EXPECT_EQ(free, total - 1000);
  CUdeviceptr q = 0;
  // The request equals the whole device and would fit if it were empty. With 1000 bytes taken,
  // 1048576 - 1000 = 1047576 are left, so it must fail.
  EXPECT_EQ(cuMemAlloc_v2(&q, 1 << 20), CUDA_ERROR_OUT_OF_MEMORY);
  // An empty allocation is an error of its own kind, not a success with a null pointer.
  EXPECT_EQ(cuMemAlloc_v2(&q, 0), CUDA_ERROR_INVALID_VALUE);
  ASSERT_EQ(simdev_set_device_attribute(0, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, 0), 0);
  EXPECT_EQ(cuMemAllocAsync(&q, 8, nullptr), CUDA_ERROR_NOT_SUPPORTED)
      << "stream-ordered allocation needs memory pools";
  EXPECT_EQ(p % 256, 0u) << "allocations are 256-byte aligned";
  CUdeviceptr base = 0;
  std::size_t size = 0;
  // An address inside the allocation is enough: p + 10 leads back to its start and to the size
  // that was asked for.
  ASSERT_EQ(cuMemGetAddressRange_v2(&base, &size, p + 10), CUDA_SUCCESS);
  EXPECT_EQ(base, p);
  EXPECT_EQ(size, 1000u);
  EXPECT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
  ASSERT_EQ(cuMemGetInfo_v2(&free, &total), CUDA_SUCCESS);
  EXPECT_EQ(free, total);
}

TEST_F(DriverTest, AsyncCopiesFollowPageableMemoryRules) {
  CUstream stream = nullptr;
  ASSERT_EQ(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
  CUdeviceptr p = alloc(16);
  // While the stream is held, queued work stays queued. That makes the moment between the call's
  // return and the copy's execution observable without depending on timing.
  ASSERT_EQ(simdev_hold_stream(stream), 0);
  // A pageable source may be reused once the call returns, even though the copy has not run.
  std::vector<std::uint32_t> source = {1, 2, 3, 4};
  ASSERT_EQ(cuMemcpyHtoDAsync_v2(p, source.data(), 16, stream), CUDA_SUCCESS);
  // Overwrites the source while the copy is still waiting. The values 1 to 4 can reach the device
  // only if the call took its own copy of the pageable bytes.
  source.assign(4, 99);
  // Confirms that the copy really has not run; otherwise the overwrite above would prove nothing.
  EXPECT_EQ(cuStreamQuery(stream), CUDA_ERROR_NOT_READY);
  ASSERT_EQ(simdev_release_stream(stream), 0);
  // A pageable destination has its data when the call returns.
  std::vector<std::uint32_t> back(4);
  // Queued behind the upload on the same stream, so it sees the finished upload. There is
  // deliberately no synchronise before the comparison: the data must be there on return.
  ASSERT_EQ(cuMemcpyDtoHAsync_v2(back.data(), p, 16, stream), CUDA_SUCCESS);
  EXPECT_EQ(back, (std::vector<std::uint32_t>{1, 2, 3, 4}));

  // Page-locked host memory is read when the stream gets there.
  void* pinned = nullptr;
  ASSERT_EQ(cuMemAllocHost_v2(&pinned, 16), CUDA_SUCCESS);
  // `source` holds four times 99 by now, which gives the page-locked buffer its starting content.
  std::memcpy(pinned, source.data(), 16);
  ASSERT_EQ(simdev_hold_stream(stream), 0);
  ASSERT_EQ(cuMemcpyHtoDAsync_v2(p, pinned, 16, stream), CUDA_SUCCESS);
  // Written after the copy was queued but before the stream may run it. The device must therefore
  // see 7 in the first element and 99 in the others, the opposite of the pageable case.
  static_cast<std::uint32_t*>(pinned)[0] = 7;
  ASSERT_EQ(simdev_release_stream(stream), 0);
  ASSERT_EQ(cuStreamSynchronize(stream), CUDA_SUCCESS);
  EXPECT_EQ(read<std::uint32_t>(p, 4), (std::vector<std::uint32_t>{7, 99, 99, 99}));
  EXPECT_EQ(cuMemFreeHost(pinned), CUDA_SUCCESS);
  EXPECT_EQ(cuMemFreeAsync(p, stream), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamDestroy_v2(stream), CUDA_SUCCESS);
}

TEST_F(DriverTest, ModulesLoadFromFileAndFromImageBytes) {
  CUmodule from_file = load_module();
  std::vector<char> image = file_bytes(PELMO_SIMDEV_TEST_KERNELS);
  ASSERT_FALSE(image.empty());
  CUmodule from_image = nullptr;
  // The call gets no length, only a pointer: the driver has to find the image's extent from the
  // image itself.
  ASSERT_EQ(cuModuleLoadData(&from_image, image.data()), CUDA_SUCCESS);
  EXPECT_EQ(control::report().live_modules, 2u);
  EXPECT_EQ(control::report().live_globals, 2u) << "each load has its own globals";
  {
    // Loaded while the first image is still loaded: a copy of its own, not the first one again.
    CUmodule again = nullptr;
    ASSERT_EQ(cuModuleLoadData(&again, image.data()), CUDA_SUCCESS);
    EXPECT_EQ(control::report().live_globals, 3u);
    // Two loads of the same bytes must give two addresses for the same global; a shared one would
    // let one module's kernels change the other's state.
    CUdeviceptr first = 0, second = 0;
    ASSERT_EQ(cuModuleGetGlobal_v2(&first, nullptr, from_image, "launches"), CUDA_SUCCESS);
    ASSERT_EQ(cuModuleGetGlobal_v2(&second, nullptr, again, "launches"), CUDA_SUCCESS);
    EXPECT_NE(first, second);
    ASSERT_EQ(cuModuleUnload(again), CUDA_SUCCESS);
  }

  CUdeviceptr global_a = 0, global_b = 0;
  std::size_t size = 0;
  ASSERT_EQ(cuModuleGetGlobal_v2(&global_a, &size, from_file, "launches"), CUDA_SUCCESS);
  EXPECT_EQ(size, 8u);
  ASSERT_EQ(cuModuleGetGlobal_v2(&global_b, nullptr, from_image, "launches"), CUDA_SUCCESS);
  EXPECT_NE(global_a, global_b);
  // The kernel counts up from whatever the global holds, so both copies are zeroed to make the
  // exact totals below meaningful.
  ASSERT_EQ(cuMemsetD8_v2(global_a, 0, 8), CUDA_SUCCESS) << "a global is device memory";
  ASSERT_EQ(cuMemsetD8_v2(global_b, 0, 8), CUDA_SUCCESS);
  // The function comes from the module loaded from the file, so three launches raise that module's
  // counter to 3 and leave the other one at 0.
  CUfunction bump = function(from_file, "bump_launches");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(cuLaunchKernel(bump, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_SUCCESS);
  }
  EXPECT_EQ(read<std::uint64_t>(global_a, 1)[0], 3u);
  EXPECT_EQ(read<std::uint64_t>(global_b, 1)[0], 0u);

  CUfunction f = nullptr;
  EXPECT_EQ(cuModuleGetFunction(&f, from_file, "no_such_kernel"), CUDA_ERROR_NOT_FOUND);
  EXPECT_EQ(cuModuleGetGlobal_v2(&global_a, &size, from_file, "no_such_global"),
            CUDA_ERROR_NOT_FOUND);
  EXPECT_EQ(function(from_file, "axpy"), function(from_file, "axpy")) << "one handle per name";
  unsigned count = 0;
  ASSERT_EQ(cuModuleGetFunctionCount(&count, from_file), CUDA_SUCCESS);
  // The number of kernels in the test module; it has to change whenever a kernel is added there or
  // removed.
  EXPECT_EQ(count, 12u);
  std::size_t offset = 0, param_size = 0;
  // Index 1 is the second parameter of add_u64, the 64-bit start value. It follows an 8-byte
  // device pointer, hence offset 8 and size 8.
  ASSERT_EQ(cuFuncGetParamInfo(function(from_file, "add_u64"), 1, &offset, &param_size),
            CUDA_SUCCESS);
  EXPECT_EQ(offset, 8u);
  EXPECT_EQ(param_size, 8u);

  EXPECT_EQ(cuModuleUnload(from_image), CUDA_SUCCESS);
  // The handle is dead after the first unload, and a second one must be reported rather than act
  // on freed state.
  EXPECT_EQ(cuModuleUnload(from_image), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuLaunchKernel(bump, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_SUCCESS)
      << "functions of another load stay valid";
  EXPECT_EQ(cuModuleUnload(from_file), CUDA_SUCCESS);
  // The same handle that launched successfully a moment ago is refused once its own module is
  // gone.
  EXPECT_EQ(cuLaunchKernel(bump, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr),
            CUDA_ERROR_INVALID_HANDLE)
      << "a function dies with its module";
  EXPECT_EQ(control::report().live_globals, 0u);
}

TEST_F(DriverTest, ModuleImagesThatCannotRunAreRefused) {
  // The string ends in a null byte, which is what marks its end for a loader that is given no
  // length. PTX text is recognised as such and gets its own status, unlike the other two images.
  const char ptx[] = "//\n.version 8.5\n.target sm_90\n.address_size 64\n.visible .entry k() { ret; }\n";
  const char garbage[] = "not a module";
  // A real shared object that loads in the ordinary sense but is not a module, so a valid ELF file
  // alone must not be enough.
  std::vector<char> plain_library = file_bytes(PELMO_SIMDEV_PLAIN_LIBRARY);
  constexpr CUresult kExpected[] = {CUDA_ERROR_INVALID_PTX, CUDA_ERROR_INVALID_IMAGE,
                                    CUDA_ERROR_INVALID_IMAGE};
  const void* images[] = {ptx, garbage, plain_library.data()};
  for (int i = 0; i < 3; ++i) {
    CUmodule module = nullptr;
    EXPECT_EQ(cuModuleLoadData(&module, images[i]), kExpected[i]) << i;
  }
  CUmodule module = nullptr;
  EXPECT_EQ(cuModuleLoad(&module, "/no/such/module.so"), CUDA_ERROR_FILE_NOT_FOUND);
}

TEST_F(DriverTest, ModuleFilesThatAreNoModulesAreRefusedWithAStatus) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::string dir = testing::TempDir() + "simdev_module_files_" + std::to_string(getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto write = [&](const std::string& name, std::span<const char> bytes) {
    const std::string path = dir + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is complete on disk before its path is handed to cuModuleLoad.
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::ssize(bytes));
    return path;
  };
  const std::vector<char> kernels = file_bytes(PELMO_SIMDEV_TEST_KERNELS);
  // The cases below take the first 64 and the first 4096 bytes with span::first, which requires
  // that many to exist.
  ASSERT_GT(kernels.size(), 4096u);
  const std::string_view text = "just some text\n";
  // A cut one byte short of the end of the last loadable segment (what follows, such as debug
  // information and section headers, the system loader does not need).
  std::size_t loaded_end = 0;
  {
    Elf64_Ehdr header;
    // Headers are copied out of the byte buffer instead of being read through a cast pointer,
    // which avoids any assumption about alignment.
    std::memcpy(&header, kernels.data(), sizeof header);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
      Elf64_Phdr segment;
      std::memcpy(&segment, kernels.data() + header.e_phoff + i * header.e_phentsize,
                  sizeof segment);
      if (segment.p_type == PT_LOAD) {
        // Takes the furthest end in the file over all loadable segments. Segments at offset 0 with
        // 4096 bytes and at 8192 with 1280 bytes would give 9472, and the truncated file would
        // then hold 9471 bytes.
        loaded_end = std::max<std::size_t>(loaded_end, segment.p_offset + segment.p_filesz);
      }
    }
  }
  // Makes sure that the truncated file is at least a full page long and still lacks only its last
  // loaded byte.
  ASSERT_GT(loaded_end, 4096u);
  // The files are written while this table is built. /dev/null yields no bytes and /dev/zero never
  // ends, so a loader that reads to the end of the file would not come back from the latter. The
  // last row writes the uncut bytes in the same way and must load, which shows that the refusals
  // above it come from the content.
  const struct {
    std::string path;
    CUresult expected;
  } kCases[] = {
      {dir, CUDA_ERROR_FILE_NOT_FOUND},
      {dir + "/missing.so", CUDA_ERROR_FILE_NOT_FOUND},
      {write("empty.so", {}), CUDA_ERROR_INVALID_IMAGE},
      {"/dev/null", CUDA_ERROR_INVALID_IMAGE},
      {"/dev/zero", CUDA_ERROR_INVALID_IMAGE},
      {write("text.so", text), CUDA_ERROR_INVALID_IMAGE},
      {write("header_only.so", std::span(kernels).first(64)), CUDA_ERROR_INVALID_IMAGE},
      {write("first_page.so", std::span(kernels).first(4096)), CUDA_ERROR_INVALID_IMAGE},
      {write("truncated.so", std::span(kernels).first(loaded_end - 1)), CUDA_ERROR_INVALID_IMAGE},
      {write("whole.so", kernels), CUDA_SUCCESS},
  };
  for (const auto& c : kCases) {
    CUmodule module = nullptr;
    EXPECT_EQ(cuModuleLoad(&module, c.path.c_str()), c.expected) << c.path;
    // Also unloads a module that was accepted against expectation, so one failing row does not
    // leave a module behind for the next.
    if (module != nullptr) EXPECT_EQ(cuModuleUnload(module), CUDA_SUCCESS);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(DriverTest, GridsRunEveryThreadWithEveryParameterKind) {
  CUmodule module = load_module();
  CUfunction fill = function(module, "fill_index");
  CUfunction axpy = function(module, "axpy");
  CUfunction add = function(module, "add_u64");
  // Grid times block is the number of threads and n the number of elements. The last shape runs 2
  // * 1024 = 2048 threads for 1025 elements: the second block has one thread with work, and the
  // other 1023 must write nothing.
  constexpr struct {
    unsigned grid, block, n;
  } kShapes[] = {{1, 1, 1}, {1, 1024, 1024}, {2, 1024, 1025}};
  for (const auto& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.n << " threads");
    const unsigned capacity = s.n + 8;  // sentinels past n stay untouched
    CUdeviceptr out = upload(std::vector<std::uint32_t>(capacity, 0xFFFFFFFFu));
    unsigned base = 5, n = s.n;
    // Each entry is the address of a variable holding the argument, so a device pointer is passed
    // as &out, not as `out`. The entries must follow the order of the kernel's parameters, and the
    // driver takes each size from the kernel: 8, 4 and 4 bytes here.
    void* fill_params[] = {&out, &base, &n};
    ASSERT_EQ(cuLaunchKernel(fill, s.grid, 1, 1, s.block, 1, 1, 0, nullptr, fill_params, nullptr),
              CUDA_SUCCESS);

    std::vector<float> x(capacity), y(capacity);
    for (unsigned i = 0; i < capacity; ++i) {
      // Multiples of one half this small are exact in float, and so is 3 * x + 1. The results can
      // be compared with == below; for i = 2 that is 3 * 1 + 1 = 4.
      x[i] = 0.5f * static_cast<float>(i);
      y[i] = 1.0f;
    }
    CUdeviceptr dx = upload(x), dy = upload(y);
    float a = 3.0f;
    void* axpy_params[] = {&a, &dx, &dy, &n};
    ASSERT_EQ(cuLaunchKernel(axpy, s.grid, 1, 1, s.block, 1, 1, 0, nullptr, axpy_params, nullptr),
              CUDA_SUCCESS);

    CUdeviceptr wide = upload(std::vector<std::uint64_t>(capacity, 0));
    // Lies above 32 bits, so a parameter cut to its low half would give 1 + i instead of 2^40 + 1
    // + i.
    unsigned long long start = (1ull << 40) + 1;
    void* add_params[] = {&wide, &start, &n};
    ASSERT_EQ(cuLaunchKernel(add, s.grid, 1, 1, s.block, 1, 1, 0, nullptr, add_params, nullptr),
              CUDA_SUCCESS);

    std::vector<std::uint32_t> indexes = read<std::uint32_t>(out, capacity);
    std::vector<float> ys = read<float>(dy, capacity);
    std::vector<std::uint64_t> wides = read<std::uint64_t>(wide, capacity);
    for (unsigned i = 0; i < capacity; ++i) {
      // Elements from n to n + 7 are the sentinels and must still hold what was uploaded.
      bool inside = i < s.n;
      ASSERT_EQ(indexes[i], inside ? i + 5 : 0xFFFFFFFFu) << i;
      ASSERT_EQ(ys[i], inside ? 3.0f * x[i] + 1.0f : 1.0f) << i;
      ASSERT_EQ(wides[i], inside ? start + i : 0u) << i;
    }
    for (CUdeviceptr p : {out, dx, dy, wide}) EXPECT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
  }
  EXPECT_EQ(cuModuleUnload(module), CUDA_SUCCESS);
}

TEST_F(DriverTest, MultiDimensionalGridsSeeTheirIndexes) {
  CUmodule module = load_module();
  CUfunction where = function(module, "where_am_i");
  // Every axis is longer than one and x differs from y, so swapped axes change the linear indexes.
  // The grid has 3 * 2 * 2 = 12 blocks and a block 4 * 3 * 2 = 24 threads.
  const unsigned grid[3] = {3, 2, 2}, block[3] = {4, 3, 2};
  const unsigned blocks = 12, threads = 24;
  // Each thread writes four 32-bit values, 16 bytes, which makes 12 * 24 * 16 = 4608 bytes.
  CUdeviceptr out = alloc(blocks * threads * 16);
  void* params[] = {&out};
  ASSERT_EQ(cuLaunchKernel(where, grid[0], grid[1], grid[2], block[0], block[1], block[2], 0,
                           nullptr, params, nullptr),
            CUDA_SUCCESS);
  std::vector<std::uint32_t> got = read<std::uint32_t>(out, blocks * threads * 4);
  for (unsigned b = 0; b < blocks; ++b) {
    for (unsigned t = 0; t < threads; ++t) {
      // Records are ordered by block, then by thread. Block 2, thread 5 is record 2 * 24 + 5 = 53
      // and starts at word 212. Its content must name the same block and thread, followed by the
      // two totals.
      const std::uint32_t* entry = &got[(b * threads + t) * 4];
      ASSERT_EQ(entry[0], b);
      ASSERT_EQ(entry[1], t);
      ASSERT_EQ(entry[2], threads);
      ASSERT_EQ(entry[3], blocks);
    }
  }

  // Many blocks at once, with atomics, on more kernel threads than blocks need.
  simdev_set_kernel_threads(4);
  CUfunction count = function(module, "count_threads");
  CUdeviceptr counter = upload(std::vector<std::uint64_t>{0});
  CUdeviceptr largest = upload(std::vector<std::uint32_t>{0});
  void* count_params[] = {&counter, &largest};
  // 1000 blocks of 256 threads are 256000 increments of one counter, so an update lost between
  // kernel threads would leave the total short. The largest index is one less, 255999, because
  // indexes start at 0.
  ASSERT_EQ(cuLaunchKernel(count, 1000, 1, 1, 256, 1, 1, 0, nullptr, count_params, nullptr),
            CUDA_SUCCESS);
  EXPECT_EQ(read<std::uint64_t>(counter, 1)[0], 256000u);
  EXPECT_EQ(read<std::uint32_t>(largest, 1)[0], 255999u);
  for (CUdeviceptr p : {out, counter, largest}) EXPECT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
  EXPECT_EQ(cuModuleUnload(module), CUDA_SUCCESS);
}

TEST_F(DriverTest, LaunchShapesOutsideTheDeviceLimitsAreRefused) {
  CUmodule module = load_module();
  CUfunction bump = function(module, "bump_launches");
  // Each row breaks one limit and keeps the rest valid. The kernel takes no parameters, so the
  // null kernelParams cannot be what causes the refusal.
  constexpr struct {
    unsigned grid[3], block[3], shared;
  } kBad[] = {
      {{0, 1, 1}, {1, 1, 1}, 0},          // empty grid
      {{1, 65536, 1}, {1, 1, 1}, 0},      // grid y beyond 65535
      {{1, 1, 1}, {1025, 1, 1}, 0},       // block x beyond 1024
      {{1, 1, 1}, {32, 32, 2}, 0},        // 2048 threads in a block
      {{1, 1, 1}, {1, 1, 65}, 0},         // block z beyond 64
      {{1, 1, 1}, {1, 1, 1}, 48 * 1024 + 1},  // more dynamic shared memory than allowed
  };
  for (const auto& s : kBad) {
    EXPECT_EQ(cuLaunchKernel(bump, s.grid[0], s.grid[1], s.grid[2], s.block[0], s.block[1],
                             s.block[2], s.shared, nullptr, nullptr, nullptr),
              CUDA_ERROR_INVALID_VALUE)
        << s.grid[0] << "x" << s.grid[1] << "x" << s.grid[2] << " / " << s.block[0] << "x"
        << s.block[1] << "x" << s.block[2] << " / " << s.shared;
  }
  CUfunction fill = function(module, "fill_index");
  // The shape is valid here, which leaves the missing parameter array as the only reason to
  // refuse.
  EXPECT_EQ(cuLaunchKernel(fill, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr),
            CUDA_ERROR_INVALID_VALUE)
      << "a kernel with parameters needs kernelParams";
  EXPECT_EQ(cuLaunchKernel(nullptr, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr),
            CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuModuleUnload(module), CUDA_SUCCESS);
}

TEST_F(DriverTest, OccupancyAnswersArePlausible) {
  CUmodule module = load_module();
  CUfunction f = function(module, "axpy");
  int blocks = 0;
  // 2048 / 256 = 8 blocks fit by thread count, with no dynamic shared memory asked for.
  ASSERT_EQ(cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, f, 256, 0), CUDA_SUCCESS);
  EXPECT_EQ(blocks, 8);  // 2048 threads per multiprocessor
  ASSERT_EQ(cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, f, 1024, 100000, 0),
            CUDA_SUCCESS);
  EXPECT_EQ(blocks, 2);  // shared memory allows two
  // A block of 2048 threads is over the limit of 1024 per block. The query still succeeds and
  // answers that no such block fits.
  ASSERT_EQ(cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, f, 2048, 0), CUDA_SUCCESS);
  EXPECT_EQ(blocks, 0);
  int min_grid = 0, block_size = 0;
  // A block size limit of 0 means none is given, so the answer is the largest block allowed. The
  // factor 2 in the grid is the 2048 / 1024 blocks that fit one multiprocessor.
  ASSERT_EQ(cuOccupancyMaxPotentialBlockSizeWithFlags(&min_grid, &block_size, f, nullptr, 0, 0, 0),
            CUDA_SUCCESS);
  EXPECT_EQ(block_size, 1024);
  EXPECT_EQ(min_grid, 2 * 132);
  // With a limit of 100 threads the answer is 64, not 100: 2048 / 64 = 32 blocks then use all of a
  // multiprocessor's threads.
  ASSERT_EQ(cuOccupancyMaxPotentialBlockSize(&min_grid, &block_size, f, nullptr, 0, 100),
            CUDA_SUCCESS);
  EXPECT_EQ(block_size, 64) << "within the limit, the smallest size that fills a multiprocessor";
  std::size_t smem = 0;
  ASSERT_EQ(cuOccupancyAvailableDynamicSMemPerBlock(&smem, f, 2, 256), CUDA_SUCCESS);
  EXPECT_GT(smem, 48u * 1024);
  EXPECT_EQ(cuModuleUnload(module), CUDA_SUCCESS);
}

TEST_F(DriverTest, ExternalMemoryMapsItsFileAsDeviceMemory) {
  // An anonymous file in memory stands for memory exported by another API; the descriptor is the
  // handle to import.
  int fd = memfd_create("simdev-test-external", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> content(3 * 4096);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));

  CUDA_EXTERNAL_MEMORY_HANDLE_DESC handle{};
  // The type is judged before the descriptor is taken. Both refused imports leave `fd` open and
  // owned by the test, as the third import uses it successfully.
  handle.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32;
  handle.handle.fd = fd;
  handle.size = content.size();
  CUexternalMemory memory = nullptr;
  EXPECT_EQ(cuImportExternalMemory(&memory, &handle), CUDA_ERROR_NOT_SUPPORTED);
  handle.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
  // One byte more than the file's 12288.
  handle.size = content.size() + 1;
  EXPECT_EQ(cuImportExternalMemory(&memory, &handle), CUDA_ERROR_INVALID_VALUE) << "past the file";
  handle.size = content.size();
  // On success the descriptor passes to the driver, so the test must not close it from here on.
  ASSERT_EQ(cuImportExternalMemory(&memory, &handle), CUDA_SUCCESS);

  CUDA_EXTERNAL_MEMORY_BUFFER_DESC range{};
  range.offset = 4096 + 8;  // not page-aligned
  range.size = 100;
  CUdeviceptr buffer = 0;
  ASSERT_EQ(cuExternalMemoryGetMappedBuffer(&buffer, memory, &range), CUDA_SUCCESS);
  std::vector<std::uint8_t> seen = read<std::uint8_t>(buffer, 100);
  // The returned address already includes the offset within the page: its first byte is the file's
  // byte 4104, not the start of the page at 4096.
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), content.begin() + 4096 + 8));
  std::uint8_t mark[4] = {1, 2, 3, 4};
  ASSERT_EQ(cuMemcpyHtoD_v2(buffer, mark, 4), CUDA_SUCCESS);
  std::uint8_t in_file[4] = {};
  // Reads through the descriptor rather than the mapping, so the bytes are found only if both
  // refer to the same memory.
  ASSERT_EQ(::pread(fd, in_file, 4, 4096 + 8), 4);
  EXPECT_EQ(std::memcmp(in_file, mark, 4), 0) << "writes reach the shared memory";
  EXPECT_EQ(cuMemcpyHtoD_v2(buffer, content.data(), 101), CUDA_ERROR_INVALID_VALUE)
      << "the mapping is checked like any allocation";
  // The offset is still 4104, and 4104 + 8192 = 12296 goes 8 bytes past the end of the file.
  // `buffer` must keep the earlier mapping when this call fails, because it is used again below.
  range.size = 2 * 4096;
  EXPECT_EQ(cuExternalMemoryGetMappedBuffer(&buffer, memory, &range), CUDA_ERROR_INVALID_VALUE);

  EXPECT_EQ(cuDestroyExternalMemory(memory), CUDA_SUCCESS);
  // F_GETFD fails on a closed descriptor, so -1 means that destroying the memory object has closed
  // it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the driver owned and closed the descriptor";
  EXPECT_EQ(cuMemcpyHtoD_v2(buffer, mark, 4), CUDA_SUCCESS) << "the mapping outlives its memory";
  // The mapping is released like an ordinary allocation, separately from the memory object it came
  // from.
  EXPECT_EQ(cuMemFree_v2(buffer), CUDA_SUCCESS);
  EXPECT_EQ(cuDestroyExternalMemory(memory), CUDA_ERROR_INVALID_HANDLE);
}

TEST(TestKernels, SameSourceCompilesToPtx) {
  std::string path = PELMO_SIMDEV_TEST_PTX;
  if (path.empty()) GTEST_SKIP() << "nvcc is not installed";
  std::ifstream in(path);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string ptx((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(ptx.find(".target sm_90"), std::string::npos);
  for (const char* kernel :
       {"fill_index", "axpy", "add_u64", "where_am_i", "count_threads", "bump_launches",
        "store_at"}) {
    // The opening parenthesis is part of the search, so a longer kernel name that merely begins
    // with this one does not match.
    EXPECT_NE(ptx.find(std::string(".entry ") + kernel + "("), std::string::npos) << kernel;
  }
  EXPECT_NE(ptx.find("launches"), std::string::npos);
}

}  // namespace
}  // namespace pelmo::simdev::test
