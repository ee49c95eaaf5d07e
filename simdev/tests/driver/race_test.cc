// Races between streams under ThreadSanitizer: two streams whose kernels write one buffer
// without an event between them race on a GPU, and the TSan build (simulator and kernel module
// instrumented) must report it. Ordered by an event, kernels and memsets alike are not
// reported. Each case runs in a child process, which a report ends (halt_on_error). The
// uninstrumented build has nothing to check and skips.
#include <cstdlib>

#include "simdev/tests/driver/fixture.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELMO_TSAN_BUILD 1
#endif
#endif

namespace pelmo::simdev::test {
namespace {

constexpr unsigned kElements = 4096;
constexpr int kTsanExitCode = 66;  // ThreadSanitizer's exit status after a report

class RaceTest : public DriverTest {
 protected:
  // Two writes of one buffer, on two streams held until both are queued so that they run at
  // once; `ordered` puts an event between them. Ends the process with 0 when nothing was
  // reported.
  [[noreturn]] void write_twice(bool kernels, bool ordered) {
    // The kernels' blocks run on the stream threads themselves, not on shared pool threads.
    simdev_set_kernel_threads(1);
    CUmodule module = load_module();
    CUfunction fill = function(module, "fill_index");
    CUstream a = nullptr, b = nullptr;
    CUevent event = nullptr;
    if (cuStreamCreate(&a, CU_STREAM_NON_BLOCKING) != CUDA_SUCCESS ||
        cuStreamCreate(&b, CU_STREAM_NON_BLOCKING) != CUDA_SUCCESS ||
        cuEventCreate(&event, CU_EVENT_DISABLE_TIMING) != CUDA_SUCCESS) {
      std::_Exit(2);
    }
    // A few rounds, each on a fresh buffer: the first report ends the process.
    for (int round = 0; round < 3; ++round) {
      CUdeviceptr p = alloc(kElements * sizeof(unsigned));
      simdev_hold_stream(a);
      simdev_hold_stream(b);
      const auto write = [&](CUstream s, unsigned base) {
        if (!kernels) return cuMemsetD32Async(p, base, kElements, s);
        unsigned n = kElements;
        void* params[] = {&p, &base, &n};
        return cuLaunchKernel(fill, kElements / 256, 1, 1, 256, 1, 1, 0, s, params, nullptr);
      };
      if (write(a, 1) != CUDA_SUCCESS) std::_Exit(3);
      if (ordered) {
        if (cuEventRecord(event, a) != CUDA_SUCCESS ||
            cuStreamWaitEvent(b, event, 0) != CUDA_SUCCESS) {
          std::_Exit(4);
        }
      }
      if (write(b, 2) != CUDA_SUCCESS) std::_Exit(5);
      simdev_release_all_streams();
      if (cuCtxSynchronize() != CUDA_SUCCESS || cuMemFree_v2(p) != CUDA_SUCCESS) std::_Exit(6);
    }
    std::_Exit(0);
  }
};

TEST_F(RaceTest, UnorderedWritesOfTwoStreamsAreReportedOrderedOnesAreNot) {
#ifndef PELMO_TSAN_BUILD
  GTEST_SKIP() << "needs the ThreadSanitizer build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Memsets are checked as ranges by TSan's interceptor, which does not catch every overlap;
  // kernels write element by element, each access instrumented.
  EXPECT_EXIT(write_twice(true, false), ::testing::ExitedWithCode(kTsanExitCode),
              "ThreadSanitizer: data race");
  EXPECT_EXIT(write_twice(true, true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(write_twice(false, true), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace pelmo::simdev::test
