// Test helper: reads and writes the 64-bit globals of a loaded kernel module (the device-side fuel
// state of finalize_kernel) through CudaModule::global.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "gpu/driver/safe/core/module.h"

namespace pelmo::challenges::vector_search::test_support {

// Looks up a 64-bit global by name. A failed lookup is a test failure and gives nullopt; a wrong
// size is reported too, but the global is still returned.
inline std::optional<gpu::driver::safe::ModuleGlobal> global_of(
    const gpu::driver::safe::CudaModule& module, const char* name) {
  // Driver calls act on the context current on the calling thread, so the module's context is
  // bound before the lookup.
  EXPECT_TRUE(module.context()->bind_to_thread());
  auto global = module.global(name);
  EXPECT_TRUE(global) << name << ": " << global.error();
  if (!global) return std::nullopt;
  EXPECT_EQ(global->num_bytes(), sizeof(std::uint64_t)) << name;
  return *global;
}

inline void write_global(const gpu::driver::safe::CudaModule& module, const char* name,
                         std::uint64_t value) {
  auto global = global_of(module, name);
  // global_of() has already reported the failure.
  if (!global) return;
  auto written = global->write(value);
  EXPECT_TRUE(written) << name << ": " << written.error();
}

// Returns 0 if the lookup or the read fails; the recorded test failure tells that apart from a
// stored 0.
inline std::uint64_t read_global(const gpu::driver::safe::CudaModule& module, const char* name) {
  auto global = global_of(module, name);
  if (!global) return 0;
  auto value = global->read<std::uint64_t>();
  EXPECT_TRUE(value) << name << ": " << value.error();
  return value.value_or(0);
}

}  // namespace pelmo::challenges::vector_search::test_support
