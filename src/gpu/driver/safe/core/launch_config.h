// The launch shape of a kernel: grid and block extents and the dynamic shared-memory size.
#pragma once

#include <cstdint>

namespace pelmo::gpu::driver::safe {

struct Dim3 {
  std::uint32_t x = 1;
  std::uint32_t y = 1;
  std::uint32_t z = 1;
};

struct LaunchConfig {
  Dim3 grid;
  Dim3 block;
  std::uint32_t dynamic_shared_bytes = 0;
};

}  // namespace pelmo::gpu::driver::safe
