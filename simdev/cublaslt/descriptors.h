// Descriptors of the simulated cuBLASLt and the matmul problem they describe.
//
// A descriptor is a table of attributes, each with the fixed byte size of NVIDIA's published
// interface. Setting an attribute checks its size; reading one supports the size query
// (sizeInBytes 0) as NVIDIA's library does. `plan_matmul` turns a matmul description and four
// layouts into the shapes, strides and options of one f32 product, or into the status that
// cuBLASLt gives for a problem it cannot run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>

#include "cublas/gemm.h"
#include "gpu/cublaslt/sys/status.h"

namespace pelmo::simdev::lt {

namespace lt_api = ::pelmo::gpu::cublaslt::sys;

// cuBLAS statuses used here (cublasStatus_t, which cuBLASLt reports).
namespace status {
inline constexpr int kSuccess = lt_api::CUBLAS_STATUS_SUCCESS;
inline constexpr int kInvalidValue = lt_api::CUBLAS_STATUS_INVALID_VALUE;
inline constexpr int kNotSupported = lt_api::CUBLAS_STATUS_NOT_SUPPORTED;
}  // namespace status

struct AttributeDef {
  int id;
  unsigned size;
  std::uint64_t initial;  // little-endian bit pattern of the default value
};

class Attributes {
 public:
  explicit Attributes(std::span<const AttributeDef> defs);

  // kInvalidValue for an unknown attribute, a size that is not the attribute's, or a null buffer.
  [[nodiscard]] int set(int id, const void* buffer, std::size_t size);
  // Writes the attribute's size to *written (if given); with size 0 only that. kInvalidValue for
  // an unknown attribute or a buffer smaller than the attribute.
  [[nodiscard]] int get(int id, void* buffer, std::size_t size, std::size_t* written) const;

  template <class T>
  T value(int id) const {
    T out{};
    std::uint64_t bits = values_.at(id).bits;
    static_assert(sizeof(T) <= sizeof(bits));
    __builtin_memcpy(&out, &bits, sizeof(T));
    return out;
  }

 private:
  struct Slot {
    unsigned size;
    std::uint64_t bits;
  };
  std::map<int, Slot> values_;
};

// Attribute numbers (cuBLASLt's attribute enumerators).
namespace layout_attr {
inline constexpr int kType = lt_api::CUBLASLT_MATRIX_LAYOUT_TYPE;
inline constexpr int kOrder = lt_api::CUBLASLT_MATRIX_LAYOUT_ORDER;
inline constexpr int kRows = lt_api::CUBLASLT_MATRIX_LAYOUT_ROWS;
inline constexpr int kCols = lt_api::CUBLASLT_MATRIX_LAYOUT_COLS;
inline constexpr int kLd = lt_api::CUBLASLT_MATRIX_LAYOUT_LD;
inline constexpr int kBatchCount = lt_api::CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT;
inline constexpr int kBatchStride = lt_api::CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET;
inline constexpr int kPlaneOffset = lt_api::CUBLASLT_MATRIX_LAYOUT_PLANE_OFFSET;
}  // namespace layout_attr
namespace desc_attr {
inline constexpr int kComputeType = lt_api::CUBLASLT_MATMUL_DESC_COMPUTE_TYPE;
inline constexpr int kScaleType = lt_api::CUBLASLT_MATMUL_DESC_SCALE_TYPE;
inline constexpr int kPointerMode = lt_api::CUBLASLT_MATMUL_DESC_POINTER_MODE;
inline constexpr int kTransA = lt_api::CUBLASLT_MATMUL_DESC_TRANSA;
inline constexpr int kTransB = lt_api::CUBLASLT_MATMUL_DESC_TRANSB;
inline constexpr int kTransC = lt_api::CUBLASLT_MATMUL_DESC_TRANSC;
inline constexpr int kFillMode = lt_api::CUBLASLT_MATMUL_DESC_FILL_MODE;
inline constexpr int kEpilogue = lt_api::CUBLASLT_MATMUL_DESC_EPILOGUE;
inline constexpr int kBiasPointer = lt_api::CUBLASLT_MATMUL_DESC_BIAS_POINTER;
inline constexpr int kBiasBatchStride = lt_api::CUBLASLT_MATMUL_DESC_BIAS_BATCH_STRIDE;
inline constexpr int kEpilogueAuxPointer = lt_api::CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_POINTER;
inline constexpr int kEpilogueAuxLd = lt_api::CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD;
inline constexpr int kEpilogueAuxBatchStride =
    lt_api::CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_BATCH_STRIDE;
inline constexpr int kAlphaVectorBatchStride =
    lt_api::CUBLASLT_MATMUL_DESC_ALPHA_VECTOR_BATCH_STRIDE;
inline constexpr int kSmCountTarget = lt_api::CUBLASLT_MATMUL_DESC_SM_COUNT_TARGET;
inline constexpr int kAScalePointer = lt_api::CUBLASLT_MATMUL_DESC_A_SCALE_POINTER;
inline constexpr int kBScalePointer = lt_api::CUBLASLT_MATMUL_DESC_B_SCALE_POINTER;
inline constexpr int kCScalePointer = lt_api::CUBLASLT_MATMUL_DESC_C_SCALE_POINTER;
inline constexpr int kDScalePointer = lt_api::CUBLASLT_MATMUL_DESC_D_SCALE_POINTER;
inline constexpr int kAmaxDPointer = lt_api::CUBLASLT_MATMUL_DESC_AMAX_D_POINTER;
inline constexpr int kEpilogueAuxDataType = lt_api::CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_DATA_TYPE;
inline constexpr int kEpilogueAuxScalePointer =
    lt_api::CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_SCALE_POINTER;
inline constexpr int kEpilogueAuxAmaxPointer =
    lt_api::CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_AMAX_POINTER;
inline constexpr int kFastAccum = lt_api::CUBLASLT_MATMUL_DESC_FAST_ACCUM;
inline constexpr int kBiasDataType = lt_api::CUBLASLT_MATMUL_DESC_BIAS_DATA_TYPE;
}  // namespace desc_attr
namespace pref_attr {
inline constexpr int kSearchMode = lt_api::CUBLASLT_MATMUL_PREF_SEARCH_MODE;
inline constexpr int kMaxWorkspaceBytes = lt_api::CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES;
inline constexpr int kReductionSchemeMask = lt_api::CUBLASLT_MATMUL_PREF_REDUCTION_SCHEME_MASK;
inline constexpr int kMinAlignmentABytes = lt_api::CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES;
inline constexpr int kMinAlignmentBBytes = lt_api::CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES;
inline constexpr int kMinAlignmentCBytes = lt_api::CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES;
inline constexpr int kMinAlignmentDBytes = lt_api::CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES;
inline constexpr int kMaxWavesCount = lt_api::CUBLASLT_MATMUL_PREF_MAX_WAVES_COUNT;
inline constexpr int kImplMask = lt_api::CUBLASLT_MATMUL_PREF_IMPL_MASK;
}  // namespace pref_attr

[[nodiscard]] std::span<const AttributeDef> layout_attributes();
[[nodiscard]] std::span<const AttributeDef> desc_attributes();
[[nodiscard]] std::span<const AttributeDef> pref_attributes();

// cudaDataType / cublasComputeType_t values used here.
inline constexpr int kDataR32F = ::pelmo::gpu::runtime::sys::CUDA_R_32F;
inline constexpr int kNoType = -1;

// Makes the attribute set of a new layout / description (the creation arguments are attributes).
[[nodiscard]] Attributes make_layout(int type, std::uint64_t rows, std::uint64_t cols,
                                     std::int64_t ld);
[[nodiscard]] Attributes make_desc(int compute_type, int scale_type);
[[nodiscard]] Attributes make_pref();

// One operand as the product sees it: element (r, c) of batch b at
// base + b * batch_stride + r * row_stride + c * col_stride (in elements).
struct Operand {
  std::int64_t rows = 0, cols = 0;
  std::int64_t row_stride = 1, col_stride = 1;
  std::int64_t batch_stride = 0;
  // Elements from the base that the operand's batches span (0 for an empty operand).
  std::uint64_t extent = 0;

  template <class T>
  blas::MatrixView<T> view(T* base, std::int64_t batch) const {
    return {base == nullptr ? nullptr : base + batch * batch_stride, rows, cols, row_stride,
            col_stride};
  }
};

struct MatmulPlan {
  Operand a, b, c, d;  // a and b already op()-applied: a is m x k, b is k x n
  std::int64_t m = 0, n = 0, k = 0;
  std::int64_t batch_count = 1;
  bool device_scalars = false;  // alpha and beta are device pointers
  blas::Activation activation = blas::Activation::kNone;
  bool has_bias = false;
  std::uint64_t bias_pointer = 0;
  std::int64_t bias_batch_stride = 0;
};

[[nodiscard]] std::expected<MatmulPlan, int> plan_matmul(const Attributes& desc,
                                                         const Attributes& a, const Attributes& b,
                                                         const Attributes& c, const Attributes& d);

// Host addresses of the operands' first elements (bias null when the plan has none).
struct MatmulData {
  const float* a = nullptr;
  const float* b = nullptr;
  const float* c = nullptr;
  float* d = nullptr;
  const float* bias = nullptr;
  float alpha = 1.0f;
  float beta = 0.0f;
};

// Computes columns [first_col, last_col) of batch `batch` of
// D = epilogue(alpha * op(A) op(B) + beta * C). Columns and batches are independent, so callers
// may spread them over threads.
void run_matmul(const MatmulPlan& plan, const MatmulData& data, std::int64_t batch,
                std::int64_t first_col, std::int64_t last_col);

}  // namespace pelmo::simdev::lt
