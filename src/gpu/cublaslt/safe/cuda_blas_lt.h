// CudaBlasLT (a cuBLASLt handle with its workspace and stream), the descriptors a matrix product
// is described with, and the algorithm heuristic over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "abi/shared.h"
#include "gpu/cublaslt/result/error.h"
#include "gpu/cublaslt/sys/types.h"
#include "gpu/driver/result/error.h"
#include "gpu/common/unique_handle.h"
#include "gpu/driver/safe/core/stream.h"

namespace pelmo::gpu::cublaslt::safe {

using driver::result::DriverError;
using result::CublasError;

// Device scratch memory for cuBLASLt: 4 MiB below compute capability 9, 32 MiB from 9 on,
// allocated on the stream like any buffer (so the context's limit and accounting apply).
class Workspace {
 public:
  static constexpr std::size_t kBytesBeforeHopper = std::size_t{4} << 20;  ///< major < 9
  static constexpr std::size_t kBytesFromHopper = std::size_t{32} << 20;   ///< major >= 9

  /// Binds the stream's context to this thread, reads its device's compute capability and
  /// allocates the workspace on `stream`; any failing step's error is returned.
  [[nodiscard]] static std::expected<Workspace, DriverError> create(
      const abi::Shared<driver::safe::CudaStream>& stream);

  /// The device memory.
  [[nodiscard]] const driver::safe::CudaSlice<std::uint8_t>& buffer() const noexcept {
    return buffer_;
  }
  /// The device memory, for passing to a matrix product.
  [[nodiscard]] driver::safe::CudaSlice<std::uint8_t>& buffer() noexcept { return buffer_; }
  /// Its size in bytes (one of the two constants above).
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  Workspace(driver::safe::CudaSlice<std::uint8_t> buffer, std::size_t size) noexcept
      : buffer_(std::move(buffer)), size_(size) {}

  driver::safe::CudaSlice<std::uint8_t> buffer_;
  std::size_t size_ = 0;
};

namespace detail {

template <class H, auto Destroy, const std::string_view& Failure>
struct DescriptorTraits {
  using Handle = H;
  static constexpr std::string_view kDestroyFailure = Failure;
  static std::expected<void, CublasError> destroy(Handle handle) { return Destroy(handle); }
};

inline constexpr std::string_view kNoPrefix = "";
inline constexpr std::string_view kLayoutFailure = "Unable to destroy matrix layout";
inline constexpr std::string_view kDescFailure = "Unable to destroy matmul desc";
inline constexpr std::string_view kPrefFailure = "Unable to destroy matmul pref";

std::expected<void, CublasError> destroy_handle(sys::cublasLtHandle_t handle);
std::expected<void, CublasError> destroy_layout(sys::cublasLtMatrixLayout_t layout);
std::expected<void, CublasError> destroy_desc(sys::cublasLtMatmulDesc_t desc);
std::expected<void, CublasError> destroy_pref(sys::cublasLtMatmulPreference_t pref);

}  // namespace detail

/// A cuBLASLt handle with its Workspace and the stream it was made for. Move-only; the handle is
/// destroyed with the object (a failure is fatal), then the workspace, then the stream reference.
class CudaBlasLT {
 public:
  // Creates the handle, then the workspace; a workspace that cannot be had is fatal.
  [[nodiscard]] static std::expected<CudaBlasLT, CublasError> create(
      abi::Shared<driver::safe::CudaStream> stream);

  CudaBlasLT(CudaBlasLT&&) noexcept = default;  ///< Takes over handle, workspace and stream.
  // Releases what this object held (handle, workspace, stream) before taking `other`'s.
  CudaBlasLT& operator=(CudaBlasLT&& other) noexcept {
    handle_ = std::move(other.handle_);
    workspace_ = std::move(other.workspace_);
    stream_ = std::move(other.stream_);
    return *this;
  }
  ~CudaBlasLT() = default;

  // Destroys the handle (if still held; a failure is fatal), then frees the workspace and drops
  // the stream.
  void release();

  /// The raw handle (null once released), still owned by this object.
  [[nodiscard]] sys::cublasLtHandle_t handle() const noexcept { return handle_.get(); }
  /// The workspace made for the handle.
  [[nodiscard]] const Workspace& workspace() const noexcept { return workspace_; }
  /// The workspace made for the handle.
  [[nodiscard]] Workspace& workspace() noexcept { return workspace_; }
  /// The stream the handle was made for (empty once released).
  [[nodiscard]] const abi::Shared<driver::safe::CudaStream>& stream() const noexcept {
    return stream_;
  }

 private:
  using HandleTraits =
      detail::DescriptorTraits<sys::cublasLtHandle_t, &detail::destroy_handle, detail::kNoPrefix>;

  CudaBlasLT(common::UniqueHandle<HandleTraits> handle, Workspace workspace,
             abi::Shared<driver::safe::CudaStream> stream) noexcept
      : stream_(std::move(stream)), workspace_(std::move(workspace)), handle_(std::move(handle)) {}

  // Destroyed in reverse: handle, workspace, stream.
  abi::Shared<driver::safe::CudaStream> stream_;
  Workspace workspace_;
  common::UniqueHandle<HandleTraits> handle_;
};

/// A cuBLASLt matrix layout descriptor, destroyed with the object (a failure is fatal).
class MatrixLayout {
 public:
  /// A `rows` x `cols` matrix of `data_type` with leading dimension `ld`; the library's status
  /// on failure.
  [[nodiscard]] static std::expected<MatrixLayout, CublasError> create(sys::cudaDataType data_type,
                                                                       std::uint64_t rows,
                                                                       std::uint64_t cols,
                                                                       std::int64_t ld);

  // Batch count (attribute 5), then the stride between batch members (attribute 6); the stride is
  // not set when the count could not be.
  [[nodiscard]] std::expected<void, CublasError> set_batch(std::int32_t batch_count,
                                                           std::int64_t stride);

  // Destroys the descriptor now; a failure is fatal.
  void release() { handle_.reset(); }
  /// The raw descriptor (null once released), still owned by this object.
  [[nodiscard]] sys::cublasLtMatrixLayout_t handle() const noexcept { return handle_.get(); }

 private:
  using Traits = detail::DescriptorTraits<sys::cublasLtMatrixLayout_t, &detail::destroy_layout,
                                          detail::kLayoutFailure>;
  explicit MatrixLayout(sys::cublasLtMatrixLayout_t handle) noexcept : handle_(handle) {}

  common::UniqueHandle<Traits> handle_;
};

/// Which input of a matrix product a setting is for.
enum class Operand { kA, kB };
/// The epilogue applied to a matrix product's result (with or without a bias).
enum class Activation { kNone, kRelu, kGelu };

/// A cuBLASLt matrix product descriptor, destroyed with the object (a failure is fatal).
class MatmulDesc {
 public:
  /// A descriptor computing in `compute_type` with scalars of `scale_type`; the library's status
  /// on failure.
  [[nodiscard]] static std::expected<MatmulDesc, CublasError> create(
      sys::cublasComputeType_t compute_type, sys::cudaDataType_t scale_type);

  // Whether `operand` is transposed (attribute 3 for A, 4 for B).
  [[nodiscard]] std::expected<void, CublasError> set_transpose(bool transpose, Operand operand);
  // The epilogue (attribute 7) for `activation`, with a bias when `bias` is given: the bias
  // pointer (attribute 8) and, if given, its batch stride (attribute 10) are set first. The first
  // failing call ends the operation.
  [[nodiscard]] std::expected<void, CublasError> set_epilogue(
      Activation activation, std::optional<driver::sys::CUdeviceptr> bias = std::nullopt,
      std::optional<std::int64_t> bias_stride = std::nullopt);

  /// Destroys the descriptor now; a failure is fatal.
  void release() { handle_.reset(); }
  /// The raw descriptor (null once released), still owned by this object.
  [[nodiscard]] sys::cublasLtMatmulDesc_t handle() const noexcept { return handle_.get(); }

 private:
  using Traits = detail::DescriptorTraits<sys::cublasLtMatmulDesc_t, &detail::destroy_desc,
                                          detail::kDescFailure>;
  explicit MatmulDesc(sys::cublasLtMatmulDesc_t handle) noexcept : handle_(handle) {}

  common::UniqueHandle<Traits> handle_;
};

/// A cuBLASLt algorithm preference, destroyed with the object (a failure is fatal).
class MatmulPref {
 public:
  /// A preference with the library's defaults; its status on failure.
  [[nodiscard]] static std::expected<MatmulPref, CublasError> create();

  // The most workspace the chosen algorithm may use (attribute 1).
  [[nodiscard]] std::expected<void, CublasError> set_workspace_size(std::uint64_t bytes);

  /// Destroys the preference now; a failure is fatal.
  void release() { handle_.reset(); }
  /// The raw preference (null once released), still owned by this object.
  [[nodiscard]] sys::cublasLtMatmulPreference_t handle() const noexcept { return handle_.get(); }

 private:
  using Traits = detail::DescriptorTraits<sys::cublasLtMatmulPreference_t, &detail::destroy_pref,
                                          detail::kPrefFailure>;
  explicit MatmulPref(sys::cublasLtMatmulPreference_t handle) noexcept : handle_(handle) {}

  common::UniqueHandle<Traits> handle_;
};

// The best algorithm for D = A B (+ C) as described; CUBLAS_STATUS_NOT_SUPPORTED when there is
// none.
[[nodiscard]] std::expected<sys::cublasLtMatmulHeuristicResult_t, CublasError>
get_matmul_algo_heuristic(const CudaBlasLT& blas, const MatmulDesc& desc, const MatrixLayout& a,
                          const MatrixLayout& b, const MatrixLayout& c, const MatrixLayout& d,
                          const MatmulPref& pref);

}  // namespace pelmo::gpu::cublaslt::safe
