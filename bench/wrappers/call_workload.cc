// The workload measured by call_cost.py under callgrind: N calls of one entry point through its
// wrapper and N calls through a plain function pointer, each run between a zeroing and a dump of
// callgrind's counters. The callee is the same stub in both runs, so the difference per call is
// what the wrapper adds.
//
//   wrappers_call_workload N     (with the stub libraries on LD_LIBRARY_PATH)
#include <dlfcn.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>

#include "gpu/cublas/sys/sys.h"
#include "gpu/driver/sys/sys.h"

namespace driver = pelmo::gpu::driver::sys;
namespace cublas = pelmo::gpu::cublas::sys;

// Globals with external linkage, so that the compiler reloads the pointers on every iteration
// as it must reload the wrapper's table slot.
extern "C" {
driver::CUresult (*direct_memcpy)(driver::CUdeviceptr, const void*, std::size_t) = nullptr;
cublas::cublasStatus_t (*direct_create)(cublas::cublasHandle_t*) = nullptr;
volatile long long sink = 0;
}

[[gnu::noinline]] void run_direct_driver(long n, const char* source) {
  for (long i = 0; i < n; ++i) sink = sink + direct_memcpy(0x1000, source, 64);
}
[[gnu::noinline]] void run_wrapper_driver(long n, const char* source) {
  for (long i = 0; i < n; ++i) sink = sink + driver::cuMemcpyHtoD_v2(0x1000, source, 64);
}
[[gnu::noinline]] void run_direct_cublas(long n) {
  cublas::cublasHandle_t handle = nullptr;
  for (long i = 0; i < n; ++i) sink = sink + direct_create(&handle);
}
[[gnu::noinline]] void run_wrapper_cublas(long n) {
  cublas::cublasHandle_t handle = nullptr;
  for (long i = 0; i < n; ++i) sink = sink + cublas::cublasCreate_v2(&handle);
}

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 100000;
  static const char source[64] = {};
  // The first wrapper calls load the tables; the direct pointers come from the same libraries.
  (void)driver::cuMemcpyHtoD_v2(0, source, 0);
  cublas::cublasHandle_t handle = nullptr;
  (void)cublas::cublasCreate_v2(&handle);
  direct_memcpy = driver::culib().cuMemcpyHtoD_v2;
  direct_create =
      reinterpret_cast<decltype(direct_create)>(dlsym(cublas::culib().library, "cublasCreate_v2"));
  if (direct_memcpy == nullptr || direct_create == nullptr) {
    std::fprintf(stderr, "stub libraries not found\n");
    return 1;
  }

  CALLGRIND_ZERO_STATS;
  run_direct_driver(n, source);
  CALLGRIND_DUMP_STATS_AT("direct driver");
  run_wrapper_driver(n, source);
  CALLGRIND_DUMP_STATS_AT("wrapper driver");
  run_direct_cublas(n);
  CALLGRIND_DUMP_STATS_AT("direct cublas");
  run_wrapper_cublas(n);
  CALLGRIND_DUMP_STATS_AT("wrapper cublas");
  return 0;
}
