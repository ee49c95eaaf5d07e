// The six simulated libraries load through the GPU layer's loader, from the simulated platform's
// folder, with every entry point of every table resolved.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "gpu/cublas/sys/sys.h"
#include "gpu/cublaslt/sys/sys.h"
#include "gpu/curand/sys/sys.h"
#include "gpu/driver/sys/sys.h"
#include "gpu/nvrtc/sys/sys.h"
#include "gpu/runtime/sys/sys.h"

namespace pelmo::gpu {
namespace {

struct Slots {
  std::vector<const void*> addresses;
  std::vector<const char*> names;
};

// Every slot of a library's filled table, in list order (filling it first).
#define PELMO_ENTRY(ret, name, params, args)                  \
  s.addresses.push_back(reinterpret_cast<const void*>(lib.name)); \
  s.names.push_back(#name);

Slots slots_of_driver() {
  const auto& lib = driver::sys::culib();
  Slots s;
#include "gpu/driver/sys/entry_points.inc"
  return s;
}
Slots slots_of_runtime() {
  const auto& lib = runtime::sys::culib();
  Slots s;
#include "gpu/runtime/sys/entry_points.inc"
  return s;
}
Slots slots_of_cublas() {
  const auto& lib = cublas::sys::culib();
  Slots s;
#include "gpu/cublas/sys/entry_points.inc"
  return s;
}
Slots slots_of_cublaslt() {
  const auto& lib = cublaslt::sys::culib();
  Slots s;
#include "gpu/cublaslt/sys/entry_points.inc"
  return s;
}
Slots slots_of_curand() {
  const auto& lib = curand::sys::culib();
  Slots s;
#include "gpu/curand/sys/entry_points.inc"
  return s;
}
Slots slots_of_nvrtc() {
  const auto& lib = nvrtc::sys::culib();
  Slots s;
#include "gpu/nvrtc/sys/entry_points.inc"
  return s;
}
#undef PELMO_ENTRY

TEST(SimulatedLibraries, LoadThroughTheLoaderWithEveryEntryPointResolved) {
  const struct {
    const char* file_name;
    Slots (*slots)();
    std::size_t entries;
  } kLibraries[] = {
      {"libcuda.so", slots_of_driver, 437},     {"libcudart.so", slots_of_runtime, 303},
      {"libcublas.so", slots_of_cublas, 505},   {"libcublasLt.so", slots_of_cublaslt, 44},
      {"libcurand.so", slots_of_curand, 27},    {"libnvrtc.so", slots_of_nvrtc, 21},
  };
  for (const auto& l : kLibraries) {
    SCOPED_TRACE(l.file_name);
    Slots s = l.slots();
    ASSERT_EQ(s.addresses.size(), l.entries);
    for (std::size_t i = 0; i < s.addresses.size(); ++i) {
      ASSERT_NE(s.addresses[i], nullptr) << s.names[i];
      Dl_info info{};
      ASSERT_NE(dladdr(s.addresses[i], &info), 0) << s.names[i];
      // Resolved in the simulated library itself (opened under its versioned name, a link to
      // it), not in another library of the process.
      ASSERT_EQ(std::filesystem::canonical(info.dli_fname),
                std::filesystem::canonical(std::string(PELMO_SIMDEV_LIB_DIR) + "/" + l.file_name))
          << s.names[i] << " in " << info.dli_fname;
    }
  }
}

}  // namespace
}  // namespace pelmo::gpu
