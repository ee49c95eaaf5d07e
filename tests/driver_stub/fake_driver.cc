// A fake driver library: the few entry points the fake-driver tests call, with answers chosen to
// reach the result layer's edge cases. Every other entry point is the generated "not supported"
// stub.
#include <cstring>

#include "gpu/driver/sys/status.h"
#include "gpu/driver/sys/types.h"

using namespace pelmo::gpu::driver::sys;

namespace {

// Devices of the fake, by ordinal.
constexpr CUdevice kNamedDevice = 0;
constexpr CUdevice kUnterminatedNameDevice = 1;
constexpr CUdevice kBadUtf8NameDevice = 2;

}  // namespace

extern "C" CUresult cuGetErrorString(CUresult error, const char** pStr) {
  switch (error) {
    case CUDA_ERROR_OUT_OF_MEMORY:
      *pStr = "out of memory";
      return CUDA_SUCCESS;
    case CUDA_ERROR_INVALID_VALUE:
      *pStr = "bad \"value\"\tat\\\n\x01";
      return CUDA_SUCCESS;
    case CUDA_ERROR_NOT_READY:
      *pStr = nullptr;  // success without a text
      return CUDA_SUCCESS;
    case CUDA_ERROR_FILE_NOT_FOUND:
      *pStr = "";
      return CUDA_SUCCESS;
    default:
      *pStr = nullptr;
      return CUDA_ERROR_INVALID_VALUE;
  }
}

extern "C" CUresult cuGetErrorName(CUresult error, const char** pStr) {
  if (error == CUDA_ERROR_OUT_OF_MEMORY) {
    *pStr = "CUDA_ERROR_OUT_OF_MEMORY";
    return CUDA_SUCCESS;
  }
  *pStr = nullptr;
  return error == CUDA_ERROR_NOT_READY ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

extern "C" CUresult cuDeviceGetName(char* name, int len, CUdevice dev) {
  const auto size = static_cast<std::size_t>(len);
  switch (dev) {
    case kNamedDevice:
      std::memset(name, 'z', size);  // bytes after the terminator must not show
      std::memcpy(name, "Fake GPU", 9);
      return CUDA_SUCCESS;
    case kUnterminatedNameDevice:
      std::memset(name, 'x', size);
      return CUDA_SUCCESS;
    case kBadUtf8NameDevice:
      std::memcpy(name, "GPU \xff\xfe!", 8);
      return CUDA_SUCCESS;
    default:
      std::memset(name, 'x', size);  // written, but the status says the call failed
      return CUDA_ERROR_INVALID_DEVICE;
  }
}

extern "C" CUresult cuCtxGetCurrent(CUcontext* pctx) {
  *pctx = nullptr;
  return CUDA_SUCCESS;
}

extern "C" CUresult cuEventQuery(CUevent) { return CUDA_ERROR_NOT_READY; }

// Records the arguments of the last call, for the argument-order checks.
extern "C" {
[[gnu::visibility("default")]] unsigned long long fake_last_bytes = 0;
[[gnu::visibility("default")]] void* fake_last_stream = nullptr;
[[gnu::visibility("default")]] char fake_last_path[64] = {};
}

extern "C" CUresult cuMemAllocAsync(CUdeviceptr* dptr, size_t bytesize, CUstream hStream) {
  fake_last_bytes = bytesize;
  fake_last_stream = hStream;
  *dptr = 0x1000;
  return CUDA_SUCCESS;
}

extern "C" CUresult cuModuleLoad(CUmodule* module, const char* fname) {
  std::strncpy(fake_last_path, fname, sizeof fake_last_path - 1);
  *module = reinterpret_cast<CUmodule>(0x2000);
  return CUDA_SUCCESS;
}
