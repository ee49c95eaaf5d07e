// CudaEvent: a driver event with a single owner, holding a share of its context.
#pragma once

#include <expected>
#include <utility>

#include "abi/shared.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/sys/types.h"

namespace pelmo::gpu::driver::safe {

class CudaStream;

/// A driver event with a single owner (made by CudaContext::new_event or
/// CudaStream::record_event), holding a share of its context. Move-only.
class CudaEvent {
 public:
  // An empty event (owns nothing); what a moved-from event becomes.
  CudaEvent() noexcept = default;
  /// Takes ownership of `event_handle`, an event of `context`.
  CudaEvent(abi::Shared<CudaContext> context, sys::CUevent event_handle) noexcept
      : context_(std::move(context)), event_handle_(event_handle) {}
  CudaEvent(const CudaEvent&) = delete;
  CudaEvent& operator=(const CudaEvent&) = delete;
  /// Takes over `other`'s event; `other` is empty afterwards.
  CudaEvent(CudaEvent&& other) noexcept
      : context_(std::move(other.context_)),
        event_handle_(std::exchange(other.event_handle_, nullptr)) {}
  /// Releases the event held, then takes over `other`'s.
  CudaEvent& operator=(CudaEvent&& other) noexcept {
    if (this != &other) {
      release();
      context_ = std::move(other.context_);
      event_handle_ = std::exchange(other.event_handle_, nullptr);
    }
    return *this;
  }
  // Binds the context and destroys the driver event; failures are recorded into the context.
  ~CudaEvent() { release(); }

  // Records the event on `stream` (201 when the stream belongs to another context).
  [[nodiscard]] std::expected<void, DriverError> record(const CudaStream& stream) const;
  /// Waits until all work before the event has finished.
  [[nodiscard]] std::expected<void, DriverError> synchronize() const;
  // Milliseconds from this event to `end`, after waiting for both.
  [[nodiscard]] std::expected<float, DriverError> elapsed_ms(const CudaEvent& end) const;
  // Whether all work before the event has finished (no prologue; any failure reads as false).
  bool is_complete() const noexcept;

  /// The context the event belongs to (empty for an empty event).
  const abi::Shared<CudaContext>& context() const noexcept { return context_; }
  /// The driver's event handle (null for an empty event).
  sys::CUevent event_handle() const noexcept { return event_handle_; }
  /// Whether an event is held.
  explicit operator bool() const noexcept { return event_handle_ != nullptr; }

  // Gives up the event now (what the destructor does); the object is empty afterwards.
  void release() noexcept;

 private:
  abi::Shared<CudaContext> context_;
  sys::CUevent event_handle_ = nullptr;
};

}  // namespace pelmo::gpu::driver::safe
