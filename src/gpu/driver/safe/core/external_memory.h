// ExternalMemory (memory imported from another API through a file descriptor) and MappedBuffer
// (a device range of it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "abi/shared.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/safe/core/event.h"
#include "gpu/driver/safe/core/stream.h"
#include "gpu/driver/sys/types.h"

namespace pelmo::gpu::driver::safe {

class MappedBuffer;

/// Memory imported from an opaque file descriptor (CudaContext::import_external_memory). Move-only;
/// destroyed with the object unless a MappedBuffer took it over.
class ExternalMemory {
 public:
  ExternalMemory() noexcept = default;
  /// Takes ownership of the imported `handle` of `size` bytes, imported from `file_descriptor`.
  ExternalMemory(abi::Shared<CudaContext> context, sys::CUexternalMemory handle, std::uint64_t size,
                 int file_descriptor) noexcept
      : context_(std::move(context)),
        external_memory_handle_(handle),
        size_(size),
        file_descriptor_(file_descriptor) {}
  ExternalMemory(const ExternalMemory&) = delete;
  ExternalMemory& operator=(const ExternalMemory&) = delete;
  /// Takes over `other`'s memory; `other` is empty afterwards.
  ExternalMemory(ExternalMemory&& other) noexcept
      : context_(std::move(other.context_)),
        external_memory_handle_(std::exchange(other.external_memory_handle_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        file_descriptor_(std::exchange(other.file_descriptor_, -1)) {}
  /// Releases the memory held, then takes over `other`'s.
  ExternalMemory& operator=(ExternalMemory&& other) noexcept {
    if (this != &other) {
      release();
      context_ = std::move(other.context_);
      external_memory_handle_ = std::exchange(other.external_memory_handle_, nullptr);
      size_ = std::exchange(other.size_, 0);
      file_descriptor_ = std::exchange(other.file_descriptor_, -1);
    }
    return *this;
  }
  ~ExternalMemory() { release(); }

  // Maps the whole memory; consumes this object (the mapping owns it).
  [[nodiscard]] std::expected<MappedBuffer, DriverError> map_all() &&;
  // Maps [start, end); a bound past `size` is a fatal failure. Consumes this object; on failure
  // the external memory is released.
  [[nodiscard]] std::expected<MappedBuffer, DriverError> map_range(std::uint64_t start,
                                                                   std::uint64_t end) &&;

  /// The context the memory was imported into (empty once released).
  const abi::Shared<CudaContext>& context() const noexcept { return context_; }
  /// The driver's handle (null once released).
  sys::CUexternalMemory external_memory_handle() const noexcept { return external_memory_handle_; }
  /// The imported size in bytes.
  std::uint64_t size() const noexcept { return size_; }
  /// The descriptor it was imported from (owned by the driver since the import; -1 when empty).
  int file_descriptor() const noexcept { return file_descriptor_; }

  // Binds and destroys the imported memory now (errors recorded); empty afterwards.
  void release() noexcept;

 private:
  abi::Shared<CudaContext> context_;
  sys::CUexternalMemory external_memory_handle_ = nullptr;
  std::uint64_t size_ = 0;
  int file_descriptor_ = -1;
};

/// Device memory mapped from an ExternalMemory, which it owns with an event and a stream that
/// its release waits on. Move-only; released with the object.
class MappedBuffer {
 public:
  MappedBuffer() noexcept = default;
  /// Takes ownership of the mapping of `len` bytes at `device_address` and of `memory`.
  MappedBuffer(ExternalMemory memory, CudaEvent event, abi::Shared<CudaStream> stream,
               sys::CUdeviceptr device_address, std::size_t len) noexcept
      : external_memory_(std::move(memory)),
        event_(std::move(event)),
        stream_(std::move(stream)),
        device_address_(device_address),
        len_(len) {}
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  /// Takes over `other`'s mapping; `other` is empty afterwards.
  MappedBuffer(MappedBuffer&& other) noexcept
      : external_memory_(std::move(other.external_memory_)),
        event_(std::move(other.event_)),
        stream_(std::move(other.stream_)),
        device_address_(std::exchange(other.device_address_, 0)),
        len_(std::exchange(other.len_, 0)) {}
  /// Releases the mapping held, then takes over `other`'s.
  MappedBuffer& operator=(MappedBuffer&& other) noexcept {
    if (this != &other) {
      release();
      external_memory_ = std::move(other.external_memory_);
      event_ = std::move(other.event_);
      stream_ = std::move(other.stream_);
      device_address_ = std::exchange(other.device_address_, 0);
      len_ = std::exchange(other.len_, 0);
    }
    return *this;
  }
  ~MappedBuffer() { release(); }

  /// The memory the mapping was made from.
  const ExternalMemory& external_memory() const noexcept { return external_memory_; }
  /// The event the release waits for on stream().
  const CudaEvent& event() const noexcept { return event_; }
  /// The stream the mapping is used on.
  const abi::Shared<CudaStream>& stream() const noexcept { return stream_; }
  /// The mapping's device address (0 when empty).
  sys::CUdeviceptr device_address() const noexcept { return device_address_; }
  /// The mapping's length in bytes.
  std::size_t len() const noexcept { return len_; }

  // Binds, waits for the event on the stream, frees the mapping, then releases the external
  // memory, the event and the stream (errors recorded); empty afterwards.
  void release() noexcept;

 private:
  ExternalMemory external_memory_;
  CudaEvent event_;
  abi::Shared<CudaStream> stream_;
  sys::CUdeviceptr device_address_ = 0;
  std::size_t len_ = 0;
};

}  // namespace pelmo::gpu::driver::safe
