// The launch shape of a kernel: grid and block extents and the dynamic shared-memory size.
#pragma once

#include <cstdint>

namespace pelmo::gpu::driver::safe {

/// Extents in three dimensions; an omitted one is 1.
struct Dim3 {
  std::uint32_t x = 1;  ///< first dimension
  std::uint32_t y = 1;  ///< second dimension
  std::uint32_t z = 1;  ///< third dimension
};

/// How a kernel is launched: blocks per grid, threads per block, dynamic shared memory.
struct LaunchConfig {
  Dim3 grid;                               ///< blocks in the grid
  Dim3 block;                              ///< threads in a block
  std::uint32_t dynamic_shared_bytes = 0;  ///< dynamic shared memory per block, in bytes
};

}  // namespace pelmo::gpu::driver::safe
