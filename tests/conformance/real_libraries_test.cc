// Our loader and tables against NVIDIA's real libraries (the CUDA toolkit's folder and its driver
// stub folder are on LD_LIBRARY_PATH). cuBLAS, cuBLASLt, cuRAND and the driver stub resolve every
// entry point; the runtime and NVRTC of a release that dropped entry points resolve every name
// they still export and fail as a whole with "Expected symbol in library" for the first one
// they lack.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/panic.h"
#include "gpu/counters.h"
#include "gpu/cublas/sys/sys.h"
#include "gpu/cublaslt/sys/sys.h"
#include "gpu/curand/sys/sys.h"
#include "gpu/driver/sys/sys.h"
#include "gpu/loader/loader.h"
#include "gpu/nvrtc/sys/sys.h"
#include "gpu/runtime/sys/sys.h"
#include "support/sanitizers.h"

namespace {

namespace gpu = pelmo::gpu;

#define PELMO_ENTRY(ret, name, params, args) #name,
const std::vector<std::string> kRuntimeNames = {
#include "gpu/runtime/sys/entry_points.inc"
};
const std::vector<std::string> kNvrtcNames = {
#include "gpu/nvrtc/sys/entry_points.inc"
};
#undef PELMO_ENTRY

TEST(RealLibrariesTest, CompleteLibrariesResolveEveryEntryPoint) {
  EXPECT_NE(gpu::driver::sys::culib().library, nullptr);
  EXPECT_NE(gpu::cublas::sys::culib().library, nullptr);
  EXPECT_NE(gpu::cublaslt::sys::culib().library, nullptr);
  EXPECT_NE(gpu::curand::sys::culib().library, nullptr);
}

TEST(RealLibrariesTest, CallsReachTheRealLibraries) {
  // Without a GPU the driver stub answers every call with a failure status of its own.
  const int init = gpu::driver::sys::cuInit(0);
  std::cout << "cuInit(0) of the driver stub: " << init << "\n";
  EXPECT_NE(init, 0);

  int cublas_major = -1;
  EXPECT_EQ(gpu::cublas::sys::cublasGetProperty(gpu::runtime::sys::MAJOR_VERSION, &cublas_major),
            0);
  EXPECT_GE(cublas_major, 12);
  EXPECT_GE(gpu::cublaslt::sys::cublasLtGetVersion(), 120000u);
  int curand_version = 0;
  EXPECT_EQ(gpu::curand::sys::curandGetVersion(&curand_version), 0);
  EXPECT_GT(curand_version, 0);
}

// Every name of `names` that the library still exports resolves in it; the table as a whole
// fails, naming the first name it lacks.
void expect_partial_library(std::string_view search_name, const std::vector<std::string>& names,
                            void (*load_table)()) {
  const std::string_view search_names[] = {search_name};
  void* library = gpu::loader::open_library(search_names);
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    if (dlsym(library, name.c_str()) == nullptr) missing.push_back(name);
  }
  // NVIDIA's NVRTC does not free what its initialisers allocate, so unloading it leaves blocks
  // that LeakSanitizer reports. Under AddressSanitizer this reference keeps the library mapped to
  // the end: its blocks stay reachable from its own globals, and every other leak is still found.
  if (!pelmo::tests::kAddressSanitizer) dlclose(library);
  std::cout << search_name << ": " << names.size() - missing.size() << " of " << names.size()
            << " entry points exported; missing:";
  for (const std::string& name : missing) std::cout << " " << name;
  std::cout << "\n";
  if (missing.empty()) {
    load_table();  // a release that still has every entry point loads completely
    return;
  }
  try {
    load_table();
    ADD_FAILURE() << search_name << " loaded although it lacks " << missing.front();
  } catch (const pelmo::Panic& failure) {
    EXPECT_TRUE(failure.message().starts_with("Expected symbol in library: ")) << failure.message();
    EXPECT_NE(failure.message().find(missing.front()), std::string::npos) << failure.message();
  }
}

TEST(RealLibrariesTest, RuntimeResolvesWhatItExports) {
  expect_partial_library("cudart", kRuntimeNames, [] { (void)gpu::runtime::sys::culib(); });
}

TEST(RealLibrariesTest, NvrtcResolvesWhatItExports) {
  expect_partial_library("nvrtc", kNvrtcNames, [] { (void)gpu::nvrtc::sys::culib(); });
}

}  // namespace
