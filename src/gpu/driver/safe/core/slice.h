// CudaSlice<T>: an exclusively owned device buffer of `len` elements on a stream, and the
// typed-buffer operations of CudaStream that make and read buffers.
//
// Everything here is header code on purpose: metered code that instantiates these templates for
// its element types is metered together with them. The driver calls themselves go through the
// (unmetered) result layer.
//
// Multi-stream ordering: a buffer made while its context tracks events carries a read event and a
// write event. In multi-stream mode an access waits for the events the access conflicts with
// (a read waits for the last write; a write waits for the last read and the last write), and
// the access's guard records the matching event on the access stream afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "abi/shared.h"
#include "gpu/driver/result/error.h"
#include "gpu/driver/result/result.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/safe/core/event.h"
#include "gpu/driver/safe/core/stream.h"
#include "gpu/driver/safe/core/sync_on_drop.h"

namespace pelmo::gpu::driver::safe {

/// An exclusively owned device buffer of len() elements of `T`, made by a CudaStream (alloc,
/// alloc_zeros, memcpy_stod) and holding a share of it. Move-only; freed on its stream when
/// destroyed. With event tracking on it carries the read and write events that order its uses
/// across streams (see the file's description).
template <class T>
class CudaSlice {
 public:
  // An empty buffer (owns nothing); what a moved-from buffer becomes.
  CudaSlice() noexcept = default;
  CudaSlice(const CudaSlice&) = delete;
  CudaSlice& operator=(const CudaSlice&) = delete;
  /// Takes over `other`'s memory and events; `other` is empty afterwards.
  CudaSlice(CudaSlice&& other) noexcept
      : stream_(std::move(other.stream_)),
        device_address_(std::exchange(other.device_address_, 0)),
        len_(std::exchange(other.len_, 0)),
        read_event_(std::exchange(other.read_event_, std::nullopt)),
        write_event_(std::exchange(other.write_event_, std::nullopt)) {}
  /// Frees the memory held, then takes over `other`'s.
  CudaSlice& operator=(CudaSlice&& other) noexcept {
    if (this != &other) {
      release();
      stream_ = std::move(other.stream_);
      device_address_ = std::exchange(other.device_address_, 0);
      len_ = std::exchange(other.len_, 0);
      read_event_ = std::exchange(other.read_event_, std::nullopt);
      write_event_ = std::exchange(other.write_event_, std::nullopt);
    }
    return *this;
  }
  ~CudaSlice() { release(); }

  /// The stream the buffer was made on (empty for an empty buffer).
  const abi::Shared<CudaStream>& stream() const noexcept { return stream_; }
  /// The device address (0 for an empty buffer). Passing it to a kernel or a library bypasses
  /// the buffer's ordering: use LaunchArgs or the use_for_* guards.
  sys::CUdeviceptr device_address() const noexcept { return device_address_; }
  // Where the address is stored: what a kernel parameter list points at.
  const sys::CUdeviceptr* device_address_location() const noexcept { return &device_address_; }
  /// The number of elements.
  std::size_t len() const noexcept { return len_; }
  /// The size in bytes, len() * sizeof(T).
  std::size_t num_bytes() const noexcept { return len_ * sizeof(T); }
  /// Whether the buffer has no elements.
  bool empty() const noexcept { return len_ == 0; }
  /// The event recorded after each read (none when made without event tracking).
  const std::optional<CudaEvent>& read_event() const noexcept { return read_event_; }
  /// The event recorded after each write (none when made without event tracking).
  const std::optional<CudaEvent>& write_event() const noexcept { return write_event_; }
  /// Whether the buffer owns memory (false for a default-made or moved-from buffer).
  explicit operator bool() const noexcept { return static_cast<bool>(stream_); }

  // Starts a read on `stream`: the address, and a guard to release right after the driver call.
  std::pair<sys::CUdeviceptr, SyncOnDrop> use_for_read(const CudaStream& stream) const noexcept {
    if (multi_stream()) wait_quietly(stream, write_event_);
    return {device_address_, SyncOnDrop::record_form(event_or_null(read_event_), stream)};
  }
  // Starts a write on `stream`.
  std::pair<sys::CUdeviceptr, SyncOnDrop> use_for_write(const CudaStream& stream) noexcept {
    if (multi_stream()) {
      wait_quietly(stream, read_event_);
      wait_quietly(stream, write_event_);
    }
    return {device_address_, SyncOnDrop::record_form(event_or_null(write_event_), stream)};
  }

  // Frees the buffer now (what the destructor does); the object is empty afterwards. The free is
  // stream-ordered after the buffer's last accesses; failures are recorded into the context.
  void release() noexcept {
    if (!stream_) return;
    const CudaStream& s = *stream_;
    const CudaContext& context = *s.context();
    if (read_event_ || write_event_) {
      wait_quietly(s, read_event_);
      wait_quietly(s, write_event_);
    } else {
      // Nothing above bound the context; the free needs it current on this thread.
      context.bind_for_release();
    }
    if (auto freed = result::free_async(device_address_, s.stream_handle()); !freed) {
      context.record_error(freed.error());
    }
    context.account_release(num_bytes());
    read_event_.reset();
    write_event_.reset();
    device_address_ = 0;
    len_ = 0;
    stream_.reset();
  }

 private:
  friend class CudaStream;
  CudaSlice(abi::Shared<CudaStream> stream, sys::CUdeviceptr address, std::size_t len) noexcept
      : stream_(std::move(stream)), device_address_(address), len_(len) {}

  bool multi_stream() const noexcept { return stream_ && stream_->context()->is_in_multi_stream_mode(); }
  static const CudaEvent* event_or_null(const std::optional<CudaEvent>& event) noexcept {
    return event ? &*event : nullptr;
  }
  static void wait_quietly(const CudaStream& stream, const std::optional<CudaEvent>& event) noexcept {
    if (!event) return;
    if (auto waited = stream.wait(*event); !waited) stream.context()->record_error(waited.error());
  }

  abi::Shared<CudaStream> stream_;
  sys::CUdeviceptr device_address_ = 0;
  std::size_t len_ = 0;
  std::optional<CudaEvent> read_event_;
  std::optional<CudaEvent> write_event_;
};

template <DeviceElement T>
std::expected<CudaSlice<T>, DriverError> CudaStream::alloc(std::size_t n) {
  auto buffer = alloc_unordered<T>(n);
  if (!buffer) return buffer;
  // A stream-ordered allocation exists for other streams only once this stream has reached it:
  // record the write event here, as a first write would, so that their first access waits.
  if (context_->pool_alloc_supported() && buffer->write_event_) {
    if (auto recorded = buffer->write_event_->record(*this); !recorded) {
      context_->record_error(recorded.error());
    }
  }
  return buffer;
}

template <DeviceElement T>
std::expected<CudaSlice<T>, DriverError> CudaStream::alloc_unordered(std::size_t n) {
  // Refused before anything else: a wrapped byte size would allocate (and account) too little.
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
    return std::unexpected(error_of_code(sys::CUDA_ERROR_INVALID_VALUE));
  }
  const std::size_t bytes = n * sizeof(T);
  CudaContext& context = *context_;
  context.enforce_device_memory_limit(bytes);
  if (auto bound = context.bind_to_thread(); !bound) return std::unexpected(bound.error());
  auto address = context.pool_alloc_supported() ? result::malloc_async(stream_handle_, bytes)
                                                : result::malloc_sync(bytes);
  if (!address) return std::unexpected(address.error());
  // From here on the buffer owns the memory, so a failure below frees it and undoes its
  // accounting.
  context.account_allocation(bytes);
  CudaSlice<T> buffer(abi::Shared<CudaStream>::share(this), *address, n);
  if (context.is_event_tracking()) {
    auto read_event = context.new_event();
    if (!read_event) return std::unexpected(read_event.error());
    buffer.read_event_.emplace(std::move(*read_event));
    auto write_event = context.new_event();
    if (!write_event) return std::unexpected(write_event.error());
    buffer.write_event_.emplace(std::move(*write_event));
  }
  return buffer;
}

template <DeviceElement T>
std::expected<CudaSlice<T>, DriverError> CudaStream::alloc_zeros(std::size_t n) {
  auto buffer = alloc_unordered<T>(n);
  if (!buffer) return buffer;
  std::expected<void, DriverError> zeroed;
  {
    auto [address, guard] = buffer->use_for_write(*this);
    zeroed = result::memset_d8_async(address, 0, buffer->num_bytes(), stream_handle_);
  }
  if (!zeroed) return std::unexpected(zeroed.error());
  return buffer;
}

template <DeviceElement T>
std::expected<CudaSlice<T>, DriverError> CudaStream::memcpy_stod(std::span<const T> values) {
  auto buffer = alloc_unordered<T>(values.size());
  if (!buffer) return buffer;
  std::expected<void, DriverError> copied;
  {
    auto [address, guard] = buffer->use_for_write(*this);
    copied = result::memcpy_htod_async(address, values.data(), values.size_bytes(), stream_handle_);
  }
  if (!copied) return std::unexpected(copied.error());
  return buffer;
}

template <DeviceElement T>
std::expected<std::vector<T>, DriverError> CudaStream::memcpy_dtov(const CudaSlice<T>& buffer) {
  // Like every buffer operation, bind first: the copy may run on a thread where no wait below
  // has made the context current.
  if (auto bound = context_->bind_to_thread(); !bound) return std::unexpected(bound.error());
  std::vector<T> values(buffer.len());
  std::expected<void, DriverError> copied;
  {
    auto [address, guard] = buffer.use_for_read(*this);
    // Pageable destination: the driver returns only once the copy has completed.
    copied = result::memcpy_dtoh_async(values.data(), address, buffer.num_bytes(), stream_handle_);
    // Releasing the buffer's guard records its read event.
  }
  if (!copied) return std::unexpected(copied.error());
  return values;
}

namespace internal {

// Whether [offset, offset + count) lies within `len` elements, without wrapping.
inline bool range_within(std::size_t offset, std::size_t count, std::size_t len) noexcept {
  return offset <= len && count <= len - offset;
}

}  // namespace internal

template <DeviceElement T>
std::expected<void, DriverError> CudaStream::memcpy_dtod(const CudaSlice<T>& src,
                                                         std::size_t src_offset, CudaSlice<T>& dst,
                                                         std::size_t dst_offset,
                                                         std::size_t count) {
  const bool same = &src == &dst || (src.device_address() == dst.device_address() && src);
  const bool overlapping =
      same && count != 0 && src_offset < dst_offset + count && dst_offset < src_offset + count;
  if (!internal::range_within(src_offset, count, src.len()) ||
      !internal::range_within(dst_offset, count, dst.len()) || overlapping) {
    return std::unexpected(error_of_code(sys::CUDA_ERROR_INVALID_VALUE));
  }
  if (count == 0) return {};
  if (auto bound = context_->bind_to_thread(); !bound) return std::unexpected(bound.error());
  std::expected<void, DriverError> copied;
  {
    auto [from, read_guard] = src.use_for_read(*this);
    auto [to, write_guard] = dst.use_for_write(*this);
    copied = result::memcpy_dtod_async(to + dst_offset * sizeof(T), from + src_offset * sizeof(T),
                                       count * sizeof(T), stream_handle_);
  }
  return copied;
}

template <DeviceElement T>
std::expected<void, DriverError> CudaStream::memcpy_htod(std::span<const T> values,
                                                         CudaSlice<T>& dst,
                                                         std::size_t dst_offset) {
  if (!internal::range_within(dst_offset, values.size(), dst.len())) {
    return std::unexpected(error_of_code(sys::CUDA_ERROR_INVALID_VALUE));
  }
  if (values.empty()) return {};
  if (auto bound = context_->bind_to_thread(); !bound) return std::unexpected(bound.error());
  std::expected<void, DriverError> copied;
  {
    auto [to, guard] = dst.use_for_write(*this);
    copied = result::memcpy_htod_async(to + dst_offset * sizeof(T), values.data(),
                                       values.size_bytes(), stream_handle_);
  }
  return copied;
}

template <DeviceElement T>
std::expected<void, DriverError> CudaStream::memcpy_dtoh(const CudaSlice<T>& src,
                                                         std::size_t src_offset,
                                                         std::span<T> out) {
  if (!internal::range_within(src_offset, out.size(), src.len())) {
    return std::unexpected(error_of_code(sys::CUDA_ERROR_INVALID_VALUE));
  }
  if (out.empty()) return {};
  if (auto bound = context_->bind_to_thread(); !bound) return std::unexpected(bound.error());
  std::expected<void, DriverError> copied;
  {
    auto [from, guard] = src.use_for_read(*this);
    copied = result::memcpy_dtoh_async(out.data(), from + src_offset * sizeof(T), out.size_bytes(),
                                       stream_handle_);
  }
  if (!copied) return copied;
  // A pinned destination would make the copy asynchronous: finish it before the values are read.
  return synchronize();
}

}  // namespace pelmo::gpu::driver::safe
