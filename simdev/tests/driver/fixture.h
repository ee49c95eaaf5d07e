// What the simulated driver's tests share: the driver's entry points (linked directly), a fixture
// with a current context, and helpers around the test module (test_kernels.cu).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gpu/driver/sys/status.h"
#include "gpu/driver/sys/types.h"
#include "simdev/control.h"

namespace pelmo::simdev::test {

using namespace pelmo::gpu::driver::sys;

extern "C" {
#define PELMO_ENTRY(ret, name, params, args) ret name params;
#include "gpu/driver/sys/entry_points.inc"
#undef PELMO_ENTRY
}

// A test with the primary context of device 0 current, on a freshly reset platform; at the end
// every object the test made must be gone.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simdev_reset();
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&context_, 0), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxSetCurrent(context_), CUDA_SUCCESS);
    simdev_log_clear();
  }

  void TearDown() override {
    // Releases whatever a failed test left held, so that the checks below cannot hang.
    simdev_reset();
    EXPECT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
    simdev_report r = control::report();
    EXPECT_EQ(r.live_allocations, 0u) << "allocations leaked";
    EXPECT_EQ(r.live_streams, 0u) << "streams leaked";
    EXPECT_EQ(r.live_events, 0u) << "events leaked";
    EXPECT_EQ(r.live_modules, 0u) << "modules leaked";
    EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  }

  CUmodule load_module() {
    CUmodule module = nullptr;
    EXPECT_EQ(cuModuleLoad(&module, PELMO_SIMDEV_TEST_KERNELS), CUDA_SUCCESS);
    return module;
  }

  CUfunction function(CUmodule module, const char* name) {
    CUfunction f = nullptr;
    EXPECT_EQ(cuModuleGetFunction(&f, module, name), CUDA_SUCCESS) << name;
    return f;
  }

  CUdeviceptr alloc(std::size_t bytes) {
    CUdeviceptr p = 0;
    EXPECT_EQ(cuMemAlloc_v2(&p, bytes), CUDA_SUCCESS);
    return p;
  }

  template <class T>
  std::vector<T> read(CUdeviceptr p, std::size_t count) {
    std::vector<T> out(count);
    EXPECT_EQ(cuMemcpyDtoH_v2(out.data(), p, count * sizeof(T)), CUDA_SUCCESS);
    return out;
  }

  template <class T>
  CUdeviceptr upload(const std::vector<T>& values) {
    CUdeviceptr p = alloc(values.size() * sizeof(T));
    EXPECT_EQ(cuMemcpyHtoD_v2(p, values.data(), values.size() * sizeof(T)), CUDA_SUCCESS);
    return p;
  }

  static std::vector<char> file_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  CUcontext context_ = nullptr;
};

}  // namespace pelmo::simdev::test
