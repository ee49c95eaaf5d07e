/*
 * Owns the objects a cuBLASLt matrix product needs: the library handle with its workspace and
 * stream, the matrix layouts, the product descriptor and the preferences. Each create() makes the
 * raw object through the result layer and wraps it at once, and the setters write single
 * attributes into it. The algorithm query at the end then reads the raw handles out of all of
 * these, so layouts, descriptor and preferences have to be configured before it is called.
 */
#include "gpu/cublaslt/safe/cuda_blas_lt.h"

#include <string>

#include "common/panic.h"
#include "gpu/cublaslt/result/result.h"

namespace pelmo::gpu::cublaslt::safe {
namespace {

// The cublasLtEpilogue_t value, passed as the 32-bit integer the attribute holds.
std::int32_t epilogue_value(Activation activation, bool with_bias) {
  // The epilogue combines activation and bias in one value, so each activation needs two cases:
  // kRelu with a bias gives RELU_BIAS, without one RELU.
  switch (activation) {
    case Activation::kRelu:
      return with_bias ? sys::CUBLASLT_EPILOGUE_RELU_BIAS : sys::CUBLASLT_EPILOGUE_RELU;
    case Activation::kGelu:
      return with_bias ? sys::CUBLASLT_EPILOGUE_GELU_BIAS : sys::CUBLASLT_EPILOGUE_GELU;
    case Activation::kNone:
      // Leaves the switch for the shared return below, where the bias alone decides between BIAS
      // and DEFAULT.
      break;
  }
  return with_bias ? sys::CUBLASLT_EPILOGUE_BIAS : sys::CUBLASLT_EPILOGUE_DEFAULT;
}

// Passes the value's address and its static size, so the argument's type decides how many bytes
// are announced: an std::int32_t gives 4, an std::int64_t gives 8. Convert to the attribute's
// exact type before calling.
template <class T>
std::expected<void, CublasError> set_desc(sys::cublasLtMatmulDesc_t desc,
                                          sys::cublasLtMatmulDescAttributes_t attribute,
                                          const T& value) {
  return result::set_matmul_desc_attribute(desc, attribute, &value, sizeof value);
}

}  // namespace

namespace detail {

std::expected<void, CublasError> destroy_handle(sys::cublasLtHandle_t handle) {
  return result::destroy_handle(handle);
}
std::expected<void, CublasError> destroy_layout(sys::cublasLtMatrixLayout_t layout) {
  return result::destroy_matrix_layout(layout);
}
std::expected<void, CublasError> destroy_desc(sys::cublasLtMatmulDesc_t desc) {
  return result::destroy_matmul_desc(desc);
}
std::expected<void, CublasError> destroy_pref(sys::cublasLtMatmulPreference_t pref) {
  return result::destroy_matmul_pref(pref);
}

}  // namespace detail

// Allocates on the device of the stream's context, with a size that depends on the GPU generation.
// Each failing step returns its DriverError and leaves nothing allocated.
std::expected<Workspace, DriverError> Workspace::create(
    const abi::Shared<driver::safe::CudaStream>& stream) {
  const driver::safe::CudaContext& context = *stream->context();
  // The context must be current on this thread before the driver work that follows; here a failed
  // binding ends the creation.
  if (auto bound = context.bind_to_thread(); !bound) return std::unexpected(bound.error());
  const auto major = context.attribute(driver::sys::CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR);
  if (!major) return std::unexpected(major.error());
  // Decided by the major compute capability alone: 8 selects kBytesBeforeHopper, 9 and above
  // kBytesFromHopper.
  const std::size_t size = *major < 9 ? kBytesBeforeHopper : kBytesFromHopper;
  auto buffer = stream->alloc<std::uint8_t>(size);
  if (!buffer) return std::unexpected(buffer.error());
  return Workspace(std::move(*buffer), size);
}

// Builds handle, workspace and stream share in that order. Only a failed handle creation is
// returned as an error; a failed workspace is fatal, since its DriverError does not fit this
// return type.
std::expected<CudaBlasLT, CublasError> CudaBlasLT::create(
    abi::Shared<driver::safe::CudaStream> stream) {
  auto created = result::create_handle();
  if (!created) return std::unexpected(created.error());
  // Owned from here on, so the handle cannot be lost while the workspace is being made.
  common::UniqueHandle<HandleTraits> handle(*created);
  auto workspace = Workspace::create(stream);
  if (!workspace) {
    // Destroys the handle explicitly before the panic, not leaving it to stack unwinding.
    handle.reset();
    panic(to_string(workspace.error()));
  }
  // The stream is moved only now because Workspace::create still needed it above.
  return CudaBlasLT(std::move(handle), std::move(*workspace), std::move(stream));
}

// Goes from dependent to dependency: the handle first, then the workspace buffer that was
// allocated through the stream, and the stream share last.
void CudaBlasLT::release() {
  handle_.reset();
  workspace_.buffer().release();
  stream_.reset();
}

std::expected<MatrixLayout, CublasError> MatrixLayout::create(sys::cudaDataType data_type,
                                                              std::uint64_t rows,
                                                              std::uint64_t cols, std::int64_t ld) {
  auto layout = result::create_matrix_layout(data_type, rows, cols, ld);
  if (!layout) return std::unexpected(layout.error());
  return MatrixLayout(*layout);
}

// Writes two attributes in turn. If the second fails, the batch count is already set, so after an
// error the layout may be half changed.
std::expected<void, CublasError> MatrixLayout::set_batch(std::int32_t batch_count,
                                                         std::int64_t stride) {
  if (auto set = result::set_matrix_layout_attribute(
          handle(), sys::CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &batch_count, sizeof batch_count);
      !set) {
    return set;
  }
  return result::set_matrix_layout_attribute(
      handle(), sys::CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET, &stride, sizeof stride);
}

std::expected<MatmulDesc, CublasError> MatmulDesc::create(sys::cublasComputeType_t compute_type,
                                                          sys::cudaDataType_t scale_type) {
  auto desc = result::create_matmul_desc(compute_type, scale_type);
  if (!desc) return std::unexpected(desc.error());
  return MatmulDesc(*desc);
}

std::expected<void, CublasError> MatmulDesc::set_transpose(bool transpose, Operand operand) {
  // Widened to a named 32-bit integer because set_desc takes both the address and the size from
  // it.
  const std::int32_t value = transpose ? cublas::sys::CUBLAS_OP_T : cublas::sys::CUBLAS_OP_N;
  return set_desc(
      handle(),
      operand == Operand::kA ? sys::CUBLASLT_MATMUL_DESC_TRANSA : sys::CUBLASLT_MATMUL_DESC_TRANSB,
      value);
}

// Sets the bias attributes first and the epilogue that uses them last. An error stops at once, but
// attributes written before it stay set. A stride given without a bias is ignored, and calling
// without a bias does not clear a pointer set earlier.
std::expected<void, CublasError> MatmulDesc::set_epilogue(
    Activation activation, std::optional<driver::sys::CUdeviceptr> bias,
    std::optional<std::int64_t> bias_stride) {
  if (bias) {
    const void* bias_pointer = reinterpret_cast<const void*>(*bias);
    // The attribute is the device address itself, so what is passed is the address of this local
    // pointer variable, not the bias data.
    if (auto set = set_desc(handle(), sys::CUBLASLT_MATMUL_DESC_BIAS_POINTER, bias_pointer); !set) {
      return set;
    }
    if (bias_stride) {
      if (auto set = set_desc(handle(), sys::CUBLASLT_MATMUL_DESC_BIAS_BATCH_STRIDE, *bias_stride);
          !set) {
        return set;
      }
    }
  }
  // The presence of a bias picks the variant: kGelu with one gives GELU_BIAS, kNone without one
  // gives DEFAULT.
  return set_desc(handle(), sys::CUBLASLT_MATMUL_DESC_EPILOGUE,
                  epilogue_value(activation, bias.has_value()));
}

std::expected<MatmulPref, CublasError> MatmulPref::create() {
  auto pref = result::create_matmul_pref();
  if (!pref) return std::unexpected(pref.error());
  return MatmulPref(*pref);
}

// Sets the upper limit on workspace that the algorithm query may assume; it should not exceed the
// buffer later handed to the product.
std::expected<void, CublasError> MatmulPref::set_workspace_size(std::uint64_t bytes) {
  return result::set_matmul_pref_attribute(handle(), sys::CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
                                           &bytes, sizeof bytes);
}

// Borrows all objects for the call only. The order matters: A, B, C, then D as the output layout,
// all of one type, so a mix-up would not be caught at compile time.
std::expected<sys::cublasLtMatmulHeuristicResult_t, CublasError> get_matmul_algo_heuristic(
    const CudaBlasLT& blas, const MatmulDesc& desc, const MatrixLayout& a, const MatrixLayout& b,
    const MatrixLayout& c, const MatrixLayout& d, const MatmulPref& pref) {
  return result::get_matmul_algo_heuristic(blas.handle(), desc.handle(), a.handle(), b.handle(),
                                           c.handle(), d.handle(), pref.handle());
}

}  // namespace pelmo::gpu::cublaslt::safe
