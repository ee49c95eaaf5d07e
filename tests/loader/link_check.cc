// Calls a wrapper of every library, so that the library's tables, wrappers and loader are linked
// into this shared object.
#include "gpu/cublas/sys/sys.h"
#include "gpu/cublaslt/sys/sys.h"
#include "gpu/curand/sys/sys.h"
#include "gpu/driver/sys/sys.h"
#include "gpu/nvrtc/sys/sys.h"
#include "gpu/runtime/sys/sys.h"

extern "C" int pelmo_link_check_calls() {
  namespace gpu = pelmo::gpu;
  int version = 0;
  gpu::cublas::sys::cublasHandle_t handle = nullptr;
  int major = 0;
  const int results[] = {
      gpu::driver::sys::cuDriverGetVersion(&version),
      gpu::runtime::sys::cudaRuntimeGetVersion(&version),
      gpu::cublas::sys::cublasCreate_v2(&handle),
      static_cast<int>(gpu::cublaslt::sys::cublasLtGetVersion()),
      gpu::curand::sys::curandGetVersion(&version),
      gpu::nvrtc::sys::nvrtcVersion(&major, &version),
  };
  int sum = 0;
  for (int result : results) sum += result;
  return sum;
}
