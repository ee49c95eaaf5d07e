// No C++ exception crosses the C interface of a library made by pelmo_add_cuda_library: an entry
// point whose definition throws answers the library's out-of-memory or internal-error status (or
// zero / "" when it returns a value), and one without a definition its "not supported" status.
// Each entry point is called through a pointer of its own declared type.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string_view>

#include "gpu/driver/sys/status.h"
#include "gpu/driver/sys/types.h"
#include "gpu/runtime/sys/status.h"
#include "gpu/runtime/sys/types.h"

namespace {

namespace driver_sys = pelmo::gpu::driver::sys;
namespace runtime_sys = pelmo::gpu::runtime::sys;

void* open_library(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(library, nullptr) << dlerror();
  return library;
}

template <class Fn>
Fn entry(void* library, const char* name) {
  auto* address = reinterpret_cast<Fn>(dlsym(library, name));
  EXPECT_NE(address, nullptr) << name;
  return address;
}

TEST(StubLibraryBoundary, ThrowingEntryPointsAnswerAStatus) {
  void* driver = open_library(PELMO_TEST_THROWING_DRIVER);
  ASSERT_NE(driver, nullptr);
  auto cu_init = entry<driver_sys::CUresult (*)(unsigned int)>(driver, "cuInit");
  auto cu_driver_get_version = entry<driver_sys::CUresult (*)(int*)>(driver, "cuDriverGetVersion");
  auto cu_device_get_count = entry<driver_sys::CUresult (*)(int*)>(driver, "cuDeviceGetCount");
  int out = 0;
  const struct {
    const char* what;
    int status;
    int expected;
  } kCases[] = {
      {"std::runtime_error", cu_init(0), driver_sys::CUDA_ERROR_UNKNOWN},
      {"not a std::exception", cu_init(1), driver_sys::CUDA_ERROR_UNKNOWN},
      {"no exception", cu_init(2), driver_sys::CUDA_SUCCESS},
      {"std::bad_alloc", cu_driver_get_version(&out), driver_sys::CUDA_ERROR_OUT_OF_MEMORY},
      {"no definition", cu_device_get_count(&out), driver_sys::CUDA_ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.status, c.expected) << c.what;
  // The definitions are not exported under their own link names.
  EXPECT_EQ(dlsym(driver, "pelmo_impl_cuInit"), nullptr);

  void* runtime = open_library(PELMO_TEST_THROWING_RUNTIME);
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(entry<runtime_sys::cudaError_t (*)(int)>(runtime, "cudaSetDevice")(0),
            runtime_sys::cudaErrorUnknown);
  EXPECT_EQ(std::string_view(entry<const char* (*)(runtime_sys::cudaError_t)>(runtime,
                                                                         "cudaGetErrorName")(
                static_cast<runtime_sys::cudaError_t>(1))),
            "");
}

}  // namespace
