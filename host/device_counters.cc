/*
 * Gives the host access to the counters a kernel module keeps in 64-bit globals. open checks that
 * they can be read and remembers the signature, start resets them and sets the budget, and read
 * fetches them after the work. Both start and read go back to the module given to open, so it must
 * still be loaded then.
 */
#include "device_counters.h"

#include <limits>

#include "challenges/vector_search/kernel_contract.h"
#include "gpu/driver/result/error.h"

namespace pelmo::host {
namespace {

namespace kernels = challenges::vector_search::kernels;
using gpu::driver::safe::CudaModule;

std::expected<std::uint64_t, std::string> read_word(const CudaModule& module, const char* name) {
  auto value = module.read_global<std::uint64_t>(name);
  if (!value) {
    return std::unexpected(std::string("cannot read the kernel module's ") + name + ": " +
                           to_string(value.error()));
  }
  return *value;
}

std::expected<void, std::string> write_word(const CudaModule& module, const char* name,
                                            std::uint64_t value) {
  if (auto written = module.write_global(name, value); !written) {
    return std::unexpected(std::string("cannot write the kernel module's ") + name + ": " +
                           to_string(written.error()));
  }
  return {};
}

// An unsigned sum that wraps is smaller than its operands: the maximum plus 1 gives 0, and the
// maximum is returned instead.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

std::expected<DeviceCounters, std::string> DeviceCounters::open(const CudaModule& module) {
  // The values are dropped; the reads make a missing global fail here and not later in start or
  // read.
  for (const char* name : {kernels::kFuelUsedGlobal, kernels::kFuelBudgetGlobal,
                           kernels::kHostFuelGlobal}) {
    if (auto word = read_word(module, name); !word) return std::unexpected(word.error());
  }
  // start writes this value back each time, so open belongs before any kernel has changed it.
  auto signature = read_word(module, kernels::kSignatureGlobal);
  if (!signature) return std::unexpected(signature.error());
  return DeviceCounters(module, *signature);
}

std::expected<void, std::string> DeviceCounters::start(std::optional<std::uint64_t> budget) const {
  for (auto [name, value] :
       {std::pair{kernels::kFuelUsedGlobal, std::uint64_t{0}},
        std::pair{kernels::kHostFuelGlobal, std::uint64_t{0}},
        std::pair{kernels::kSignatureGlobal, initial_signature_},
        std::pair{kernels::kFuelBudgetGlobal, budget.value_or(kernels::kUnlimitedBudget)}}) {
    // Stops at the first failure with the earlier words already written, so the counters are not
    // ready for a run after an error.
    if (auto written = write_word(*module_, name, value); !written) return written;
  }
  return {};
}

std::expected<DeviceFigures, std::string> DeviceCounters::read(std::uint64_t pending) const {
  DeviceFigures figures;
  for (auto [name, word] : {std::pair{kernels::kFuelUsedGlobal, &figures.fuel_used},
                            std::pair{kernels::kFuelBudgetGlobal, &figures.fuel_budget},
                            std::pair{kernels::kSignatureGlobal, &figures.runtime_signature},
                            std::pair{kernels::kHostFuelGlobal, &figures.host_fuel}}) {
    auto value = read_word(*module_, name);
    if (!value) return std::unexpected(value.error());
    *word = *value;
  }
  // The same pending amount goes into both totals; budget and signature are returned as read.
  figures.fuel_used = saturating_add(figures.fuel_used, pending);
  figures.host_fuel = saturating_add(figures.host_fuel, pending);
  return figures;
}

}  // namespace pelmo::host
