// CudaContext: one device's primary context and the state the GPU layer steers by.
//
// Besides the driver context the object carries the pending-error slot (failures of releases,
// reported by the next fallible operation), the count of explicitly created streams (multi-stream
// mode), the event-tracking switch, the device-memory tracking switch with its limit and usage
// counter, and a host-memory counter. A context is always held through abi::Shared; every stream,
// event and module made from it holds a share, so it outlives them all.
//
// Host and plug-in compile this header alike and release each other's objects, so the layout
// must not depend on how the including code is built.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "abi/shared.h"
#include "gpu/driver/result/error.h"
#include "gpu/driver/sys/types.h"

namespace pelmo::gpu::driver::safe {

using result::DriverError;

class CudaStream;
class CudaEvent;
class CudaModule;
class ExternalMemory;

// The three kinds of module source `load_module` accepts.
struct ModuleImage {
  std::span<const std::uint8_t> bytes;  // a compiled image, passed to the driver as it is
};
/// Source text for CudaContext::load_module.
struct ModuleText {
  std::string_view text;  // source text (PTX); must not contain a zero byte
};
/// A file for CudaContext::load_module.
struct ModuleFile {
  std::string_view path;  // must be UTF-8 and contain no zero byte
};
/// What CudaContext::load_module loads: an image, PTX text or a file.
using ModuleSource = std::variant<ModuleImage, ModuleText, ModuleFile>;

// The driver code a DriverError holds.
[[nodiscard]] std::uint32_t code_of(const DriverError& error) noexcept;
// A DriverError for a non-zero driver code.
[[nodiscard]] DriverError error_of_code(std::uint32_t code);

/// One device's primary context and the GPU layer's state for it (see the file's description);
/// always held through abi::Shared. The switches and counters are atomic or locked, so a context
/// may be used from several threads.
class CudaContext : public abi::RefCounted {
 public:
  // Retains the primary context of device `ordinal` and makes it current on this thread.
  // These two load the driver library when it is not loaded yet: a library that cannot be found
  // or lacks an entry point gives CUDA_ERROR_SHARED_OBJECT_INIT_FAILED (the reason is reported
  // on standard error), not the loader's fatal failure that other operations raise.
  [[nodiscard]] static std::expected<abi::Shared<CudaContext>, DriverError> create(
      std::size_t ordinal);
  // Number of devices (initialises the driver first).
  [[nodiscard]] static std::expected<int, DriverError> device_count();

  // ---- device queries (only `check_err` of the prologue) ----
  /// The device's name.
  [[nodiscard]] std::expected<std::string, DriverError> name() const;
  /// The device's 16-byte UUID.
  [[nodiscard]] std::expected<std::array<std::uint8_t, 16>, DriverError> uuid() const;
  /// One attribute of the device (cuDeviceGetAttribute).
  [[nodiscard]] std::expected<int, DriverError> attribute(sys::CUdevice_attribute attribute) const;

  // ---- prologue and pending errors ----
  // Reports (and clears) a pending error, then makes this context current on the calling thread.
  [[nodiscard]] std::expected<void, DriverError> bind_to_thread() const;
  // Reports and clears the pending error, if any.
  [[nodiscard]] std::expected<void, DriverError> check_err() const;
  // Stores a failure of an operation that cannot report it; the later of two codes wins.
  void record_error(const DriverError& error) const noexcept;
  /// Stores a driver code as the pending error, replacing any stored one.
  void record_error_code(std::uint32_t code) const noexcept;

  // ---- context-wide operations (with the prologue) ----
  /// Waits for all work of the context to finish.
  [[nodiscard]] std::expected<void, DriverError> synchronize() const;
  /// set_flags(CU_CTX_SCHED_BLOCKING_SYNC): waiting threads block instead of spinning.
  [[nodiscard]] std::expected<void, DriverError> set_blocking_synchronize() const;
  /// Sets the context's flags (cuCtxSetFlags).
  [[nodiscard]] std::expected<void, DriverError> set_flags(unsigned int flags) const;

  // ---- switches ----
  /// Whether a stream made by new_stream or fork is alive (buffers then order their uses with
  /// events).
  bool is_in_multi_stream_mode() const noexcept {
    return stream_count_.load(std::memory_order_relaxed) != 0;
  }
  /// Whether buffers allocated from now on get read and write events (on by default).
  bool is_event_tracking() const noexcept {
    return event_tracking_on_.load(std::memory_order_relaxed);
  }
  /// Turns event tracking on for buffers allocated from now on.
  void enable_event_tracking() noexcept { event_tracking_on_.store(true, std::memory_order_relaxed); }
  /// Turns event tracking off for buffers allocated from now on; the solver then orders the
  /// uses of a buffer across streams itself.
  void disable_event_tracking() noexcept {
    event_tracking_on_.store(false, std::memory_order_relaxed);
  }
  // Turns device-memory accounting on with `limit` bytes (0 = no limit). Only the first call has
  // an effect; tracking cannot be turned off again.
  void enable_memory_tracking(std::size_t limit) noexcept;
  /// Whether device-memory accounting is on.
  bool is_memory_tracking() const noexcept {
    return memory_tracking_on_.load(std::memory_order_acquire);
  }
  /// The limit set when tracking was turned on, in bytes (0: none).
  std::size_t device_memory_limit() const noexcept {
    return device_memory_limit_.load(std::memory_order_acquire);
  }
  /// Device memory held by buffers now, in bytes, as accounted since tracking was turned on.
  std::size_t device_memory_in_use() const noexcept;
  // The most device memory held at once since tracking was turned on.
  std::size_t device_memory_peak() const noexcept;
  /// Host memory accounted to the context, in bytes (nothing adds to it at present: 0).
  std::size_t get_host_memory_usage() const noexcept;

  // ---- objects made from the context ----
  // Each object holds a share of the context (through which it records failures and accounts
  // memory), so these are not const: a const context hands out no owning references to itself.
  // An event with `flags`, or CU_EVENT_DISABLE_TIMING when none are given.
  [[nodiscard]] std::expected<CudaEvent, DriverError> new_event(
      std::optional<sys::CUevent_flags> flags = std::nullopt);
  // The context's default (legacy NULL) stream; no driver call, not counted.
  abi::Shared<CudaStream> default_stream();
  // The default stream marked for fuel checking: launches on it run the finalisation protocol.
  abi::Shared<CudaStream> fuel_check_stream();
  // A new non-blocking driver stream; turns multi-stream mode on.
  [[nodiscard]] std::expected<abi::Shared<CudaStream>, DriverError> new_stream();
  /// Binds the context, then loads a module. Text with a zero byte, and a path that is not
  /// UTF-8 or holds a zero byte, are fatal; the driver's error otherwise.
  [[nodiscard]] std::expected<abi::Shared<CudaModule>, DriverError> load_module(
      const ModuleSource& source);
  // Imports an opaque file descriptor; the descriptor is closed on every failure and belongs to
  // the driver after success.
  [[nodiscard]] std::expected<ExternalMemory, DriverError> import_external_memory(
      int file_descriptor, std::uint64_t size);

  // The same context: one object, or equal device, context handle and ordinal.
  bool same_as(const CudaContext& other) const noexcept {
    return this == &other ||
           (device_handle_ == other.device_handle_ && context_handle_ == other.context_handle_ &&
            device_ordinal_ == other.device_ordinal_);
  }

  // ---- fields ----
  /// The driver's primary context handle (owned by this object).
  sys::CUcontext context_handle() const noexcept { return context_handle_; }
  /// The device's ordinal, as given to create.
  std::size_t device_ordinal() const noexcept { return device_ordinal_; }
  /// Streams made by new_stream or fork that are alive.
  std::size_t stream_count() const noexcept { return stream_count_.load(std::memory_order_relaxed); }
  /// The driver's device handle.
  sys::CUdevice device_handle() const noexcept { return device_handle_; }
  /// The pending driver code (0: none), without clearing it.
  std::uint32_t pending_error() const noexcept {
    return pending_error_.load(std::memory_order_relaxed);
  }
  /// Whether the device has memory pools: buffers are then allocated stream-ordered.
  bool pool_alloc_supported() const noexcept { return pool_alloc_supported_; }

  // ---- device-memory accounting, used by buffer allocation and release ----
  // Ends the process with status 82 (no message, no cleanup) when tracking is on with a non-zero
  // limit and `bytes` more would exceed it.
  void enforce_device_memory_limit(std::size_t bytes) const noexcept;
  // Adds `bytes` to the usage and the exported counter when tracking is on.
  void account_allocation(std::size_t bytes) const noexcept;
  // A buffer's release: when tracking is on and the usage is non-zero, subtracts `bytes` from the
  // usage and the exported counter. A buffer made before tracking began is subtracted too,
  // although it was never added; the subtraction stops at zero so that the usage cannot wrap
  // around and end the process at the limit for memory it does not hold.
  void account_release(std::size_t bytes) const noexcept;

  // ---- used by the objects made from the context ----
  // Release step 1: bind, recording a failure (a pending error is thereby stored back).
  void bind_for_release() const noexcept;
  // Counts a stream made by new_stream or fork; `stream_released` undoes it.
  std::size_t stream_created() const noexcept {
    return stream_count_.fetch_add(1, std::memory_order_relaxed);
  }
  /// Undoes one stream_created.
  void stream_released() const noexcept { stream_count_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  friend class abi::Shared<CudaContext>;
  CudaContext(std::size_t ordinal, sys::CUdevice device, sys::CUcontext context) noexcept;
  ~CudaContext();

  // Steps 2 and 3 of bind_to_thread.
  [[nodiscard]] std::expected<void, DriverError> make_current() const;

  sys::CUcontext context_handle_;
  std::size_t device_ordinal_;
  mutable std::atomic<std::size_t> stream_count_{0};
  std::atomic<std::size_t> device_memory_limit_{0};
  mutable std::shared_mutex device_memory_lock_;
  mutable std::size_t device_memory_in_use_ = 0;
  mutable std::size_t device_memory_peak_ = 0;
  mutable std::shared_mutex host_memory_lock_;
  std::size_t host_memory_in_use_ = 0;
  sys::CUdevice device_handle_;
  mutable std::atomic<std::uint32_t> pending_error_{0};
  std::atomic<bool> event_tracking_on_{true};
  std::atomic<bool> memory_tracking_on_{false};
  bool pool_alloc_supported_ = false;
};

}  // namespace pelmo::gpu::driver::safe
