// CudaBlas: a cuBLAS handle bound to the stream it works on.
#pragma once

#include <expected>

#include "abi/shared.h"
#include "gpu/cublas/result/error.h"
#include "gpu/cublas/sys/types.h"
#include "gpu/common/unique_handle.h"
#include "gpu/driver/safe/core/stream.h"

namespace pelmo::gpu::cublas::safe {

using result::CublasError;

/// A cuBLAS handle bound to the stream it works on, whose share it holds. Move-only; the handle
/// is destroyed with the object (a failure is fatal), then the stream reference is dropped.
class CudaBlas {
 public:
  // Binds the stream's context to this thread (a failure goes to the context's pending error,
  // for the next operation to report), creates the handle and binds it to the stream.
  [[nodiscard]] static std::expected<CudaBlas, CublasError> create(
      abi::Shared<driver::safe::CudaStream> stream);

  CudaBlas(CudaBlas&& other) noexcept = default;  ///< Takes over handle and stream.
  // Releases what this object held (handle first, then its stream) before taking `other`'s.
  CudaBlas& operator=(CudaBlas&& other) noexcept {
    handle_ = std::move(other.handle_);
    stream_ = std::move(other.stream_);
    return *this;
  }
  ~CudaBlas() = default;

  // Binds the handle to `stream` and keeps it in place of the old one. On failure the handle
  // stays bound to the old stream, which is kept.
  [[nodiscard]] std::expected<void, CublasError> set_stream(
      abi::Shared<driver::safe::CudaStream> stream);
  /// Whether scalars (alpha, beta) are read from host or device memory (cublasSetPointerMode).
  [[nodiscard]] std::expected<void, CublasError> set_pointer_mode(sys::cublasPointerMode_t mode);
  /// The pointer mode now in effect.
  [[nodiscard]] std::expected<sys::cublasPointerMode_t, CublasError> get_pointer_mode() const;

  // Destroys the handle (if still held), then drops the stream. A failed destruction is fatal.
  void release();

  /// The raw handle (null once released), still owned by this object.
  [[nodiscard]] sys::cublasHandle_t handle() const noexcept { return handle_.get(); }
  /// The stream the handle is bound to.
  [[nodiscard]] const abi::Shared<driver::safe::CudaStream>& stream() const noexcept {
    return stream_;
  }

 private:
  struct HandleTraits {
    using Handle = sys::cublasHandle_t;
    static constexpr std::string_view kDestroyFailure = "";
    static std::expected<void, CublasError> destroy(Handle handle);
  };

  CudaBlas(sys::cublasHandle_t handle, abi::Shared<driver::safe::CudaStream> stream) noexcept
      : stream_(std::move(stream)), handle_(handle) {}

  // Declared before the handle, so the handle is destroyed first.
  abi::Shared<driver::safe::CudaStream> stream_;
  common::UniqueHandle<HandleTraits> handle_;
};

}  // namespace pelmo::gpu::cublas::safe
