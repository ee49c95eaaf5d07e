/*
 * Runs driver event operations on behalf of a CudaEvent. Operations that return an error first
 * check the contexts involved, then bind the context to the thread, which also reports any pending
 * error, and only then call the driver. Release cannot return a failure, so it records one in the
 * context for a later operation to report.
 */
#include "gpu/driver/safe/core/event.h"

#include "gpu/driver/result/result.h"
#include "gpu/driver/safe/core/stream.h"
#include "gpu/driver/sys/status.h"

namespace pelmo::gpu::driver::safe {
namespace {

// An event must belong to a live context, and to the same one as the other object involved.
std::expected<void, DriverError> same_context(const abi::Shared<CudaContext>& a,
                                              const abi::Shared<CudaContext>& b) {
  // Emptiness is tested first because same_as dereferences both contexts.
  if (!a || !b) return std::unexpected(error_of_code(sys::CUDA_ERROR_INVALID_HANDLE));
  if (!a->same_as(*b)) return std::unexpected(error_of_code(sys::CUDA_ERROR_INVALID_CONTEXT));
  return {};
}

}  // namespace

std::expected<void, DriverError> CudaEvent::record(const CudaStream& stream) const {
  // Comes before the binding, so a mismatch leaves an error already pending in the context
  // unconsumed.
  if (auto same = same_context(context_, stream.context()); !same) return same;
  if (auto bound = context_->bind_to_thread(); !bound) return bound;
  return result::event::record(event_handle_, stream.stream_handle());
}

std::expected<void, DriverError> CudaEvent::synchronize() const {
  if (!context_) return std::unexpected(error_of_code(sys::CUDA_ERROR_INVALID_HANDLE));
  if (auto bound = context_->bind_to_thread(); !bound) return bound;
  return result::event::synchronize(event_handle_);
}

std::expected<float, DriverError> CudaEvent::elapsed_ms(const CudaEvent& end) const {
  if (auto same = same_context(context_, end.context_); !same) return std::unexpected(same.error());
  if (auto bound = context_->bind_to_thread(); !bound) return std::unexpected(bound.error());
  // The driver refuses to measure between events that have not completed, so both are waited for.
  if (auto synced = synchronize(); !synced) return std::unexpected(synced.error());
  if (auto synced = end.synchronize(); !synced) return std::unexpected(synced.error());
  return result::event::elapsed(event_handle_, end.event_handle_);
}

bool CudaEvent::is_complete() const noexcept {
  return event_handle_ != nullptr && result::event::query(event_handle_).has_value();
}

void CudaEvent::release() noexcept {
  // Nulling the handle first makes a second release, such as the destructor's, do nothing.
  if (sys::CUevent handle = std::exchange(event_handle_, nullptr); handle != nullptr && context_) {
    context_->bind_for_release();
    if (auto destroyed = result::event::destroy(handle); !destroyed) {
      context_->record_error(destroyed.error());
    }
  }
  context_.reset();
}

}  // namespace pelmo::gpu::driver::safe
