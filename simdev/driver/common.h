// Helpers shared by the simulated driver's entry points.
#pragma once

#include "core/core.h"
#include "gpu/driver/sys/status.h"
#include "gpu/driver/sys/types.h"

namespace pelmo::simdev::driver {

using namespace pelmo::gpu::driver::sys;

inline CUresult result(int status) { return static_cast<CUresult>(status); }

// The device of the calling thread's current context, or the status saying why there is none.
inline int current_device(int* ordinal) { return context_device(nullptr, ordinal); }

}  // namespace pelmo::simdev::driver

// Starts an entry point: logs the call with its key arguments and returns an injected status.
// Every entry point but cuInit and cuDriverGetVersion then requires cuInit.
#define SIMDEV_ENTER(...)                                                                 \
  do {                                                                                    \
    if (int injected = ::pelmo::simdev::enter(__func__, ::pelmo::simdev::args({__VA_ARGS__}))) \
      return ::pelmo::simdev::driver::result(injected);                                   \
  } while (0)
#define SIMDEV_REQUIRE_INIT()                                             \
  do {                                                                    \
    if (!::pelmo::simdev::is_initialised()) return CUDA_ERROR_NOT_INITIALIZED; \
  } while (0)
#define SIMDEV_RETURN_IF_ERROR(expr)                                \
  do {                                                              \
    if (int simdev_status = (expr)) return ::pelmo::simdev::driver::result(simdev_status); \
  } while (0)

// Opens / closes a block of exported entry points (the rest of the library is hidden).
#define SIMDEV_EXPORTS_BEGIN _Pragma("GCC visibility push(default)") extern "C" {
#define SIMDEV_EXPORTS_END } _Pragma("GCC visibility pop")
