// LaunchArgs: the builder and procedure through which every kernel of the system is started.
//
// The builder collects the kernel's parameters in kernel order and, in multi-stream mode, the
// buffer events that order each buffer parameter against other streams. `launch` binds the
// context, waits, launches, records; on a stream marked for fuel checking it then runs the
// module's `finalize_kernel` in one thread, handing it the fuel the GPU layer charged on the
// host since the previous metered launch, and fails with PELMO_ERROR_OUT_OF_FUEL when the kernel
// reports the device-side fuel spent. A module without `finalize_kernel` runs unmetered.
//
// Header code on purpose: metered code that launches kernels is metered together with this.
//
// Lifetimes: the builder borrows the stream, the function, the buffers' events and the storage
// of every parameter (a buffer's address field, a host value) until `launch` returns. Temporaries
// cannot be added, so a parameter cannot dangle.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "gpu/driver/result/error.h"
#include "gpu/driver/result/result.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/safe/core/event.h"
#include "gpu/driver/safe/core/launch_config.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/slice.h"
#include "gpu/driver/safe/core/stream.h"
#include "gpu/driver/safe/rtsig/rtsig_fuel.h"

namespace pelmo::gpu::driver::safe {

// The name of the kernel that a fuel-checked launch runs after the launched kernel.
inline constexpr char kFinalizeKernelName[] = "finalize_kernel";
// The launch shape of `finalize_kernel`.
inline constexpr LaunchConfig kFinalizeLaunchConfig{{1, 1, 1}, {1, 1, 1}, 0};

/// The events recorded just before and just after a timed kernel, (start, end).
using TimingEvents = std::pair<CudaEvent, CudaEvent>;

/// The builder of one kernel launch (see the file's description): made by
/// CudaStream::begin_launch, given the parameters in kernel order, then launched. It borrows
/// everything it is given until launch returns.
class LaunchArgs {
 public:
  /// A launch of `function` on `stream`, both borrowed.
  LaunchArgs(CudaStream& stream, const CudaFunction& function) noexcept
      : stream_(&stream), function_(&function) {}
  LaunchArgs(const LaunchArgs&) = delete;
  LaunchArgs& operator=(const LaunchArgs&) = delete;
  LaunchArgs(LaunchArgs&&) noexcept = default;             ///< Takes over what was added.
  LaunchArgs& operator=(LaunchArgs&&) noexcept = default;  ///< Takes over what was added.
  ~LaunchArgs() = default;

  // A buffer the kernel reads: waits for its last write, records its read event.
  template <DeviceElement T>
  LaunchArgs& add_read_arg(const CudaSlice<T>& buffer) {
    if (multi_stream()) {
      if (buffer.write_event()) wait_events_.push_back(&*buffer.write_event());
      if (buffer.read_event()) record_events_.push_back(&*buffer.read_event());
    }
    kernel_params_.push_back(const_cast<sys::CUdeviceptr*>(buffer.device_address_location()));
    return *this;
  }
  template <DeviceElement T>
  LaunchArgs& add_read_arg(const CudaSlice<T>&&) = delete;

  // A buffer the kernel writes: waits for its last read and last write, records its write event.
  template <DeviceElement T>
  LaunchArgs& add_write_arg(CudaSlice<T>& buffer) {
    if (multi_stream()) {
      if (buffer.read_event()) wait_events_.push_back(&*buffer.read_event());
      if (buffer.write_event()) {
        wait_events_.push_back(&*buffer.write_event());
        record_events_.push_back(&*buffer.write_event());
      }
    }
    kernel_params_.push_back(const_cast<sys::CUdeviceptr*>(buffer.device_address_location()));
    return *this;
  }

  // A host value passed by value to the kernel; the driver reads it at launch.
  template <class T>
    requires std::is_trivially_copyable_v<T>
  LaunchArgs& add_value_arg(const T& value) {
    kernel_params_.push_back(const_cast<T*>(&value));
    return *this;
  }
  template <class T>
  LaunchArgs& add_value_arg(const T&&) = delete;

  // Records timing events around the kernel; `launch` then returns them.
  LaunchArgs& set_timing_flags(sys::CUevent_flags flags) noexcept {
    timing_flags_ = flags;
    return *this;
  }

  // Launches the kernel with `config`. The pair of timing events is present only when timing
  // flags were set. On a fuel-checked stream the finalisation runs after the kernel.
  [[nodiscard]] std::expected<std::optional<TimingEvents>, DriverError> launch(
      const LaunchConfig& config) {
    auto main = launch_kernel(config);
    if (!main || !stream_->is_fuel_check()) return main;
    if (auto finalized = finalize(); !finalized) return std::unexpected(finalized.error());
    return main;
  }

  /// The events launch makes the stream wait for (multi-stream mode only).
  std::span<const CudaEvent* const> wait_events() const noexcept { return wait_events_; }
  /// The events launch records on the stream after the kernel (multi-stream mode only).
  std::span<const CudaEvent* const> record_events() const noexcept { return record_events_; }
  /// The parameter pointers, in kernel order, as the driver receives them.
  std::span<void* const> kernel_params() const noexcept { return kernel_params_; }
  /// The timing events' flags, when timing was asked for.
  const std::optional<sys::CUevent_flags>& timing_flags() const noexcept { return timing_flags_; }
  /// The stream the kernel is launched on.
  CudaStream& stream() const noexcept { return *stream_; }
  /// The kernel.
  const CudaFunction& function() const noexcept { return *function_; }

 private:
  bool multi_stream() const noexcept { return stream_->context()->is_in_multi_stream_mode(); }

  // Binding, waits, the kernel, timing events and records; never finalises.
  std::expected<std::optional<TimingEvents>, DriverError> launch_kernel(const LaunchConfig& config) {
    CudaStream& s = *stream_;
    if (auto bound = s.context()->bind_to_thread(); !bound) return std::unexpected(bound.error());
    for (const CudaEvent* event : wait_events_) {
      if (auto waited = s.wait(*event); !waited) return std::unexpected(waited.error());
    }
    std::optional<CudaEvent> start;
    if (timing_flags_) {
      auto recorded = s.record_event(timing_flags_);
      if (!recorded) return std::unexpected(recorded.error());
      start.emplace(std::move(*recorded));
    }
    auto launched = result::launch_kernel(
        function_->function_handle(), config.grid.x, config.grid.y, config.grid.z, config.block.x,
        config.block.y, config.block.z, config.dynamic_shared_bytes, s.stream_handle(),
        kernel_params_.data());
    if (!launched) return std::unexpected(launched.error());
    std::optional<CudaEvent> end;
    if (timing_flags_) {
      auto recorded = s.record_event(timing_flags_);
      if (!recorded) return std::unexpected(recorded.error());
      end.emplace(std::move(*recorded));
    }
    for (const CudaEvent* event : record_events_) {
      if (auto recorded = event->record(s); !recorded) return std::unexpected(recorded.error());
    }
    if (start && end) return TimingEvents(std::move(*start), std::move(*end));
    return std::nullopt;
  }

  // Runs `finalize_kernel` of the launched kernel's module on the launch stream. Buffers and the
  // function are released on every path (the locals' reverse order is the required one); the
  // fuel taken is not given back.
  std::expected<void, DriverError> finalize() {
    CudaStream& s = *stream_;
    auto finalizer = function_->module()->load_function(kFinalizeKernelName);
    if (!finalizer) return {};
    const std::uint64_t fuel = RTSigFuel::take_fuel_used();
    auto d_pending_fuel = s.memcpy_stod(std::span<const std::uint64_t>(&fuel, 1));
    if (!d_pending_fuel) return std::unexpected(d_pending_fuel.error());
    auto d_finalize_word = s.alloc_zeros<std::uint64_t>(1);
    if (!d_finalize_word) return std::unexpected(d_finalize_word.error());
    auto d_fuel_exhausted = s.alloc_zeros<std::uint64_t>(1);
    if (!d_fuel_exhausted) return std::unexpected(d_fuel_exhausted.error());
    {
      LaunchArgs args(s, *finalizer);
      args.add_write_arg(*d_pending_fuel);
      args.add_write_arg(*d_finalize_word);
      args.add_write_arg(*d_fuel_exhausted);
      if (auto ran = args.launch_kernel(kFinalizeLaunchConfig); !ran) {
        return std::unexpected(ran.error());
      }
    }
    auto exhausted = s.memcpy_dtov(*d_fuel_exhausted);
    if (!exhausted) return std::unexpected(exhausted.error());
    if ((*exhausted)[0] != 0) return std::unexpected(error_of_code(sys::PELMO_ERROR_OUT_OF_FUEL));
    return {};
  }

  std::vector<const CudaEvent*> wait_events_;
  std::vector<const CudaEvent*> record_events_;
  std::vector<void*> kernel_params_;
  CudaStream* stream_;
  const CudaFunction* function_;
  std::optional<sys::CUevent_flags> timing_flags_;
};

inline LaunchArgs CudaStream::begin_launch(const CudaFunction& function) {
  return LaunchArgs(*this, function);
}

}  // namespace pelmo::gpu::driver::safe
