// The kernel module's device-side fuel state, as pelmo-run drives it around one call of the
// plug-in: the module globals of finalize_kernel (challenges/vector_search/kernel_contract.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "gpu/driver/safe/core/module.h"

namespace pelmo::host {

// What the module's counters say about a run.
struct DeviceFigures {
  std::uint64_t fuel_used = 0;       // device code's fuel plus the host fuel handed over
  std::uint64_t fuel_budget = 0;     // the budget the run was held to (2^64 - 1: unlimited)
  std::uint64_t runtime_signature = 0;
  std::uint64_t host_fuel = 0;       // the GPU access layer's fuel handed to finalize_kernel

  bool exhausted() const { return fuel_used > fuel_budget; }
};

class DeviceCounters {
 public:
  // Takes the module's starting signature; call before anything runs on the module. A module
  // without the counters gives an error naming the missing global.
  static std::expected<DeviceCounters, std::string> open(const gpu::driver::safe::CudaModule& module);

  // The counters as a fresh module has them, with `budget` (none: unlimited): what the plug-in's
  // run then adds is its own, whatever ran on the module before.
  std::expected<void, std::string> start(std::optional<std::uint64_t> budget) const;

  // The counters now, with `pending` added to the fuel: the GPU access layer's fuel charged since
  // the last finalize_kernel, which the next one would have counted.
  std::expected<DeviceFigures, std::string> read(std::uint64_t pending) const;

 private:
  explicit DeviceCounters(const gpu::driver::safe::CudaModule& module, std::uint64_t signature)
      : module_(&module), initial_signature_(signature) {}

  const gpu::driver::safe::CudaModule* module_;
  std::uint64_t initial_signature_;
};

}  // namespace pelmo::host
