// A program built with NVIDIA's installed headers links against the simulated libraries and runs
// on them. The headers map many names onto versioned symbols (cuEventElapsedTime to
// cuEventElapsedTime_v2 in the CUDA 13 generation, cublasCreate to cublasCreate_v2, ...): every
// entry point of our lists is called here under the name the headers give it, so a symbol the
// simulated libraries lack under that name fails the link of this test. The calls sit behind a
// condition that never holds; the calls that do run go through the same names.

// Our declarations come first (the lists name our types); NVIDIA's runtime header defines some
// flag names as macros.
#include "gpu/cublas/sys/types.h"
#include "gpu/cublaslt/sys/types.h"
#include "gpu/curand/sys/types.h"
#include "gpu/driver/sys/types.h"
#include "gpu/nvrtc/sys/types.h"
#include "gpu/runtime/sys/types.h"

// The C interface only (see prototypes_test.cc).
#define __dv(v)
#define __CUDA_RUNTIME_H__
#include <cublasLt.h>
#include <cublas_v2.h>
#include <cuda.h>
#include <cudaProfiler.h>
#include <cuda_profiler_api.h>
#include <cuda_runtime_api.h>
#include <curand.h>
#include <gtest/gtest.h>
#include <nvrtc.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Converts to any argument type; only ever evaluated in calls that do not run.
struct AnyArg {
  template <class T>
  operator T() const {
    return T{};
  }
};
template <std::size_t>
using Any = AnyArg;

// Never true, but the compiler cannot know it: the guarded calls stay in the program.
volatile bool g_never = false;

template <class Entry, std::size_t... I>
bool reference(std::index_sequence<I...>) {
  if constexpr (Entry::template callable<Any<I>...>) {
    if (g_never) Entry::call(Any<I>{}...);
    return true;
  } else {
    return false;
  }
}

template <class Entry, class R, class... P>
bool reference(std::type_identity<R(P...)>) {
  return reference<Entry>(std::index_sequence_for<P...>{});
}

struct Reference {
  const char* name;
  bool declared;  // false: the installed headers do not declare it with our arity
};

}  // namespace

#define PELMO_STRINGIZE(x) #x
#define PELMO_EXPANDED_NAME(x) PELMO_STRINGIZE(x)

// The call goes through the header's name (a macro for versioned entry points).
#define PELMO_ENTRY(ret, name, params, args)                 \
  struct nvidia_##name {                                     \
    template <class... A>                                    \
    static constexpr bool callable = requires(A... a) {      \
      name(a...);                                            \
    };                                                       \
    template <class... A>                                    \
    static void call(A... a) {                               \
      (void)name(a...);                                      \
    }                                                        \
  };
#include "gpu/cublas/sys/entry_points.inc"
#include "gpu/cublaslt/sys/entry_points.inc"
#include "gpu/curand/sys/entry_points.inc"
#include "gpu/driver/sys/entry_points.inc"
#include "gpu/nvrtc/sys/entry_points.inc"
#include "gpu/runtime/sys/entry_points.inc"
#undef PELMO_ENTRY

#define PELMO_ENTRY(ret, name, params, args) \
  Reference{PELMO_EXPANDED_NAME(name), reference<nvidia_##name>(std::type_identity<ret params>{})},
namespace pelmo::gpu::driver::sys::link {
const std::vector<Reference> kReferences = {
#include "gpu/driver/sys/entry_points.inc"
};
}  // namespace pelmo::gpu::driver::sys::link
namespace pelmo::gpu::runtime::sys::link {
const std::vector<Reference> kReferences = {
#include "gpu/runtime/sys/entry_points.inc"
};
}  // namespace pelmo::gpu::runtime::sys::link
namespace pelmo::gpu::cublas::sys::link {
const std::vector<Reference> kReferences = {
#include "gpu/cublas/sys/entry_points.inc"
};
}  // namespace pelmo::gpu::cublas::sys::link
namespace pelmo::gpu::cublaslt::sys::link {
const std::vector<Reference> kReferences = {
#include "gpu/cublaslt/sys/entry_points.inc"
};
}  // namespace pelmo::gpu::cublaslt::sys::link
namespace pelmo::gpu::curand::sys::link {
const std::vector<Reference> kReferences = {
#include "gpu/curand/sys/entry_points.inc"
};
}  // namespace pelmo::gpu::curand::sys::link
namespace pelmo::gpu::nvrtc::sys::link {
const std::vector<Reference> kReferences = {
#include "gpu/nvrtc/sys/entry_points.inc"
};
}  // namespace pelmo::gpu::nvrtc::sys::link
#undef PELMO_ENTRY

namespace {

TEST(HeaderLinkTest, EveryListedEntryPointLinksUnderTheHeadersName) {
  // Linking this program is the check; what the headers no longer declare is listed only.
  const std::vector<Reference>* lists[] = {
      &pelmo::gpu::driver::sys::link::kReferences,   &pelmo::gpu::runtime::sys::link::kReferences,
      &pelmo::gpu::cublas::sys::link::kReferences,   &pelmo::gpu::cublaslt::sys::link::kReferences,
      &pelmo::gpu::curand::sys::link::kReferences,   &pelmo::gpu::nvrtc::sys::link::kReferences,
  };
  std::size_t declared = 0;
  std::string undeclared;
  for (const auto* list : lists) {
    for (const Reference& r : *list) {
      if (r.declared) {
        ++declared;
      } else {
        undeclared += std::string(" ") + r.name;
      }
    }
  }
  if (!undeclared.empty()) std::cout << "not declared by the installed headers:" << undeclared << "\n";
  EXPECT_GT(declared, 1000u);
}

TEST(HeaderLinkTest, CallsThroughTheHeadersNamesRunOnTheSimulatedLibraries) {
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
  CUdevice device = -1;
  ASSERT_EQ(cuDeviceGet(&device, 0), CUDA_SUCCESS);
  CUcontext context = nullptr;
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&context, device), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSetCurrent(context), CUDA_SUCCESS);

  CUevent start = nullptr, end = nullptr;
  ASSERT_EQ(cuEventCreate(&start, CU_EVENT_DEFAULT), CUDA_SUCCESS);
  ASSERT_EQ(cuEventCreate(&end, CU_EVENT_DEFAULT), CUDA_SUCCESS);
  CUdeviceptr buffer = 0;
  ASSERT_EQ(cuMemAlloc(&buffer, 4096), CUDA_SUCCESS);
  ASSERT_EQ(cuEventRecord(start, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuMemsetD32(buffer, 7u, 1024), CUDA_SUCCESS);
  ASSERT_EQ(cuEventRecord(end, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuEventSynchronize(end), CUDA_SUCCESS);
  float ms = -1.0f;
  EXPECT_EQ(cuEventElapsedTime(&ms, start, end), CUDA_SUCCESS);
  EXPECT_GE(ms, 0.0f);
  unsigned host[4] = {};
  ASSERT_EQ(cuMemcpyDtoH(host, buffer, sizeof host), CUDA_SUCCESS);
  EXPECT_EQ(host[3], 7u);
  EXPECT_EQ(cuMemFree(buffer), CUDA_SUCCESS);
  EXPECT_EQ(cuEventDestroy(start), CUDA_SUCCESS);
  EXPECT_EQ(cuEventDestroy(end), CUDA_SUCCESS);

  cublasHandle_t handle = nullptr;
  ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasDestroy(handle), CUBLAS_STATUS_SUCCESS);
  int version = 0;
  EXPECT_EQ(cudaRuntimeGetVersion(&version), cudaSuccess);
  EXPECT_GT(version, 0);
  EXPECT_EQ(cuDevicePrimaryCtxRelease(device), CUDA_SUCCESS);
}

}  // namespace
