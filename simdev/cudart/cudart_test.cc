// The simulated CUDA runtime, called through the GPU layer's loader and wrappers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "simdev/testing.h"
#include "gpu/driver/sys/status.h"
#include "gpu/driver/sys/sys.h"
#include "gpu/runtime/sys/status.h"
#include "gpu/runtime/sys/sys.h"
#include "simdev/control.h"

namespace pelmo::gpu::runtime::sys {
namespace {

using simdev::testing::SimulatedDevice;

// The entry-point list is expanded into name and pointer pairs, so a function added to
// entry_points.inc is covered here without editing the table. The pointers come from the loader's
// own struct, which means the check sees what callers of the wrappers would use.
TEST(CudartLoader, ResolvesEveryEntryPointInTheSimulatedLibrary) {
  const Lib& lib = culib();
  const std::vector<std::pair<const char*, void*>> slots = {
#define PELMO_ENTRY(ret, name, params, args) {#name, reinterpret_cast<void*>(lib.name)},
#include "gpu/runtime/sys/entry_points.inc"
#undef PELMO_ENTRY
  };
  // Pins the length of the list: adding or removing an entry in entry_points.inc means changing
  // this number too.
  EXPECT_EQ(slots.size(), 303u);
  simdev::testing::expect_resolved_in(slots, "libcudart.so");
}

// GoogleTest builds a new fixture for each TEST_F, so device_ exists before SetUp and is destroyed
// after TearDown. The simulation is therefore reset while the device object is still alive.
class Cudart : public ::testing::Test {
 protected:
  // Reading the last error also clears it. Without this, a failure left on the thread by an
  // earlier test would show up in the last-error checks below.
  void SetUp() override { (void)cudaGetLastError(); }
  void TearDown() override { simdev_reset(); }
  SimulatedDevice device_;
};

TEST_F(Cudart, VersionsDevicesAndProperties) {
  int version = 0;
  ASSERT_EQ(cudaRuntimeGetVersion(&version), cudaSuccess);
  EXPECT_EQ(version, 12060);
  ASSERT_EQ(cudaDriverGetVersion(&version), cudaSuccess);
  EXPECT_GT(version, 0);

  // With two devices the valid ordinals are 0 and 1, so ordinal 2 further down is the first one
  // out of range. The attributes are set on device 1 alone and must come back through the runtime:
  // 9 as prop.major and as the queried attribute, 0 as memoryPoolsSupported.
  ASSERT_EQ(simdev_set_device_count(2), 0);
  ASSERT_EQ(simdev_set_device_attribute(1, 75, 9), 0);
  ASSERT_EQ(simdev_set_device_attribute(1, 115, 0), 0);
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 2);
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties_v2(&prop, 1), cudaSuccess);
  EXPECT_EQ(prop.major, 9);
  EXPECT_EQ(prop.memoryPoolsSupported, 0);
  EXPECT_EQ(prop.totalGlobalMem, simdev::device_total_memory(1));
  EXPECT_EQ(std::string(prop.name), simdev::device_name(1));
  EXPECT_GT(prop.maxThreadsPerBlock, 0);
  EXPECT_GT(prop.multiProcessorCount, 0);
  int value = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrComputeCapabilityMajor, 1), cudaSuccess);
  EXPECT_EQ(value, 9);
  EXPECT_EQ(cudaGetDeviceProperties_v2(&prop, 2), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(5), cudaErrorInvalidDevice);
  // The failed cudaSetDevice is remembered until it is read; the first read returns it and resets
  // the state, so the second finds success.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  // Also shows that the refused cudaSetDevice(5) left the current device alone. Starting from -1
  // proves that the call writes its result.
  int device = -1;
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 0);  // the fixture's context is device 0's
}

TEST_F(Cudart, StreamsEventsAndMemoryAreTheCoreOnes) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  unsigned flags = 0;
  ASSERT_EQ(cudaStreamGetFlags(stream, &flags), cudaSuccess);
  EXPECT_EQ(flags, 1u);
  void* buffer = nullptr;
  ASSERT_EQ(cudaMalloc(&buffer, 64), cudaSuccess);
  cudaEvent_t start = nullptr, done = nullptr, untimed = nullptr;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&done, cudaEventDefault), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);

  // Held: queued work stays unfinished, and "not ready" is not an error.
  ASSERT_EQ(simdev_hold_stream(stream), 0);
  // All four operations queue behind the hold in this order, so done can complete only after the
  // memset, and start and done bracket it for the elapsed time.
  ASSERT_EQ(cudaEventRecord(start, stream), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(buffer, 0xAB, 64, stream), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(done, stream), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(untimed, stream), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(done), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamQuery(stream), cudaErrorNotReady);
  // Peeking leaves the error state as it is, so this shows that the two not-ready answers were
  // never recorded.
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  ASSERT_EQ(simdev_release_stream(stream), 0);
  // The release has to come first: waiting on an event whose stream is still held would not
  // return.
  ASSERT_EQ(cudaEventSynchronize(done), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(done), cudaSuccess);
  float ms = -1;
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, done), cudaSuccess);
  EXPECT_GE(ms, 0.0f);
  // The event was created with timing disabled, so it cannot be one end of a measurement, although
  // it was recorded on the same stream as the others.
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, untimed), cudaErrorInvalidResourceHandle);

  // The runtime's buffer is a core device allocation, filled by the runtime's memset.
  auto span = simdev::device_span(reinterpret_cast<std::uintptr_t>(buffer), 64, "test", "buffer");
  ASSERT_TRUE(span.has_value());
  {
    // The access object lives only for the direct read and is gone before the runtime copies the
    // buffer. Byte 63 is the last of the 64, so a fill that stops short is noticed.
    simdev::DeviceAccess in_place;
    EXPECT_EQ(std::to_integer<int>(span->data[63]), 0xAB);
  }
  std::vector<unsigned char> host(64);
  ASSERT_EQ(cudaMemcpy(host.data(), buffer, 64, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host, std::vector<unsigned char>(64, 0xAB));

  // A host function runs in stream order.
  int ran = 0;
  ASSERT_EQ(cudaLaunchHostFunc(
                stream, [](void* data) { ++*static_cast<int*>(data); }, &ran),
            cudaSuccess);
  // The callback writes to a local of this test, so the stream must be drained before ran is read
  // and before it goes out of scope.
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(ran, 1);

  ASSERT_EQ(cudaFree(buffer), cudaSuccess);
  for (cudaEvent_t e : {start, done, untimed}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(stream), cudaErrorInvalidResourceHandle);
}

TEST_F(Cudart, BuffersStreamsAndEventsCrossToTheDriverAndBack) {
  namespace drv = driver::sys;
  // First direction: the runtime allocates, the driver writes four ints (16 bytes) through the
  // same address, and the runtime reads them back.
  void* runtime_buffer = nullptr;
  ASSERT_EQ(cudaMalloc(&runtime_buffer, 16), cudaSuccess);
  const std::vector<int> values{1, 2, 3, 4};
  ASSERT_EQ(drv::cuMemcpyHtoD_v2(reinterpret_cast<drv::CUdeviceptr>(runtime_buffer), values.data(),
                                 16),
            drv::CUDA_SUCCESS);
  std::vector<int> back(4);
  ASSERT_EQ(cudaMemcpy(back.data(), runtime_buffer, 16, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, values);
  EXPECT_EQ(cudaFree(runtime_buffer), cudaSuccess);

  // Opposite direction: a driver allocation is set and freed by the runtime, and the driver must
  // then see it as gone.
  drv::CUdeviceptr driver_buffer = 0;
  ASSERT_EQ(drv::cuMemAlloc_v2(&driver_buffer, 16), drv::CUDA_SUCCESS);
  ASSERT_EQ(cudaMemset(reinterpret_cast<void*>(driver_buffer), 0, 16), cudaSuccess);
  EXPECT_EQ(cudaFree(reinterpret_cast<void*>(driver_buffer)), cudaSuccess);
  EXPECT_EQ(drv::cuMemFree_v2(driver_buffer), drv::CUDA_ERROR_INVALID_VALUE);  // freed already

  cudaStream_t stream = nullptr;
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
  ASSERT_EQ(simdev_hold_stream(stream), 0);
  ASSERT_EQ(cudaEventRecord(event, stream), cudaSuccess);
  // The handles were made by the runtime and are passed to the driver unconverted; each API
  // reports the pending work with its own not-ready code.
  EXPECT_EQ(drv::cuStreamQuery(stream), drv::CUDA_ERROR_NOT_READY);
  EXPECT_EQ(drv::cuEventQuery(event), drv::CUDA_ERROR_NOT_READY);
  ASSERT_EQ(simdev_release_stream(stream), 0);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(drv::cuEventQuery(event), drv::CUDA_SUCCESS);
  EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(Cudart, MemoryInfoAsyncMemoryAndChecking) {
  size_t free = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(total, simdev::device_total_memory(0));
  EXPECT_LE(free, total);
  size_t only_total = 0;
  // Either output may be null, in which case only the other is written; the later call leaves out
  // the total instead.
  ASSERT_EQ(cudaMemGetInfo(nullptr, &only_total), cudaSuccess);
  EXPECT_EQ(only_total, total);

  auto stream = static_cast<cudaStream_t>(device_.stream());
  void* buffer = nullptr;
  ASSERT_EQ(cudaMallocAsync(&buffer, 1 << 20, stream), cudaSuccess);
  size_t free_after = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_after, nullptr), cudaSuccess);
  // An inequality, because the allocation may take more than the 1 MiB asked for, but never less.
  EXPECT_LE(free_after + (1 << 20), free);
  ASSERT_EQ(cudaFreeAsync(buffer, stream), cudaSuccess);
  // The free is queued on the stream, so it has to be finished before the copy below can count as
  // a use after free.
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);

  std::vector<char> host(16);
  cudaEvent_t event = nullptr;
  // The calls run in the order listed while the array is initialised, before any result is
  // compared. The order matters: the use after free needs the old address, which the zero-byte
  // allocation then overwrites, and the last failing call decides the error read at the end.
  const struct {
    const char* what;
    cudaError_t got, want;
  } cases[] = {
      {"use after free", cudaMemcpy(host.data(), buffer, 16, cudaMemcpyDeviceToHost),
       cudaErrorInvalidValue},
      {"bad direction", cudaMemcpy(host.data(), host.data(), 16, static_cast<cudaMemcpyKind>(9)),
       cudaErrorInvalidMemcpyDirection},
      {"zero bytes", cudaMalloc(&buffer, 0), cudaSuccess},
      {"bad stream flags", cudaStreamCreateWithFlags(&stream, 4), cudaErrorInvalidValue},
      {"interprocess event with timing", cudaEventCreateWithFlags(&event, cudaEventInterprocess),
       cudaErrorInvalidValue},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // A zero-byte allocation succeeds and stores null, replacing the freed address.
  EXPECT_EQ(buffer, nullptr);
  // Four of the calls above fail but only one counts as a violation, so a refused argument does
  // not by itself raise the count.
  EXPECT_EQ(simdev::control::report().violations, 1u);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);  // the most recent failure
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Plain lookups that need no device, hence no fixture. The value 4321 is not in the table and must
// give the fallback text for both name and description.
TEST(CudartErrors, NamesAndDescriptionsCoverTheTable) {
  constexpr struct {
    cudaError_t error;
    const char* name;
    const char* text;
  } kCases[] = {
      {cudaSuccess, "cudaSuccess", "no error"},
      {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid value"},
      {cudaErrorNotReady, "cudaErrorNotReady", "not ready"},
      {cudaErrorECCUncorrectable, "cudaErrorECCUncorrectable", "ECC uncorrectable"},
      {static_cast<cudaError_t>(4321), "unrecognized error code", "unrecognized error code"},
  };
  for (const auto& c : kCases) {
    EXPECT_STREQ(cudaGetErrorName(c.error), c.name);
    EXPECT_STREQ(cudaGetErrorString(c.error), c.text);
  }
// Expands to one check per entry of status.inc: each listed status needs a description other than
// the fallback. The streamed name tells which entry failed.
#define PELMO_STATUS(name, value)                                                              \
  EXPECT_STRNE(cudaGetErrorString(static_cast<cudaError_t>(value)), "unrecognized error code") \
      << #name;
#include "gpu/runtime/sys/status.inc"
#undef PELMO_STATUS
}

TEST_F(Cudart, FunctionQueriesRefuseWhatIsNoFunction) {
  cudaFuncAttributes attributes{};
  // The address of a host variable is a valid pointer that was never registered as a kernel, so
  // the lookup itself has to refuse it.
  int not_a_function = 0;
  EXPECT_EQ(cudaFuncGetAttributes(&attributes, &not_a_function), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaFuncGetAttributes(&attributes, nullptr), cudaErrorInvalidDeviceFunction);
  cudaFunction_t function = nullptr;
  EXPECT_EQ(cudaGetFuncBySymbol(&function, &not_a_function), cudaErrorInvalidDeviceFunction);
  int blocks = -1;
  // The occupancy query answers the same address with a different error from the two lookups
  // above.
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, &not_a_function, 0, 0),
            cudaErrorInvalidValue);
}

}  // namespace
}  // namespace pelmo::gpu::runtime::sys
