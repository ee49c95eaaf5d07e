// Test helper: reads and writes the 64-bit globals of a loaded kernel module (the device-side fuel
// state of finalize_kernel), with synchronous driver copies.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/sys/sys.h"

namespace pelmo::challenges::vector_search::test_support {

inline gpu::driver::sys::CUdeviceptr global_address(const gpu::driver::safe::CudaModule& module,
                                                    const char* name) {
  EXPECT_TRUE(module.context()->bind_to_thread());
  gpu::driver::sys::CUdeviceptr address = 0;
  std::size_t bytes = 0;
  EXPECT_EQ(gpu::driver::sys::cuModuleGetGlobal_v2(&address, &bytes, module.module_handle(), name),
            0)
      << name;
  EXPECT_EQ(bytes, sizeof(std::uint64_t)) << name;
  return address;
}

inline void write_global(const gpu::driver::safe::CudaModule& module, const char* name,
                         std::uint64_t value) {
  gpu::driver::sys::CUdeviceptr address = global_address(module, name);
  EXPECT_EQ(gpu::driver::sys::cuMemcpyHtoD_v2(address, &value, sizeof(value)), 0) << name;
}

inline std::uint64_t read_global(const gpu::driver::safe::CudaModule& module, const char* name) {
  gpu::driver::sys::CUdeviceptr address = global_address(module, name);
  std::uint64_t value = 0;
  EXPECT_EQ(gpu::driver::sys::cuMemcpyDtoH_v2(&value, address, sizeof(value)), 0) << name;
  return value;
}

}  // namespace pelmo::challenges::vector_search::test_support
