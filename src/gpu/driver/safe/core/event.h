// CudaEvent: a driver event with a single owner, holding a share of its context.
#pragma once

#include <expected>
#include <utility>

#include "abi/shared.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/sys/types.h"

namespace pelmo::gpu::driver::safe {

class CudaStream;

class CudaEvent {
 public:
  // An empty event (owns nothing); what a moved-from event becomes.
  CudaEvent() noexcept = default;
  CudaEvent(abi::Shared<CudaContext> context, sys::CUevent event_handle) noexcept
      : context_(std::move(context)), event_handle_(event_handle) {}
  CudaEvent(const CudaEvent&) = delete;
  CudaEvent& operator=(const CudaEvent&) = delete;
  CudaEvent(CudaEvent&& other) noexcept
      : context_(std::move(other.context_)),
        event_handle_(std::exchange(other.event_handle_, nullptr)) {}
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
  [[nodiscard]] std::expected<void, DriverError> synchronize() const;
  // Milliseconds from this event to `end`, after waiting for both.
  [[nodiscard]] std::expected<float, DriverError> elapsed_ms(const CudaEvent& end) const;
  // Whether all work before the event has finished (no prologue; any failure reads as false).
  bool is_complete() const noexcept;

  const abi::Shared<CudaContext>& context() const noexcept { return context_; }
  sys::CUevent event_handle() const noexcept { return event_handle_; }
  explicit operator bool() const noexcept { return event_handle_ != nullptr; }

  // Gives up the event now (what the destructor does); the object is empty afterwards.
  void release() noexcept;

 private:
  abi::Shared<CudaContext> context_;
  sys::CUevent event_handle_ = nullptr;
};

}  // namespace pelmo::gpu::driver::safe
