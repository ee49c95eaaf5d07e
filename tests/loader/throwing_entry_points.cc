// Entry points whose definitions throw, for the boundary that the generated stub libraries put
// around every entry point.
#include <new>
#include <stdexcept>

#ifdef PELMO_THROWING_RUNTIME
#include "gpu/runtime/sys/types.h"
using namespace pelmo::gpu::runtime::sys;

extern "C" [[gnu::visibility("default")]] cudaError_t cudaSetDevice(int device) {
  if (device == 0) throw std::runtime_error("cudaSetDevice threw");
  return static_cast<cudaError_t>(0);
}
extern "C" [[gnu::visibility("default")]] const char* cudaGetErrorName(cudaError_t) {
  throw std::runtime_error("cudaGetErrorName threw");
}
#else
#include "gpu/driver/sys/types.h"
using namespace pelmo::gpu::driver::sys;

extern "C" [[gnu::visibility("default")]] CUresult cuInit(unsigned int flags) {
  if (flags == 0) throw std::runtime_error("cuInit threw");
  if (flags == 1) throw 42;
  return static_cast<CUresult>(0);
}
extern "C" [[gnu::visibility("default")]] CUresult cuDriverGetVersion(int*) {
  throw std::bad_alloc();
}
#endif
