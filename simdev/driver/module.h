// Loaded kernel modules and their functions, shared by the module and launch entry points.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/driver/sys/types.h"
#include "simdev/module_abi.h"

namespace pelmo::simdev::driver {

// One loaded instance of a module's shared object; closed when the last user lets it go, so a
// kernel still queued on a stream keeps its code loaded past cuModuleUnload.
struct Image {
  void* library = nullptr;
  const pelmo_simdev_module* manifest = nullptr;
  // The anonymous file the library was opened from. It stays open while the library is loaded:
  // the loader knows the library by the path /proc/self/fd/N, and a reused N would make a later
  // load find this library instead of opening its own copy.
  int file = -1;

  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image();
};

struct Function {
  std::shared_ptr<Image> image;
  const pelmo_simdev_kernel* kernel = nullptr;
  void* module = nullptr;
  mutable std::mutex mutex;  // guards the settable attributes below
  int max_dynamic_shared = 48 * 1024;
  int carveout = ::pelmo::gpu::driver::sys::CU_SHAREDMEM_CARVEOUT_DEFAULT;
  int cache_config = ::pelmo::gpu::driver::sys::CU_FUNC_CACHE_PREFER_NONE;
  std::map<int, int> other_attributes;
};

// The live function for a handle, or null.
std::shared_ptr<Function> find_function(const void* handle);

// Byte offsets of a kernel's parameters in a packed parameter buffer (each aligned to its own
// size, at most 8), and the buffer's total size as the last element.
std::vector<std::size_t> parameter_offsets(const pelmo_simdev_kernel& kernel);

}  // namespace pelmo::simdev::driver
