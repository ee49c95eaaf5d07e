// The memory checker: every device address of a copy, memset, free or kernel parameter is checked
// against the live allocations when the call is made.
#include <csignal>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "simdev/tests/driver/fixture.h"

namespace pelmo::simdev::test {
namespace {

// Drives the simulated driver with good and bad device addresses and checks both the code each
// call returns and the violation it leaves in the simulator's log. The fixture adds a module, its
// fill_index function and one non-blocking stream to the base context, and the tests share these
// through the launch helpers. The larger tests walk a table of cases: a lambda provokes one
// situation, then the loop compares the log with the expected kind and a piece of text. Log
// entries are read by index, so a test must know how many were there before a case, or clear them
// with simdev_reset.
class MemcheckTest : public DriverTest {
 protected:
  void SetUp() override {
    // The base class makes the context current, which loading a module and creating a stream both
    // depend on, so it has to run first.
    DriverTest::SetUp();
    module_ = load_module();
    fill_ = function(module_, "fill_index");
    ASSERT_EQ(cuStreamCreate(&stream_, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
  }
  void TearDown() override {
    // The stream and module must go before the base TearDown, which counts live streams and
    // modules and expects zero of each.
    EXPECT_EQ(cuStreamDestroy_v2(stream_), CUDA_SUCCESS);
    EXPECT_EQ(cuModuleUnload(module_), CUDA_SUCCESS);
    DriverTest::TearDown();
  }

  // Queues fill_index on stream_ and does not wait, so a success here says only that the
  // parameters were accepted; a fault while the kernel runs shows at the next synchronisation. The
  // parameter array points at locals that are gone once this returns, even if the kernel is still
  // queued, so their values have to be taken during the launch call.
  CUresult launch_fill(CUdeviceptr out, unsigned n) {
    unsigned base = 0;
    void* params[] = {&out, &base, &n};
    // Rounds up to whole blocks of 256 threads: 255 and 256 give one block, 1000 and 1024 give
    // four. Zero elements still launch one block, since a grid dimension of zero is not a valid
    // launch.
    unsigned blocks = n == 0 ? 1 : (n + 255) / 256;
    return cuLaunchKernel(fill_, blocks, 1, 1, 256, 1, 1, 0, stream_, params, nullptr);
  }

  // Runs `kernel` with one thread on stream_ and waits for it.
  CUresult launch_one(const char* kernel, std::vector<void*> params) {
    // Each entry of params is the address of an argument, not its value, so the caller's variables
    // must outlive this call.
    const CUresult launched = cuLaunchKernel(function(module_, kernel), 1, 1, 1, 1, 1, 1, 0,
                                             stream_, params.data(), nullptr);
    // Waits even when the launch was refused, so nothing is left running on stream_ when the
    // caller goes on.
    const CUresult ran = cuStreamSynchronize(stream_);
    // A refused launch is the earlier cause, so its code wins; otherwise the result is that of the
    // run, where a kernel's own fault appears.
    return launched != CUDA_SUCCESS ? launched : ran;
  }

  // The sticky-fault test replaces these handles after it rebuilds the context, so TearDown
  // releases whichever module and stream are current, not necessarily those SetUp made.
  CUmodule module_ = nullptr;
  CUfunction fill_ = nullptr;
  CUstream stream_ = nullptr;
};

// Checks the refusal, the single log entry and the still usable context for bad addresses passed
// to the API. Nothing here needs a kernel to run, because the launches are refused on their
// parameters.
TEST_F(MemcheckTest, BadAddressesAreRefusedAndRecorded) {
  // Larger than the longest host copy below, 65 bytes, so that in the overrun case only the device
  // range is too short.
  std::vector<std::uint8_t> host(128, 1);
  // Each case gets a live 64-byte allocation `p` (freed afterwards unless the case frees it).
  struct Case {
    const char* name;
    // Sets `freed` when the case has released p itself; otherwise the loop frees p. Getting this
    // wrong would either leak the allocation or add a second free.
    std::function<CUresult(CUdeviceptr p, bool& freed)> run;
    int kind;
    // Only a part of the recorded text, because the full text may hold details that vary, such as
    // addresses.
    const char* text;
  };
  // Sizes are chosen to miss by as little as possible: 65 bytes out of 64, or 17 four-byte values,
  // 68 bytes. A kernel parameter of p + 64 lies in no allocation, so it counts as an unknown
  // address and not as an overrun.
  const Case kCases[] = {
      {"copy to freed memory",
       [&](CUdeviceptr p, bool& freed) {
         freed = cuMemFree_v2(p) == CUDA_SUCCESS;
         return cuMemcpyHtoD_v2(p, host.data(), 8);
       },
       SIMDEV_VIOLATION_USE_AFTER_FREE, "cuMemcpyHtoD_v2 dst: use after free"},
      {"async copy after a stream-ordered free",
       [&](CUdeviceptr p, bool& freed) {
         // The free and the copy are queued on the same stream, so their order is fixed and the
         // copy can be refused at the call, whether or not the free has been carried out.
         freed = cuMemFreeAsync(p, stream_) == CUDA_SUCCESS;
         return cuMemcpyDtoHAsync_v2(host.data(), p, 8, stream_);
       },
       SIMDEV_VIOLATION_USE_AFTER_FREE, "cuMemcpyDtoHAsync_v2 src: use after free"},
      {"copy overrun",
       [&](CUdeviceptr p, bool&) { return cuMemcpyHtoD_v2(p, host.data(), 65); },
       SIMDEV_VIOLATION_OVERRUN, "cuMemcpyHtoD_v2 dst: overrun"},
      {"copy starting inside, ending past the end",
       [&](CUdeviceptr p, bool&) {
         // The source runs from byte 32 to 65, one past the end. It also shares byte 32 with the
         // destination, bytes 0 to 32, yet the one violation expected is the overrun, so the range
         // check has to come before the overlap check.
         return cuMemcpyDtoDAsync_v2(p, p + 32, 33, stream_);
       },
       SIMDEV_VIOLATION_OVERRUN, "cuMemcpyDtoDAsync_v2 src: overrun"},
      {"memset overrun",
       [&](CUdeviceptr p, bool&) { return cuMemsetD32Async(p, 0, 17, stream_); },
       SIMDEV_VIOLATION_OVERRUN, "cuMemsetD32Async dst: overrun"},
      {"kernel parameter one past the end",
       [&](CUdeviceptr p, bool&) { return launch_fill(p + 64, 1); },
       SIMDEV_VIOLATION_UNKNOWN_ADDRESS, "parameter 0 of fill_index: unknown address"},
      {"kernel parameter to freed memory",
       [&](CUdeviceptr p, bool& freed) {
         freed = cuMemFree_v2(p) == CUDA_SUCCESS;
         return launch_fill(p, 1);
       },
       SIMDEV_VIOLATION_USE_AFTER_FREE, "parameter 0 of fill_index: use after free"},
      {"overlapping device-to-device copy",
       [&](CUdeviceptr p, bool&) { return cuMemcpyDtoD_v2(p + 8, p, 32); },
       SIMDEV_VIOLATION_OVERLAP, "cuMemcpyDtoD_v2: overlapping copy"},
      {"double free",
       [&](CUdeviceptr p, bool& freed) {
         // The first free succeeds and sets `freed`; the result under test is that of the second.
         freed = cuMemFree_v2(p) == CUDA_SUCCESS;
         return cuMemFree_v2(p);
       },
       SIMDEV_VIOLATION_USE_AFTER_FREE, "cuMemFree_v2: double free"},
      {"free inside an allocation",
       [&](CUdeviceptr p, bool&) { return cuMemFree_v2(p + 8); },
       SIMDEV_VIOLATION_BAD_FREE, "starts no allocation"},
      {"host memory freed as device memory",
       [&](CUdeviceptr, bool&) {
         void* pinned = nullptr;
         EXPECT_EQ(cuMemAllocHost_v2(&pinned, 8), CUDA_SUCCESS);
         // The result is kept so that the page-locked block can still be released by its own call
         // before returning. The refused free must leave the block intact for that to succeed.
         CUresult r = cuMemFree_v2(reinterpret_cast<CUdeviceptr>(pinned));
         EXPECT_EQ(cuMemFreeHost(pinned), CUDA_SUCCESS);
         return r;
       },
       SIMDEV_VIOLATION_BAD_FREE, "by the wrong call"},
      {"copy from an address that was never allocated",
       [&](CUdeviceptr, bool&) {
         // Passes an ordinary host address as the device source, a value that no device allocation
         // call returned.
         return cuMemcpyDtoH_v2(host.data(), reinterpret_cast<CUdeviceptr>(host.data()), 8);
       },
       SIMDEV_VIOLATION_UNKNOWN_ADDRESS, "unknown address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CUdeviceptr p = alloc(64);
    // The log is not cleared between cases, so the count before the call is also the index of the
    // entry the call will add. With three entries logged, the next one is number 3.
    std::size_t before = control::report().violations;
    bool freed = false;
    // NVIDIA's driver refuses a bad address given to the API with CUDA_ERROR_INVALID_VALUE,
    // and the context stays usable (not sticky).
    EXPECT_EQ(c.run(p, freed), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuCtxSynchronize(), CUDA_SUCCESS) << "not sticky";
    // Must stop the test on failure, because the lines below read entry `before`, which exists
    // only if the count went up.
    ASSERT_EQ(control::report().violations, before + 1) << "exactly one violation recorded";
    EXPECT_EQ(simdev_violation_kind(before), c.kind);
    std::string text = simdev_violation_text(before);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    if (!freed) {
      EXPECT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
    }
  }
  // Lets the stream-ordered free queued by one of the cases finish before the fixture destroys the
  // stream.
  ASSERT_EQ(cuStreamSynchronize(stream_), CUDA_SUCCESS);
}

// The accepted side of the same limits: ranges that just fit, empty ranges and null. The log must
// still be empty at the end, so a call that succeeds but records something also fails the test.
TEST_F(MemcheckTest, GoodAddressesPass) {
  CUdeviceptr p = alloc(64);
  std::vector<std::uint8_t> host(64, 3);
  EXPECT_EQ(cuMemcpyHtoD_v2(p + 63, host.data(), 1), CUDA_SUCCESS) << "the last byte";
  EXPECT_EQ(cuMemcpyHtoD_v2(p, host.data(), 64), CUDA_SUCCESS) << "the whole allocation";
  // A copy of zero bytes touches nothing, so the address one past the end is accepted here, though
  // the same address is refused as a kernel parameter.
  EXPECT_EQ(cuMemcpyHtoD_v2(p + 64, host.data(), 0), CUDA_SUCCESS) << "nothing at the end";
  // One element at offset 60 fills bytes 60 to 63, the last four of the allocation.
  EXPECT_EQ(launch_fill(p + 60, 1), CUDA_SUCCESS) << "a pointer into the allocation";
  ASSERT_EQ(cuStreamSynchronize(stream_), CUDA_SUCCESS);
  // The ranges are 0 to 31 and 32 to 63; sharing a boundary is not sharing a byte.
  EXPECT_EQ(cuMemcpyDtoD_v2(p + 32, p, 32), CUDA_SUCCESS) << "adjacent ranges do not overlap";
  EXPECT_EQ(launch_fill(0, 0), CUDA_SUCCESS) << "a null pointer parameter";
  CUdeviceptr global = 0;
  ASSERT_EQ(cuModuleGetGlobal_v2(&global, nullptr, module_, "launches"), CUDA_SUCCESS);
  EXPECT_EQ(cuMemcpyDtoD_v2(p, global, 8), CUDA_SUCCESS) << "module globals are allocations";
  EXPECT_EQ(cuMemFree_v2(0), CUDA_SUCCESS) << "freeing null does nothing";
  ASSERT_EQ(cuStreamSynchronize(stream_), CUDA_SUCCESS);
  EXPECT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
  EXPECT_EQ(control::report().violations, 0u);
}

// A GPU's memory is not mapped into the host at all: host code that dereferences a device pointer
// ends with SIGSEGV. The simulator closes device memory to host code whenever no device work runs,
// so the same programs die here, with a line naming the address.
TEST_F(MemcheckTest, HostCodeTouchingDeviceMemoryDiesAsOnAGpu) {
  // In this style the child runs the test program again up to the death test instead of continuing
  // from a bare fork, which would carry over only the calling thread. Each child therefore goes
  // through SetUp and has a context of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* kMessage = "simdev: host code touched device memory at 0x[0-9a-f]+";
  // The volatile access keeps the compiler from dropping a read whose value is unused.
  auto touch = [](CUdeviceptr p) { (void)*reinterpret_cast<volatile unsigned*>(p); };
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  // The lambdas run only in the child process, which is why they free nothing: the parent never
  // makes these allocations, so its leak checks stay at zero.
  const Case kCases[] = {
      {"a write to a fresh small allocation",
       [&] { *reinterpret_cast<volatile unsigned*>(alloc(256)) = 1; }},
      {"a read of a large allocation after its memset",
       [&] {
         const CUdeviceptr p = alloc(64 << 20);
         ASSERT_EQ(cuMemsetD8_v2(p, 0, 64 << 20), CUDA_SUCCESS);
         // Touches the middle of the 64 MiB block, so closing only its first pages would not be
         // enough.
         touch(p + (32 << 20));
       }},
      {"a read of a kernel's output after synchronising",
       [&] {
         const CUdeviceptr p = alloc(1024);
         ASSERT_EQ(launch_fill(p, 256), CUDA_SUCCESS);
         // The touch must come after the kernel has finished, since device memory is closed to the
         // host only while no device work runs.
         ASSERT_EQ(cuStreamSynchronize(stream_), CUDA_SUCCESS);
         touch(p + 4);
       }},
      {"a read of a stream-ordered allocation",
       [&] {
         CUdeviceptr p = 0;
         ASSERT_EQ(cuMemAllocAsync(&p, 64, stream_), CUDA_SUCCESS);
         ASSERT_EQ(cuStreamSynchronize(stream_), CUDA_SUCCESS);
         touch(p);
       }},
      {"a host function queued on a stream",
       [&] {
         const CUdeviceptr p = alloc(64);
         ASSERT_EQ(cuLaunchHostFunc(
                       stream_, [](void* d) { *static_cast<volatile unsigned*>(d) = 1; },
                       reinterpret_cast<void*>(p)),
                   CUDA_SUCCESS);
         // The faulting write happens in the queued function, so the child has to wait for it;
         // otherwise it could leave the lambda alive.
         ASSERT_EQ(cuStreamSynchronize(stream_), CUDA_SUCCESS);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both conditions must hold: death by SIGSEGV itself, not an exit code, and the simulator's
    // message on standard error.
    EXPECT_EXIT(c.run(), ::testing::KilledBySignal(SIGSEGV), kMessage);
  }
}

// What host code may touch stays usable: device memory through copies, managed and page-locked
// memory in place, and device memory in place with the check turned off.
TEST_F(MemcheckTest, HostCodeReachesDeviceDataThroughCopiesAndManagedAndPageLockedMemory) {
  const CUdeviceptr p = alloc(1024);
  ASSERT_EQ(launch_fill(p, 256), CUDA_SUCCESS);
  ASSERT_EQ(cuStreamSynchronize(stream_), CUDA_SUCCESS);
  std::vector<unsigned> got = read<unsigned>(p, 256);
  EXPECT_EQ(got[7], 7u);

  CUdeviceptr managed = 0;
  ASSERT_EQ(cuMemAllocManaged(&managed, 1024, CU_MEM_ATTACH_GLOBAL), CUDA_SUCCESS);
  reinterpret_cast<unsigned*>(managed)[0] = 99;
  // Starting one element in, 255 elements fill the rest of the 1024 bytes exactly. Value i lands
  // at index i + 1, so index 8 holds 7 and the host's 99 at index 0 survives.
  ASSERT_EQ(launch_fill(managed + 4, 255), CUDA_SUCCESS);
  ASSERT_EQ(cuStreamSynchronize(stream_), CUDA_SUCCESS);
  EXPECT_EQ(reinterpret_cast<unsigned*>(managed)[0], 99u);
  EXPECT_EQ(reinterpret_cast<unsigned*>(managed)[8], 7u);

  void* pinned = nullptr;
  ASSERT_EQ(cuMemAllocHost_v2(&pinned, 1024), CUDA_SUCCESS);
  static_cast<unsigned*>(pinned)[0] = 5;
  ASSERT_EQ(cuMemcpyHtoDAsync_v2(p, pinned, 4, stream_), CUDA_SUCCESS);
  // The copy is asynchronous, so the page-locked source must stay allocated and unchanged until
  // this returns.
  ASSERT_EQ(cuStreamSynchronize(stream_), CUDA_SUCCESS);
  EXPECT_EQ(read<unsigned>(p, 1)[0], 5u);

  simdev_set_host_access_check(0);
  EXPECT_EQ(simdev_host_access_check(), 0);
  // Writes through the device pointer from the host, which would kill the process with the check
  // on; the copy below shows that the write reached the device data.
  reinterpret_cast<volatile unsigned*>(p)[1] = 6;
  EXPECT_EQ(read<unsigned>(p, 2)[1], 6u);
  // The reset restores the setting but keeps allocations, so the three blocks are still freed by
  // hand below.
  simdev_reset();  // back to the default: on
  EXPECT_EQ(simdev_host_access_check(), 1);

  EXPECT_EQ(cuMemFreeHost(pinned), CUDA_SUCCESS);
  EXPECT_EQ(cuMemFree_v2(managed), CUDA_SUCCESS);
  EXPECT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
  EXPECT_EQ(control::report().violations, 0u);
}

TEST_F(MemcheckTest, QueuedWorkKeepsFreedMemoryUntilItRuns) {
  // Freeing while a kernel that writes the memory is still queued must not pull the memory from
  // under it; the free itself is what the checker judges.
  CUdeviceptr p = alloc(4 * 1024);
  // Holding the stream guarantees that the free comes before the kernel runs. Without it the fill
  // could finish first and the test would pass without reaching the situation it is about.
  ASSERT_EQ(simdev_hold_stream(stream_), 0);
  ASSERT_EQ(launch_fill(p, 1024), CUDA_SUCCESS);
  ASSERT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
  ASSERT_EQ(simdev_release_stream(stream_), 0);
  ASSERT_EQ(cuStreamSynchronize(stream_), CUDA_SUCCESS);
  EXPECT_EQ(control::report().violations, 0u);
}

// Stream-ordered allocation and free on one stream, a memset using the memory on another. Each
// case says whether the use was ordered (by an event) against the allocation or the free; an
// unordered one must be recorded whatever the timing: with the earlier stream held (the use
// comes first), or left to finish before the later call is made (nothing overlaps in time, but
// nothing orders the two either; the host never learns that the first finished).
TEST_F(MemcheckTest, StreamOrderedAllocationAndFreeMustBeOrderedAgainstOtherStreams) {
  CUstream other = nullptr;
  ASSERT_EQ(cuStreamCreate(&other, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
  CUevent event = nullptr;
  ASSERT_EQ(cuEventCreate(&event, CU_EVENT_DISABLE_TIMING), CUDA_SUCCESS);
  // Makes everything queued on `from` so far finish before anything queued on `to` afterwards. It
  // must therefore be called between the two operations being ordered; earlier or later it would
  // order nothing useful.
  const auto order = [&](CUstream from, CUstream to) {
    ASSERT_EQ(cuEventRecord(event, from), CUDA_SUCCESS);
    ASSERT_EQ(cuStreamWaitEvent(to, event, 0), CUDA_SUCCESS);
  };
  struct Case {
    const char* name;
    bool alloc_case;  // else: free case
    bool ordered;
    // Zero means that no violation is expected; `text` is then null and is not read.
    int kind;
    const char* text;
    bool settled = false;  // the earlier stream runs freely and finishes before the later call
  };
  const Case kCases[] = {
      {"memset before the allocation is reached", true, false, SIMDEV_VIOLATION_UNORDERED,
       "use before its stream-ordered allocation"},
      {"memset ordered after the allocation", true, true, 0, nullptr},
      {"free reached while a queued memset still uses the memory", false, false,
       SIMDEV_VIOLATION_USE_AFTER_FREE, "freed while work not ordered before the free still uses"},
      {"free ordered after the memset", false, true, 0, nullptr},
      {"memset after the allocation ran but unordered", true, false, SIMDEV_VIOLATION_UNORDERED,
       "use before its stream-ordered allocation", true},
      {"free after the memset ran but unordered", false, false, SIMDEV_VIOLATION_USE_AFTER_FREE,
       "freed while work not ordered before the free still uses", true},
      {"memset after the allocation ran, ordered", true, true, 0, nullptr, true},
  };
  // Lets the earlier stream finish without the host learning it (no query, no synchronisation).
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Empties the log, so the entry of this case is at index 0.
    simdev_reset();
    CUdeviceptr p = 0;
    if (c.alloc_case) {
      // Keeps the allocation from being reached, so an unordered memset really does run first.
      if (!c.settled) ASSERT_EQ(simdev_hold_stream(other), 0);
      ASSERT_EQ(cuMemAllocAsync(&p, 1024 * 4, other), CUDA_SUCCESS);
      if (c.ordered) order(other, stream_);
      // The length of the sleep does not decide the expected result: ordering is judged, not
      // timing, so the held and settled forms of a case expect the same outcome.
      if (c.settled) settle();
      ASSERT_EQ(cuMemsetD32Async(p, 7, 1024, stream_), CUDA_SUCCESS);
      // Waits only in the unordered case. In an ordered case with `other` held, stream_ is waiting
      // for an event behind the hold, and synchronising before the release below would never
      // return.
      if (!c.ordered) ASSERT_EQ(cuStreamSynchronize(stream_), CUDA_SUCCESS);
      if (!c.settled) ASSERT_EQ(simdev_release_stream(other), 0);
      // Freed on the stream that did the memset, so the free is ordered after that use and adds no
      // violation of its own.
      ASSERT_EQ(cuMemFreeAsync(p, stream_), CUDA_SUCCESS);
    } else {
      // An allocation made by a plain call is usable at once on every stream, which leaves the
      // free as the only thing to be ordered.
      ASSERT_EQ(cuMemAlloc_v2(&p, 1024 * 4), CUDA_SUCCESS);
      if (!c.settled) ASSERT_EQ(simdev_hold_stream(stream_), 0);
      ASSERT_EQ(cuMemsetD32Async(p, 7, 1024, stream_), CUDA_SUCCESS);
      if (c.ordered) order(stream_, other);
      if (c.settled) settle();
      ASSERT_EQ(cuMemFreeAsync(p, other), CUDA_SUCCESS);
      // The mirror image of the allocation branch: with an event in place `other` waits for the
      // held stream_, so waiting here before the release would hang.
      if (!c.ordered) ASSERT_EQ(cuStreamSynchronize(other), CUDA_SUCCESS);
      if (!c.settled) ASSERT_EQ(simdev_release_stream(stream_), 0);
    }
    // Both streams have to drain before the report is read, so that anything recorded while queued
    // work runs is counted.
    ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
    const simdev_report r = control::report();
    if (c.kind == 0) {
      EXPECT_EQ(r.violations, 0u) << simdev_violation_text(0);
      continue;
    }
    ASSERT_EQ(r.violations, 1u);
    EXPECT_EQ(simdev_violation_kind(0), c.kind);
    EXPECT_NE(std::string(simdev_violation_text(0)).find(c.text), std::string::npos)
        << simdev_violation_text(0);
  }
  simdev_reset();
  EXPECT_EQ(cuEventDestroy_v2(event), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamDestroy_v2(other), CUDA_SUCCESS);
}

}  // namespace
}  // namespace pelmo::simdev::test

namespace pelmo::simdev::test {
namespace {

// Kernels of a checked module: each bad access of a kernel is a violation naming the kernel, and
// the kernel's context then fails every later call with CUDA_ERROR_ILLEGAL_ADDRESS until the
// primary context is released and retained again.
TEST_F(MemcheckTest, KernelAccessesAreCheckedAndAFaultIsSticky) {
#ifndef PELMO_SIMDEV_TEST_KERNELS_CHECKED
  GTEST_SKIP() << "needs the checking build of the test kernels";
#endif
  struct Case {
    const char* name;
    // Returns what is left to free once the context works again.
    std::function<CUdeviceptr(CUstream other)> run;
    int kind;
    const char* text;
    // The code that later calls return depends on the kind of fault; the misaligned cases override
    // this default.
    CUresult sticky = CUDA_ERROR_ILLEGAL_ADDRESS;
  };
  const Case kCases[] = {
      {"writes past the end of its buffer",
       [&](CUstream) {
         CUdeviceptr p = alloc(1000 * sizeof(unsigned));
         // The launch succeeds because the parameter points at a live allocation. Elements 1000 to
         // 1023 lie past the end, and only the running kernel can show that.
         EXPECT_EQ(launch_fill(p, 1024), CUDA_SUCCESS);
         (void)cuStreamSynchronize(stream_);
         return p;
       },
       SIMDEV_VIOLATION_OVERRUN, "kernel fill_index: write of"},
      {"runs after a stream-ordered free it was not ordered before",
       [&](CUstream other) {
         CUdeviceptr p = alloc(1024 * sizeof(unsigned));
         // Keeps the kernel queued until the free on the other stream has completed, so its writes
         // are certain to reach freed memory.
         EXPECT_EQ(simdev_hold_stream(stream_), 0);
         EXPECT_EQ(launch_fill(p, 1024), CUDA_SUCCESS);
         EXPECT_EQ(cuMemFreeAsync(p, other), CUDA_SUCCESS);
         EXPECT_EQ(cuStreamSynchronize(other), CUDA_SUCCESS);
         EXPECT_EQ(simdev_release_stream(stream_), 0);
         (void)cuStreamSynchronize(stream_);
         // The memory has already been freed, so there is no address for the loop to try
         // afterwards.
         return CUdeviceptr{0};
       },
       SIMDEV_VIOLATION_USE_AFTER_FREE, "kernel fill_index: write of"},
      {"writes a 4-byte value at an address 2 bytes off",
       [&](CUstream) {
         CUdeviceptr p = alloc(64);
         // Four elements from offset 2 cover bytes 2 to 17, well inside the 64, so alignment is
         // the only thing wrong.
         EXPECT_EQ(launch_fill(p + 2, 4), CUDA_SUCCESS);
         (void)cuStreamSynchronize(stream_);
         return p;
       },
       SIMDEV_VIOLATION_MISALIGNED, "kernel fill_index: write of", CUDA_ERROR_MISALIGNED_ADDRESS},
      {"writes only past the end of its buffer, not at it",
       [&](CUstream) {
         // The limit has to be the 64 bytes asked for; a check against the rounded size would let
         // this store through.
         CUdeviceptr p = alloc(64);
         unsigned index = 32;  // byte 128: inside the 256 the allocation is rounded to
         void* params[] = {&p, &index};
         EXPECT_EQ(cuLaunchKernel(function(module_, "store_at"), 1, 1, 1, 1, 1, 1, 0, stream_,
                                  params, nullptr),
                   CUDA_SUCCESS);
         (void)cuStreamSynchronize(stream_);
         return p;
       },
       SIMDEV_VIOLATION_OVERRUN, "kernel store_at: write of"},
      // What load and store tracing alone lets through.
      {"adds atomically one element past the end",
       [&](CUstream) {
         CUdeviceptr p = alloc(64);
         // Element 16 starts at byte 64, the first byte past the end; element 15 is the last valid
         // one.
         unsigned index = 16;
         (void)launch_one("atomic_add_at", {&p, &index});
         return p;
       },
       SIMDEV_VIOLATION_OVERRUN, "kernel atomic_add_at: write of"},
      {"adds atomically at an address 2 bytes off",
       [&](CUstream) {
         CUdeviceptr p = alloc(64), q = p + 2;
         unsigned index = 0;
         (void)launch_one("atomic_add_at", {&q, &index});
         return p;
       },
       SIMDEV_VIOLATION_MISALIGNED, "kernel atomic_add_at: write of",
       CUDA_ERROR_MISALIGNED_ADDRESS},
      {"copies a 256-byte aggregate out of 200 bytes",
       [&](CUstream) {
         // Only the source is too short, so the fault must be reported as a read. The source is
         // not returned; it disappears with the context.
         CUdeviceptr out = alloc(256), in = alloc(200);
         (void)launch_one("copy_256", {&out, &in});
         return out;
       },
       SIMDEV_VIOLATION_OVERRUN, "kernel copy_256: read of"},
      {"copies a 64-byte aggregate into 60 bytes",
       [&](CUstream) {
         // Here the destination is short by four bytes and the source is whole, so the fault is a
         // write.
         CUdeviceptr out = alloc(60), in = alloc(64);
         (void)launch_one("copy_64", {&out, &in});
         return out;
       },
       SIMDEV_VIOLATION_OVERRUN, "kernel copy_64: write of"},
      {"copies with memcpy one byte more than its buffer holds",
       [&](CUstream) {
         CUdeviceptr out = alloc(100), in = alloc(101);
         unsigned n = 101;
         (void)launch_one("copy_bytes", {&out, &in, &n});
         return out;
       },
       SIMDEV_VIOLATION_OVERRUN, "kernel copy_bytes: write of"},
      {"fills with memset one byte more than its buffer holds",
       [&](CUstream) {
         CUdeviceptr out = alloc(100);
         unsigned n = 101;
         (void)launch_one("set_bytes", {&out, &n});
         return out;
       },
       SIMDEV_VIOLATION_OVERRUN, "kernel set_bytes: write of"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CUstream other = nullptr;
    ASSERT_EQ(cuStreamCreate(&other, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
    const CUdeviceptr left = c.run(other);
    const simdev_report r = control::report();
    bool found = false;
    // Looks for a matching entry instead of expecting exactly one, since a faulting kernel may
    // have many threads with a bad access.
    for (std::size_t i = 0; i < r.violations; ++i) {
      found = found || (simdev_violation_kind(i) == c.kind &&
                        std::string(simdev_violation_text(i)).find(c.text) != std::string::npos);
    }
    EXPECT_TRUE(found) << (r.violations ? simdev_violation_text(r.violations - 1) : "none");

    // Sticky: every later call of the context fails with the fault's code; naming devices and
    // switching contexts still work.
    CUdeviceptr q = 0;
    EXPECT_EQ(cuMemAlloc_v2(&q, 64), c.sticky);
    EXPECT_EQ(cuCtxSynchronize(), c.sticky);
    EXPECT_EQ(cuStreamDestroy_v2(other), c.sticky);
    CUcontext current = nullptr;
    EXPECT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
    int count = 0;
    EXPECT_EQ(cuDeviceGetCount(&count), CUDA_SUCCESS);

    // Released by its last retain, the context starts afresh: the release destroyed its
    // streams, allocations and modules, as the driver's reset does.
    ASSERT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&context_, 0), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxSetCurrent(context_), CUDA_SUCCESS);
    EXPECT_EQ(cuMemAlloc_v2(&q, 64), CUDA_SUCCESS);
    EXPECT_EQ(cuMemFree_v2(q), CUDA_SUCCESS);
    EXPECT_EQ(cuStreamDestroy_v2(other), CUDA_ERROR_INVALID_HANDLE);
    // The old address belongs to no allocation of the new context. Zero is left out because
    // freeing null succeeds.
    if (left != 0) EXPECT_EQ(cuMemFree_v2(left), CUDA_ERROR_INVALID_VALUE);
    // Replaced before the launch below, so that the invalid handle reported there can only be the
    // old function and not a dead stream.
    ASSERT_EQ(cuStreamCreate(&stream_, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
    CUfunction stale = nullptr;
    EXPECT_EQ(cuModuleGetFunction(&stale, module_, "fill_index"), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(launch_fill(0, 0), CUDA_ERROR_INVALID_HANDLE) << "its functions went with it";
    EXPECT_EQ(cuModuleUnload(module_), CUDA_ERROR_INVALID_HANDLE);
    module_ = load_module();
    fill_ = function(module_, "fill_index");
    // Clears the log, including the entry made by freeing the old address, so the next case starts
    // from an empty one.
    simdev_reset();
  }
}

}  // namespace
}  // namespace pelmo::simdev::test

namespace pelmo::simdev::test {
namespace {

// With uninitialised-memory checking on, reads of device bytes nothing wrote are reported (a
// device-to-host copy, a checked kernel's load), and programs that write before they read stay
// clean: copies from the host, memsets, kernel stores and device-to-device copies of written
// bytes all count as writes.
// The same kernels inside their buffers: no violation, and the work done. A copy or fill may
// start at any byte; an atomic needs only its own alignment.
TEST_F(MemcheckTest, AtomicsCopiesAndFillsInsideTheirBuffersPass) {
#ifndef PELMO_SIMDEV_TEST_KERNELS_CHECKED
  GTEST_SKIP() << "needs the checking build of the test kernels";
#endif
  CUdeviceptr counts = alloc(64), small_out = alloc(64), small_in = alloc(64), out = alloc(256),
              in = alloc(256);
  std::vector<std::uint8_t> pattern(256);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(cuMemsetD8_v2(counts, 0, 64), CUDA_SUCCESS);
  ASSERT_EQ(cuMemcpyHtoD_v2(in, pattern.data(), 256), CUDA_SUCCESS);
  ASSERT_EQ(cuMemcpyHtoD_v2(small_in, pattern.data(), 64), CUDA_SUCCESS);
  // Element 15 covers bytes 60 to 63, the last that fit. The buffer is zeroed first and one thread
  // adds once, so the value read back must be 1.
  unsigned last = 15;
  EXPECT_EQ(launch_one("atomic_add_at", {&counts, &last}), CUDA_SUCCESS);
  EXPECT_EQ(launch_one("copy_256", {&out, &in}), CUDA_SUCCESS);
  EXPECT_EQ(launch_one("copy_64", {&small_out, &small_in}), CUDA_SUCCESS);
  // Neither address is aligned. The 200 bytes go from offsets 3 to 202 of `in` to offsets 1 to 200
  // of `out`, on top of the earlier full copy, which must therefore run first.
  CUdeviceptr odd_out = out + 1, odd_in = in + 3;
  unsigned n = 200;
  EXPECT_EQ(launch_one("copy_bytes", {&odd_out, &odd_in, &n}), CUDA_SUCCESS);
  // Three bytes from offset 61 end exactly at the end of the 64.
  CUdeviceptr tail = small_out + 61;
  unsigned three = 3;
  EXPECT_EQ(launch_one("set_bytes", {&tail, &three}), CUDA_SUCCESS);
  EXPECT_EQ(control::report().violations, 0u)
      << simdev_violation_text(control::report().violations - 1);

  EXPECT_EQ(read<unsigned>(counts, 16)[15], 1u);
  const std::vector<std::uint8_t> copied = read<std::uint8_t>(out, 256);
  EXPECT_EQ(copied[0], 0);
  // Byte 1 now comes from source byte 3 and byte 200 from source byte 202. Bytes 0 and 201, just
  // outside the shifted copy, keep the values of the full copy, which shows that nothing beyond
  // the range was written.
  EXPECT_EQ(copied[1], 3);
  EXPECT_EQ(copied[200], 202);
  EXPECT_EQ(copied[201], 201);
  const std::vector<std::uint8_t> small = read<std::uint8_t>(small_out, 64);
  EXPECT_EQ(small[60], 60);
  EXPECT_EQ(small[61], 7);
  EXPECT_EQ(small[63], 7);
  for (CUdeviceptr p : {counts, small_out, small_in, out, in}) EXPECT_EQ(cuMemFree_v2(p), CUDA_SUCCESS);
}

TEST_F(MemcheckTest, UninitialisedReadsAreReportedAndWrittenMemoryIsNot) {
#ifndef PELMO_SIMDEV_TEST_KERNELS_CHECKED
  GTEST_SKIP() << "needs the checking build of the test kernels";
#endif
  CUfunction axpy = function(module_, "axpy");
  constexpr unsigned kCount = 300;
  // 300 floats of 4 bytes give the 1200 bytes named in the expected reports.
  constexpr std::size_t kBytes = kCount * sizeof(float);
  const std::vector<float> ones(kCount, 1.0f);
  std::vector<float> back(kCount);
  // The copy must succeed even when it reads unwritten bytes: such a read is recorded but not
  // refused.
  auto to_host = [&](CUdeviceptr p, std::size_t bytes) {
    EXPECT_EQ(cuMemcpyDtoH_v2(back.data(), p, bytes), CUDA_SUCCESS);
  };
  auto run_axpy = [&](CUdeviceptr x, CUdeviceptr y) {
    float a = 2.0f;
    unsigned n = kCount;
    void* params[] = {&a, &x, &y, &n};
    // Two blocks of 256 threads give 512, enough for the 300 elements.
    EXPECT_EQ(cuLaunchKernel(axpy, 2, 1, 1, 256, 1, 1, 0, stream_, params, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(cuStreamSynchronize(stream_), CUDA_SUCCESS);
  };
  struct Case {
    const char* name;
    std::function<void(CUdeviceptr a, CUdeviceptr b)> run;
    const char* report;  // null: none
  };
  const Case kCases[] = {
      {"fresh memory copied to the host", [&](CUdeviceptr a, CUdeviceptr) { to_host(a, kBytes); },
       "cuMemcpyDtoH_v2: Uninitialized __global__ memory read of size 1200 bytes at"},
      {"half written from the host, all of it copied back",
       [&](CUdeviceptr a, CUdeviceptr) {
         ASSERT_EQ(cuMemcpyHtoD_v2(a, ones.data(), kBytes / 2), CUDA_SUCCESS);
         to_host(a, kBytes / 2);  // clean
         // The report gives the size of the whole copy, 1200 bytes, and not the 600 that were
         // never written. The copy of the written half before it must add no entry, as exactly one
         // is expected.
         to_host(a, kBytes);
       },
       "cuMemcpyDtoH_v2: Uninitialized __global__ memory read of size 1200 bytes at"},
      {"a kernel reads fresh memory",
       [&](CUdeviceptr a, CUdeviceptr b) {
         // With b written, x is the only unwritten input. Its 300 elements are all unwritten, yet
         // a single report is expected.
         ASSERT_EQ(cuMemsetD32_v2(b, 0, kCount), CUDA_SUCCESS);
         run_axpy(a, b);
       },
       "kernel axpy: Uninitialized __global__ memory read of size 4 bytes at"},
      {"a device-to-device copy of fresh memory, copied to the host",
       [&](CUdeviceptr a, CUdeviceptr b) {
         // Copying unwritten bytes within the device is not reported. They stay marked as
         // unwritten in b, and the report comes when the host reads them.
         ASSERT_EQ(cuMemcpyDtoD_v2(b, a, kBytes), CUDA_SUCCESS);
         to_host(b, kBytes);
       },
       "cuMemcpyDtoH_v2: Uninitialized __global__ memory read of size 1200 bytes at"},
      {"written by memset, a kernel and copies before every read",
       [&](CUdeviceptr a, CUdeviceptr b) {
         ASSERT_EQ(cuMemsetD32_v2(b, 0, kCount), CUDA_SUCCESS);
         ASSERT_EQ(cuMemcpyHtoD_v2(a, ones.data(), kBytes), CUDA_SUCCESS);
         run_axpy(a, b);
         to_host(b, kBytes);
         // With a = 2, x = 1 and y = 0, the last element is 2 * 1 + 0 = 2.
         EXPECT_EQ(back[kCount - 1], 2.0f);
         CUdeviceptr c = alloc(kBytes);
         ASSERT_EQ(cuMemcpyDtoD_v2(c, b, kBytes), CUDA_SUCCESS);
         to_host(c, kBytes);
         EXPECT_EQ(cuMemFree_v2(c), CUDA_SUCCESS);
         EXPECT_EQ(launch_fill(a, kCount), CUDA_SUCCESS);  // a kernel's stores
         EXPECT_EQ(cuStreamSynchronize(stream_), CUDA_SUCCESS);
         to_host(a, kBytes);
       },
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Turned on before the buffers are allocated, and again for each case, because the end of the
    // loop turns it off.
    simdev_set_initcheck(1);
    CUdeviceptr a = alloc(kBytes);
    CUdeviceptr b = alloc(kBytes);
    c.run(a, b);
    const simdev_report r = control::report();
    std::string texts;
    for (std::size_t i = 0; i < r.violations; ++i) {
      EXPECT_EQ(simdev_violation_kind(i), SIMDEV_VIOLATION_UNINITIALISED);
      texts += std::string(simdev_violation_text(i)) + "\n";
    }
    if (c.report == nullptr) {
      EXPECT_EQ(r.violations, 0u) << texts;
    } else {
      EXPECT_EQ(r.violations, 1u) << texts;
      EXPECT_NE(texts.find(c.report), std::string::npos) << texts;
    }
    EXPECT_EQ(cuCtxSynchronize(), CUDA_SUCCESS) << "not sticky";
    EXPECT_EQ(cuMemFree_v2(a), CUDA_SUCCESS);
    EXPECT_EQ(cuMemFree_v2(b), CUDA_SUCCESS);
    simdev_reset();
    simdev_set_initcheck(0);
  }
}

}  // namespace
}  // namespace pelmo::simdev::test
