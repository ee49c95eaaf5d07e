// CudaModule (a loaded kernel module, shared), ModuleGlobal (a global variable of it) and
// CudaFunction (a kernel of it).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "abi/shared.h"
#include "gpu/driver/result/result.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/safe/core/launch_config.h"
#include "gpu/driver/sys/status.h"
#include "gpu/driver/sys/types.h"

namespace pelmo::gpu::driver::safe {

class CudaFunction;
class CudaStream;

// A global variable of a loaded module: its device address and size. A view, valid while the
// module stays loaded. Its copies are synchronous driver copies of the whole variable; a value
// whose size is not the variable's gives CUDA_ERROR_INVALID_VALUE without a driver call.
class ModuleGlobal {
 public:
  /// A view of `num_bytes` at `address` (CudaModule::global makes these).
  ModuleGlobal(sys::CUdeviceptr address, std::size_t num_bytes) noexcept
      : address_(address), num_bytes_(num_bytes) {}

  /// The variable's device address.
  sys::CUdeviceptr address() const noexcept { return address_; }
  /// The variable's size in bytes.
  std::size_t num_bytes() const noexcept { return num_bytes_; }

  /// Copies `value` into the variable (synchronously).
  template <class T>
    requires std::is_trivially_copyable_v<T>
  [[nodiscard]] std::expected<void, DriverError> write(const T& value) const {
    if (sizeof(T) != num_bytes_) return std::unexpected(DriverError(sys::CUDA_ERROR_INVALID_VALUE));
    return result::memcpy_htod_sync(address_, std::addressof(value), sizeof(T));
  }
  /// Copies the variable's contents out as a `T` (synchronously).
  template <class T>
    requires std::is_trivially_copyable_v<T>
  [[nodiscard]] std::expected<T, DriverError> read() const {
    if (sizeof(T) != num_bytes_) return std::unexpected(DriverError(sys::CUDA_ERROR_INVALID_VALUE));
    T value{};
    if (auto copied = result::memcpy_dtoh_sync(std::addressof(value), address_, sizeof(T));
        !copied) {
      return std::unexpected(copied.error());
    }
    return value;
  }

 private:
  sys::CUdeviceptr address_;
  std::size_t num_bytes_;
};

/// A loaded kernel module, always held through abi::Shared; it holds a share of its context and
/// is unloaded when the last share (its functions' included) goes.
class CudaModule : public abi::RefCounted {
 public:
  // Looks a kernel up by name (a name containing a zero byte is a fatal failure). The function
  // holds a share of this module. No prologue.
  [[nodiscard]] std::expected<CudaFunction, DriverError> load_function(std::string_view name);

  // Looks the global variable `name` up (a name containing a zero byte gives
  // CUDA_ERROR_INVALID_VALUE; a missing one CUDA_ERROR_NOT_FOUND). No prologue: the module's
  // context must be current, as for every copy.
  [[nodiscard]] std::expected<ModuleGlobal, DriverError> global(std::string_view name) const;
  // Looks the global `name` up and copies `value` into it, or its contents out (ModuleGlobal's
  // copies).
  template <class T>
  [[nodiscard]] std::expected<void, DriverError> write_global(std::string_view name,
                                                              const T& value) const {
    auto variable = global(name);
    if (!variable) return std::unexpected(variable.error());
    return variable->write(value);
  }
  /// Looks the global `name` up and copies its contents out as a `T`.
  template <class T>
  [[nodiscard]] std::expected<T, DriverError> read_global(std::string_view name) const {
    auto variable = global(name);
    if (!variable) return std::unexpected(variable.error());
    return variable->template read<T>();
  }

  /// The context the module was loaded in.
  const abi::Shared<CudaContext>& context() const noexcept { return context_; }
  /// The driver's module handle (owned by this object).
  sys::CUmodule module_handle() const noexcept { return module_handle_; }

 private:
  friend class abi::Shared<CudaModule>;
  friend class CudaContext;
  CudaModule(abi::Shared<CudaContext> context, sys::CUmodule module_handle) noexcept
      : context_(std::move(context)), module_handle_(module_handle) {}
  // Binds the context and unloads the module; failures are recorded into the context.
  ~CudaModule();

  abi::Shared<CudaContext> context_;
  sys::CUmodule module_handle_;
};

// A kernel handle. It keeps its module alive; copying it takes another share of the module.
class CudaFunction {
 public:
  CudaFunction() noexcept = default;
  /// The kernel `function_handle` of `module` (CudaModule::load_function makes these).
  CudaFunction(abi::Shared<CudaModule> module, sys::CUfunction function_handle) noexcept
      : module_(std::move(module)), function_handle_(function_handle) {}
  CudaFunction(const CudaFunction&) = default;             ///< Shares the module.
  CudaFunction& operator=(const CudaFunction&) = default;  ///< Shares the module.
  /// Takes over `other`'s module share; `other` is left empty.
  CudaFunction(CudaFunction&& other) noexcept
      : module_(std::move(other.module_)),
        function_handle_(std::exchange(other.function_handle_, nullptr)) {}
  /// Takes over `other`'s module share; `other` is left empty.
  CudaFunction& operator=(CudaFunction&& other) noexcept {
    if (this != &other) {
      module_ = std::move(other.module_);
      function_handle_ = std::exchange(other.function_handle_, nullptr);
    }
    return *this;
  }
  ~CudaFunction() = default;

  // ---- occupancy and attributes (no prologue) ----
  /// Dynamic shared memory per block available with `num_blocks` blocks of `block_size` threads
  /// on one multiprocessor.
  [[nodiscard]] std::expected<std::size_t, DriverError> occupancy_available_dynamic_smem_per_block(
      std::uint32_t num_blocks, std::uint32_t block_size) const;
  /// How many blocks of `block_size` threads using `dynamic_smem_size` bytes can be resident on
  /// one multiprocessor (with `flags`, when given).
  [[nodiscard]] std::expected<int, DriverError> occupancy_max_active_blocks_per_multiprocessor(
      std::uint32_t block_size, std::size_t dynamic_smem_size,
      std::optional<sys::CUoccupancy_flags> flags = std::nullopt) const;
  /// How many clusters of `config`'s shape can be active at once, launched on `stream`.
  [[nodiscard]] std::expected<int, DriverError> occupancy_max_active_clusters(
      const LaunchConfig& config, const CudaStream& stream) const;
  /// The block size reaching the highest occupancy: (minimum grid size, block size).
  [[nodiscard]] std::expected<std::pair<int, int>, DriverError> occupancy_max_potential_block_size(
      sys::CUoccupancyB2DSize block_size_to_dynamic_smem_size, std::size_t dynamic_smem_size,
      std::uint32_t block_size_limit,
      std::optional<sys::CUoccupancy_flags> flags = std::nullopt) const;
  /// The largest cluster size `config`'s grid and block could be launched with on `stream`.
  [[nodiscard]] std::expected<int, DriverError> occupancy_max_potential_cluster_size(
      const LaunchConfig& config, const CudaStream& stream) const;
  /// Sets one attribute of the kernel (cuFuncSetAttribute).
  [[nodiscard]] std::expected<void, DriverError> set_attribute(sys::CUfunction_attribute attribute,
                                                               int value) const;
  /// Sets the kernel's preferred cache configuration (cuFuncSetCacheConfig).
  [[nodiscard]] std::expected<void, DriverError> set_function_cache_config(
      sys::CUfunc_cache config) const;

  /// The module the kernel belongs to (empty for a default-made or moved-from function).
  const abi::Shared<CudaModule>& module() const noexcept { return module_; }
  /// The driver's function handle.
  sys::CUfunction function_handle() const noexcept { return function_handle_; }

 private:
  abi::Shared<CudaModule> module_;
  sys::CUfunction function_handle_ = nullptr;
};

}  // namespace pelmo::gpu::driver::safe
