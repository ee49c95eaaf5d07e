/*
 * Creates, rebinds and releases a cuBLAS handle together with its share of the stream. create()
 * hands out only a handle that is already bound, and set_stream() later swaps handle binding and
 * share together. Failures of these calls come back as values.
 */
#include "gpu/cublas/safe/cuda_blas.h"

#include "gpu/cublas/result/result.h"

namespace pelmo::gpu::cublas::safe {

std::expected<void, CublasError> CudaBlas::HandleTraits::destroy(Handle handle) {
  return result::destroy_handle(handle);
}

std::expected<CudaBlas, CublasError> CudaBlas::create(
    abi::Shared<driver::safe::CudaStream> stream) {
  const driver::safe::CudaContext& context = *stream->context();
  if (auto bound = context.bind_to_thread(); !bound) context.record_error(bound.error());
  auto handle = result::create_handle();
  if (!handle) return std::unexpected(handle.error());
  CudaBlas blas(*handle, std::move(stream));
  // The object already owns the handle here, so release() can clean up. The parameter was moved
  // from, hence blas.stream_.
  if (auto bound = result::set_stream(blas.handle(), blas.stream_->stream_handle()); !bound) {
    blas.release();  // a handle that could not be bound is never handed out
    return std::unexpected(bound.error());
  }
  return blas;
}

std::expected<void, CublasError> CudaBlas::set_stream(
    abi::Shared<driver::safe::CudaStream> stream) {
  if (auto bound = result::set_stream(handle(), stream->stream_handle()); !bound) return bound;
  // Replaced only after cuBLAS accepted the new stream; earlier, a failed call would leave the
  // handle bound to a stream whose share is gone.
  stream_ = std::move(stream);
  return {};
}

std::expected<void, CublasError> CudaBlas::set_pointer_mode(sys::cublasPointerMode_t mode) {
  return result::set_pointer_mode(handle(), mode);
}

std::expected<sys::cublasPointerMode_t, CublasError> CudaBlas::get_pointer_mode() const {
  return result::get_pointer_mode(handle());
}

void CudaBlas::release() {
  handle_.reset();
  stream_.reset();
}

}  // namespace pelmo::gpu::cublas::safe
