// CudaStream: a driver stream (or the context's default stream), shared, holding a share of its
// context; and CudaGraph, a captured graph ready to launch on a stream.
//
// The typed-buffer operations (alloc, alloc_zeros, memcpy_stod, memcpy_dtov) are member
// templates defined in slice.h, and begin_launch is defined in launch/launch.h: code that
// instantiates them gets their bodies compiled as its own (and metered with it when it is
// metered). Everything else is compiled once, in stream.cc.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "abi/shared.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/safe/core/event.h"
#include "gpu/driver/sys/types.h"

namespace pelmo::gpu::driver::safe {

template <class T>
class CudaSlice;
class CudaFunction;
class CudaGraph;
class LaunchArgs;

// The element types a device buffer may hold.
template <class T>
concept DeviceElement = std::same_as<T, std::uint8_t> || std::same_as<T, std::uint32_t> ||
                        std::same_as<T, float> || std::same_as<T, std::uint64_t>;

/// A driver stream, or the context's default stream; always held through abi::Shared, holding a
/// share of its context. Operations that call the driver bind the context to the calling thread
/// first (which reports a pending error) and return the driver's error on failure. A created
/// stream is destroyed with its last share, after its queued work is ordered before the default
/// stream.
class CudaStream : public abi::RefCounted {
 public:
  // Waits until all work queued on the stream has finished.
  [[nodiscard]] std::expected<void, DriverError> synchronize() const;
  // A new event (CU_EVENT_DISABLE_TIMING when no flags are given) recorded on this stream.
  [[nodiscard]] std::expected<CudaEvent, DriverError> record_event(
      std::optional<sys::CUevent_flags> flags = std::nullopt) const;
  // Makes later work on this stream wait for `event` (201 for an event of another context).
  [[nodiscard]] std::expected<void, DriverError> wait(const CudaEvent& event) const;
  // Makes later work on this stream wait for everything queued on `other` so far.
  [[nodiscard]] std::expected<void, DriverError> join(const CudaStream& other) const;
  // A new stream whose work starts after everything queued here so far.
  [[nodiscard]] std::expected<abi::Shared<CudaStream>, DriverError> fork() const;

  /// Starts capturing the work queued on this stream into a graph (cuStreamBeginCapture).
  [[nodiscard]] std::expected<void, DriverError> begin_capture(sys::CUstreamCaptureMode mode) const;
  // The captured graph, instantiated; none when nothing was captured.
  [[nodiscard]] std::expected<std::optional<CudaGraph>, DriverError> end_capture(
      sys::CUgraphInstantiate_flags flags) const;
  /// Whether the stream is capturing (cuStreamIsCapturing).
  [[nodiscard]] std::expected<sys::CUstreamCaptureStatus, DriverError> capture_status() const;

  // ---- typed buffers (slice.h) ----
  // `n` elements, contents undefined. A stream-ordered allocation records the buffer's write
  // event on this stream, so that a first use on another stream is ordered after it.
  template <DeviceElement T>
  [[nodiscard]] std::expected<CudaSlice<T>, DriverError> alloc(std::size_t n);
  /// `n` elements set to zero, by a write queued on this stream.
  template <DeviceElement T>
  [[nodiscard]] std::expected<CudaSlice<T>, DriverError> alloc_zeros(std::size_t n);
  // A new buffer holding `values`; they may be reused as soon as this returns.
  template <DeviceElement T>
  [[nodiscard]] std::expected<CudaSlice<T>, DriverError> memcpy_stod(std::span<const T> values);
  // The same for any contiguous container of elements (a vector, an array, ...).
  template <std::ranges::contiguous_range R>
    requires std::ranges::sized_range<R> && DeviceElement<std::ranges::range_value_t<R>>
  [[nodiscard]] auto memcpy_stod(const R& values) {
    using T = std::ranges::range_value_t<R>;
    return memcpy_stod(std::span<const T>(std::ranges::data(values), std::ranges::size(values)));
  }
  // The buffer's contents, complete when this returns.
  template <DeviceElement T>
  [[nodiscard]] std::expected<std::vector<T>, DriverError> memcpy_dtov(const CudaSlice<T>& buffer);

  // Partial and device-to-device copies, queued on this stream. Offsets and counts are elements;
  // a range beyond its buffer, or overlapping ranges of one buffer, is refused with
  // CUDA_ERROR_INVALID_VALUE before anything is queued. A count of 0 copies nothing.
  //
  // `count` elements of `src` from `src_offset` into `dst` from `dst_offset`.
  template <DeviceElement T>
  [[nodiscard]] std::expected<void, DriverError> memcpy_dtod(const CudaSlice<T>& src,
                                                             std::size_t src_offset,
                                                             CudaSlice<T>& dst,
                                                             std::size_t dst_offset,
                                                             std::size_t count);
  // All of `src` into `dst`, which must have the same length.
  template <DeviceElement T>
  [[nodiscard]] std::expected<void, DriverError> memcpy_dtod(const CudaSlice<T>& src,
                                                             CudaSlice<T>& dst) {
    if (src.len() != dst.len()) return std::unexpected(error_of_code(sys::CUDA_ERROR_INVALID_VALUE));
    return memcpy_dtod(src, 0, dst, 0, src.len());
  }
  // `values` into `dst` from `dst_offset`; they may be reused as soon as this returns.
  template <DeviceElement T>
  [[nodiscard]] std::expected<void, DriverError> memcpy_htod(std::span<const T> values,
                                                             CudaSlice<T>& dst,
                                                             std::size_t dst_offset = 0);
  // `out.size()` elements of `src` from `src_offset` into `out`, complete when this returns.
  template <DeviceElement T>
  [[nodiscard]] std::expected<void, DriverError> memcpy_dtoh(const CudaSlice<T>& src,
                                                             std::size_t src_offset,
                                                             std::span<T> out);

  // ---- kernel launch (launch/launch.h) ----
  /// Starts a launch of `function` on this stream: push the arguments, then launch.
  [[nodiscard]] LaunchArgs begin_launch(const CudaFunction& function);

  /// The context the stream belongs to.
  const abi::Shared<CudaContext>& context() const noexcept { return context_; }
  /// The driver's stream handle (null for the default stream).
  sys::CUstream stream_handle() const noexcept { return stream_handle_; }
  /// Whether launches on this stream run the fuel finalisation (CudaContext::fuel_check_stream).
  bool is_fuel_check() const noexcept { return is_fuel_check_; }

 private:
  friend class abi::Shared<CudaStream>;
  friend class CudaContext;
  CudaStream(abi::Shared<CudaContext> context, sys::CUstream stream_handle,
             bool is_fuel_check) noexcept
      : context_(std::move(context)), stream_handle_(stream_handle), is_fuel_check_(is_fuel_check) {}
  // Binds the context; a created stream has its queued work ordered before the default stream,
  // is uncounted and destroyed (failures recorded).
  ~CudaStream();

  // The allocation steps without the ordering record of `alloc`: alloc_zeros and memcpy_stod
  // follow them with a write whose guard records the event.
  template <DeviceElement T>
  [[nodiscard]] std::expected<CudaSlice<T>, DriverError> alloc_unordered(std::size_t n);

  abi::Shared<CudaContext> context_;
  sys::CUstream stream_handle_;
  bool is_fuel_check_;
};

// An instantiated graph captured on a stream; owns both driver graphs.
class CudaGraph {
 public:
  /// Takes ownership of both graphs, captured on `stream`.
  CudaGraph(abi::Shared<CudaStream> stream, sys::CUgraph graph_handle,
            sys::CUgraphExec graph_exec_handle) noexcept
      : stream_(std::move(stream)), graph_handle_(graph_handle), graph_exec_handle_(graph_exec_handle) {}
  CudaGraph(const CudaGraph&) = delete;
  CudaGraph& operator=(const CudaGraph&) = delete;
  /// Takes over `other`'s graphs; `other` is empty afterwards.
  CudaGraph(CudaGraph&& other) noexcept
      : stream_(std::move(other.stream_)),
        graph_handle_(std::exchange(other.graph_handle_, nullptr)),
        graph_exec_handle_(std::exchange(other.graph_exec_handle_, nullptr)) {}
  /// Releases the graphs held, then takes over `other`'s.
  CudaGraph& operator=(CudaGraph&& other) noexcept {
    if (this != &other) {
      release();
      stream_ = std::move(other.stream_);
      graph_handle_ = std::exchange(other.graph_handle_, nullptr);
      graph_exec_handle_ = std::exchange(other.graph_exec_handle_, nullptr);
    }
    return *this;
  }
  ~CudaGraph() { release(); }

  // Launches the executable graph on its stream.
  [[nodiscard]] std::expected<void, DriverError> launch() const;

  /// The stream the graph was captured on and launches on.
  const abi::Shared<CudaStream>& stream() const noexcept { return stream_; }
  /// The captured graph (null once released).
  sys::CUgraph graph_handle() const noexcept { return graph_handle_; }
  /// Its executable instance (null once released).
  sys::CUgraphExec graph_exec_handle() const noexcept { return graph_exec_handle_; }

  // Destroys the executable, then the graph (each if present; no binding, failures recorded).
  void release() noexcept;

 private:
  abi::Shared<CudaStream> stream_;
  sys::CUgraph graph_handle_ = nullptr;
  sys::CUgraphExec graph_exec_handle_ = nullptr;
};

}  // namespace pelmo::gpu::driver::safe

// The member templates above, so that including this header is enough to use them.
#include "gpu/driver/safe/core/slice.h"
