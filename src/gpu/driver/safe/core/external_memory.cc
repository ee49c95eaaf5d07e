/*
 * Turns imported memory into a device mapping and tears both down again. Mapping moves the
 * ExternalMemory into the MappedBuffer, so the memory outlives its mapping; a driver failure on
 * the way releases what was acquired. Teardown runs in the opposite order, with errors recorded in
 * the context.
 */
#include "gpu/driver/safe/core/external_memory.h"

#include "common/panic.h"
#include "gpu/driver/result/result.h"
#include "gpu/driver/sys/status.h"

namespace pelmo::gpu::driver::safe {

void ExternalMemory::release() noexcept {
  if (sys::CUexternalMemory handle = std::exchange(external_memory_handle_, nullptr);
      handle != nullptr && context_) {
    context_->bind_for_release();
    if (auto destroyed = result::external_memory::destroy_external_memory(handle); !destroyed) {
      context_->record_error(destroyed.error());
    }
  }
  size_ = 0;
  file_descriptor_ = -1;
  context_.reset();
}

std::expected<MappedBuffer, DriverError> ExternalMemory::map_all() && {
  return std::move(*this).map_range(0, size_);
}

std::expected<MappedBuffer, DriverError> ExternalMemory::map_range(std::uint64_t start,
                                                                   std::uint64_t end) && {
  if (start > size_) panic("assertion failed: range.start as u64 <= self.size");
  if (end > size_) panic("assertion failed: range.end as u64 <= self.size");
  if (!context_) return std::unexpected(error_of_code(sys::CUDA_ERROR_INVALID_HANDLE));
  // A reversed range counts as empty: start 8 and end 4 give 0, where the unsigned subtraction
  // would wrap to a huge length.
  const std::uint64_t len = end < start ? 0 : end - start;
  auto address = result::external_memory::get_mapped_buffer(external_memory_handle_, start, len);
  if (!address) {
    release();
    return std::unexpected(address.error());
  }
  auto event = context_->new_event();
  if (!event) {
    // The mapping has no owner yet: free it before the memory it maps.
    if (auto freed = result::memory_free(*address); !freed) context_->record_error(freed.error());
    release();
    return std::unexpected(event.error());
  }
  abi::Shared<CudaStream> stream = context_->default_stream();
  return MappedBuffer(std::move(*this), std::move(*event), std::move(stream), *address,
                      static_cast<std::size_t>(len));
}

void MappedBuffer::release() noexcept {
  // A null stream marks an empty buffer, so repeated releases stop here.
  if (!stream_) return;
  // Borrowed through stream_, which is why the stream is reset last.
  const CudaContext& context = *stream_->context();
  context.bind_for_release();
  if (auto waited = stream_->wait(event_); !waited) context.record_error(waited.error());
  // The mapping goes before the external memory behind it is destroyed, and after the stream has
  // been told to wait for the event.
  if (auto freed = result::memory_free(device_address_); !freed) context.record_error(freed.error());
  device_address_ = 0;
  len_ = 0;
  external_memory_.release();
  event_.release();
  stream_.reset();
}

}  // namespace pelmo::gpu::driver::safe
