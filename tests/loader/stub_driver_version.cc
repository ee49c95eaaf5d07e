// A strong definition linked into the driver stub: it must replace the generated weak one.
#include "gpu/driver/sys/types.h"

using pelmo::gpu::driver::sys::CUresult;

extern "C" [[gnu::visibility("default")]] CUresult cuDriverGetVersion(int* driverVersion) {
  if (driverVersion == nullptr) return static_cast<CUresult>(1);  // CUDA_ERROR_INVALID_VALUE
  *driverVersion = 12060;
  return static_cast<CUresult>(0);
}
