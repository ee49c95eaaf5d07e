/*
 * Looks up kernels and globals in a loaded module, answers occupancy queries for a kernel, and
 * unloads the module at the end of its life. The operations forward to the result layer and hand
 * its errors back unchanged; they neither bind the context nor look at its pending error, so the
 * caller must have the right context current. Only the destructor binds, and having no caller to
 * report to, it records its failure in the context.
 */
#include "gpu/driver/safe/core/module.h"

#include "common/panic.h"
#include "gpu/driver/result/result.h"
#include "gpu/driver/safe/core/stream.h"
#include "gpu/driver/sys/status.h"

namespace pelmo::gpu::driver::safe {
namespace {

// Builds the driver's form of a launch for the cluster queries. A grid of {4, 1, 1} with blocks of
// {128, 1, 1} describes 4 blocks of 128 threads. The stream handle is borrowed, so the stream must
// outlive the use of the result.
sys::CUlaunchConfig driver_launch_config(const LaunchConfig& config, const CudaStream& stream) {
  return sys::CUlaunchConfig{
      .gridDimX = config.grid.x,
      .gridDimY = config.grid.y,
      .gridDimZ = config.grid.z,
      .blockDimX = config.block.x,
      .blockDimY = config.block.y,
      .blockDimZ = config.block.z,
      .sharedMemBytes = config.dynamic_shared_bytes,
      .hStream = stream.stream_handle(),
      .attrs = nullptr,
      .numAttrs = 0,
  };
}

}  // namespace

// The context must be current before the unload. The context_ member is destroyed after this body,
// so the module's share keeps the context alive through the unload and the recording.
CudaModule::~CudaModule() {
  context_->bind_for_release();
  if (auto unloaded = result::module::unload(module_handle_); !unloaded) {
    context_->record_error(unloaded.error());
  }
}

std::expected<CudaFunction, DriverError> CudaModule::load_function(std::string_view name) {
  // A C string ends at its first zero byte, so "fill\0u32" would otherwise look up "fill".
  if (name.find('\0') != std::string_view::npos) panic("kernel name contains a zero byte");
  auto function = result::module::get_function(module_handle_, name);
  if (!function) return std::unexpected(function.error());
  // Adds a reference to this object, which must therefore already be held by a Shared. The caller
  // may then drop its own handle and the kernel stays loaded.
  return CudaFunction(abi::Shared<CudaModule>::share(this), *function);
}

// Unlike a function, the result takes no share of the module, so the caller must keep the module
// loaded while using it.
std::expected<ModuleGlobal, DriverError> CudaModule::global(std::string_view name) const {
  auto variable = result::module::get_global(module_handle_, name);
  if (!variable) return std::unexpected(variable.error());
  return ModuleGlobal(variable->first, variable->second);
}

std::expected<std::size_t, DriverError> CudaFunction::occupancy_available_dynamic_smem_per_block(
    std::uint32_t num_blocks, std::uint32_t block_size) const {
  return result::occupancy::available_dynamic_shared_mem_per_block(
      function_handle_, static_cast<int>(num_blocks), static_cast<int>(block_size));
}

std::expected<int, DriverError> CudaFunction::occupancy_max_active_blocks_per_multiprocessor(
    std::uint32_t block_size, std::size_t dynamic_smem_size,
    std::optional<sys::CUoccupancy_flags> flags) const {
  return result::occupancy::max_active_block_per_multiprocessor_with_flags(
      function_handle_, static_cast<int>(block_size), dynamic_smem_size,
      flags.value_or(sys::CU_OCCUPANCY_DEFAULT));
}

std::expected<int, DriverError> CudaFunction::occupancy_max_active_clusters(
    const LaunchConfig& config, const CudaStream& stream) const {
  const sys::CUlaunchConfig driver_config = driver_launch_config(config, stream);
  return result::occupancy::max_active_clusters(function_handle_, driver_config);
}

std::expected<std::pair<int, int>, DriverError> CudaFunction::occupancy_max_potential_block_size(
    sys::CUoccupancyB2DSize block_size_to_dynamic_smem_size, std::size_t dynamic_smem_size,
    std::uint32_t block_size_limit, std::optional<sys::CUoccupancy_flags> flags) const {
  return result::occupancy::max_potential_block_size_with_flags(
      function_handle_, block_size_to_dynamic_smem_size, dynamic_smem_size,
      static_cast<int>(block_size_limit), flags.value_or(sys::CU_OCCUPANCY_DEFAULT));
}

std::expected<int, DriverError> CudaFunction::occupancy_max_potential_cluster_size(
    const LaunchConfig& config, const CudaStream& stream) const {
  const sys::CUlaunchConfig driver_config = driver_launch_config(config, stream);
  return result::occupancy::max_potential_cluster_size(function_handle_, driver_config);
}

// Const because only the driver's state for the kernel changes; copies of this object carry the
// same handle and so see the new setting.
std::expected<void, DriverError> CudaFunction::set_attribute(sys::CUfunction_attribute attribute,
                                                             int value) const {
  return result::function::set_function_attribute(function_handle_, attribute, value);
}

std::expected<void, DriverError> CudaFunction::set_function_cache_config(
    sys::CUfunc_cache config) const {
  return result::function::set_function_cache_config(function_handle_, config);
}

}  // namespace pelmo::gpu::driver::safe
