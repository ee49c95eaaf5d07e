#include "gpu/driver/safe/core/stream.h"

#include "gpu/driver/result/result.h"
#include "gpu/driver/sys/status.h"

namespace pelmo::gpu::driver::safe {

namespace {

// Makes the context's default stream wait for everything queued on `stream` so far. Once no
// created stream is left, buffer accesses no longer wait for their events, so the work of a
// released stream must already be ordered before whatever the default stream runs next (else a
// read there could see the data from before that work). Failures are recorded, but never over
// an error that is already pending (the release keeps that one for the next prologue).
void order_before_default_stream(const CudaContext& context, sys::CUstream stream) noexcept {
  const auto note = [&](const DriverError& error) {
    if (context.pending_error() == 0) context.record_error(error);
  };
  auto event = result::event::create(sys::CU_EVENT_DISABLE_TIMING);
  if (!event) {
    note(event.error());
    return;
  }
  if (auto recorded = result::event::record(*event, stream); !recorded) {
    note(recorded.error());
  } else if (auto waited = result::stream::wait_event(nullptr, *event, 0); !waited) {
    note(waited.error());
  }
  if (auto destroyed = result::event::destroy(*event); !destroyed) note(destroyed.error());
}

}  // namespace

CudaStream::~CudaStream() {
  context_->bind_for_release();
  // Default and fuel-check streams own no driver stream and were never counted.
  if (stream_handle_ != nullptr) {
    // Every created stream, not only the last: a stream released while another keeps
    // multi-stream mode on would otherwise be unordered once that other one goes.
    order_before_default_stream(*context_, stream_handle_);
    context_->stream_released();
    if (auto destroyed = result::stream::destroy(stream_handle_); !destroyed) {
      context_->record_error(destroyed.error());
    }
  }
}

std::expected<void, DriverError> CudaStream::synchronize() const {
  if (auto bound = context_->bind_to_thread(); !bound) return bound;
  return result::stream::synchronize(stream_handle_);
}

std::expected<CudaEvent, DriverError> CudaStream::record_event(
    std::optional<sys::CUevent_flags> flags) const {
  auto event = context_->new_event(flags);
  if (!event) return event;
  // A failed record drops the new event with the error.
  if (auto recorded = event->record(*this); !recorded) return std::unexpected(recorded.error());
  return event;
}

std::expected<void, DriverError> CudaStream::wait(const CudaEvent& event) const {
  if (!event.context()) return std::unexpected(error_of_code(sys::CUDA_ERROR_INVALID_HANDLE));
  if (!context_->same_as(*event.context())) {
    return std::unexpected(error_of_code(sys::CUDA_ERROR_INVALID_CONTEXT));
  }
  if (auto bound = context_->bind_to_thread(); !bound) return bound;
  return result::stream::wait_event(stream_handle_, event.event_handle(), 0);
}

std::expected<void, DriverError> CudaStream::join(const CudaStream& other) const {
  auto event = other.record_event();
  if (!event) return std::unexpected(event.error());
  return wait(*event);
}

std::expected<abi::Shared<CudaStream>, DriverError> CudaStream::fork() const {
  if (auto bound = context_->bind_to_thread(); !bound) return std::unexpected(bound.error());
  context_->stream_created();
  auto handle = result::stream::create(sys::CU_STREAM_NON_BLOCKING);
  if (!handle) {
    // As in new_stream: a stream that was never made is not counted.
    context_->stream_released();
    return std::unexpected(handle.error());
  }
  auto forked = abi::Shared<CudaStream>::adopt(new CudaStream(context_, *handle, false));
  // On failure the new stream is released, which destroys it and gives the count back.
  if (auto joined = forked->join(*this); !joined) return std::unexpected(joined.error());
  return forked;
}

std::expected<void, DriverError> CudaStream::begin_capture(sys::CUstreamCaptureMode mode) const {
  if (auto bound = context_->bind_to_thread(); !bound) return bound;
  return result::stream::begin_capture(stream_handle_, mode);
}

std::expected<std::optional<CudaGraph>, DriverError> CudaStream::end_capture(
    sys::CUgraphInstantiate_flags flags) const {
  if (auto bound = context_->bind_to_thread(); !bound) return std::unexpected(bound.error());
  auto graph = result::stream::end_capture(stream_handle_);
  if (!graph) return std::unexpected(graph.error());
  if (*graph == nullptr) return std::nullopt;
  auto executable = result::graph::instantiate(*graph, flags);
  if (!executable) {
    // The captured graph has no owner yet; destroy it rather than leak it.
    if (auto destroyed = result::graph::destroy(*graph); !destroyed) {
      context_->record_error(destroyed.error());
    }
    return std::unexpected(executable.error());
  }
  return CudaGraph(abi::Shared<CudaStream>::share(const_cast<CudaStream*>(this)), *graph,
                   *executable);
}

std::expected<sys::CUstreamCaptureStatus, DriverError> CudaStream::capture_status() const {
  if (auto bound = context_->bind_to_thread(); !bound) return std::unexpected(bound.error());
  return result::stream::is_capturing(stream_handle_);
}

std::expected<void, DriverError> CudaGraph::launch() const {
  if (!stream_) return std::unexpected(error_of_code(sys::CUDA_ERROR_INVALID_HANDLE));
  if (auto bound = stream_->context()->bind_to_thread(); !bound) return bound;
  return result::graph::launch(graph_exec_handle_, stream_->stream_handle());
}

void CudaGraph::release() noexcept {
  if (!stream_) return;
  const CudaContext& context = *stream_->context();
  if (sys::CUgraphExec exec = std::exchange(graph_exec_handle_, nullptr); exec != nullptr) {
    if (auto destroyed = result::graph::exec_destroy(exec); !destroyed) {
      context.record_error(destroyed.error());
    }
  }
  if (sys::CUgraph graph = std::exchange(graph_handle_, nullptr); graph != nullptr) {
    if (auto destroyed = result::graph::destroy(graph); !destroyed) {
      context.record_error(destroyed.error());
    }
  }
  stream_.reset();
}

}  // namespace pelmo::gpu::driver::safe
