// Types of cuBLASLt, declared by us after NVIDIA's published interface (CUDA 12). cuBLASLt
// reports cuBLAS's status type and takes the runtime's data types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "gpu/cublas/sys/types.h"
#include "gpu/runtime/sys/types.h"

namespace pelmo::gpu::cublaslt::sys {

using std::int64_t;
using std::size_t;
using std::uint64_t;
using FILE = std::FILE;

using cublas::sys::cublasComputeType_t;
using cublas::sys::cublasStatus_t;
using runtime::sys::cudaDataType;
using runtime::sys::cudaDataType_t;
using runtime::sys::cudaStream_t;
using runtime::sys::libraryPropertyType;

// Left incomplete on purpose of use: code here can hold and pass pointers to these but not look
// inside or delete them. Separate types let the compiler reject a layout passed where a descriptor
// is expected.
struct cublasLtContext;
struct cublasLtMatmulDescOpaque_t;
struct cublasLtMatrixLayoutOpaque_t;
struct cublasLtMatmulPreferenceOpaque_t;
struct cublasLtMatrixTransformDescOpaque_t;
using cublasLtHandle_t = cublasLtContext*;
using cublasLtMatmulDesc_t = cublasLtMatmulDescOpaque_t*;
using cublasLtMatrixLayout_t = cublasLtMatrixLayoutOpaque_t*;
using cublasLtMatmulPreference_t = cublasLtMatmulPreferenceOpaque_t*;
using cublasLtMatrixTransformDesc_t = cublasLtMatrixTransformDescOpaque_t*;

// An algorithm is an opaque 64-byte value the library fills and reads back.
struct cublasLtMatmulAlgo_t {
  uint64_t data[8];
};

// The library writes this structure through a pointer, so field order and widths are part of the
// binary interface and must not change.
struct cublasLtMatmulHeuristicResult_t {
  cublasLtMatmulAlgo_t algo;
  size_t workspaceSize;
  // The status of this one result, separate from the status the query returns; both must be
  // success before algo is used.
  cublasStatus_t state;
  float wavesCount;
  int reserved[4];
};

// The numbers are passed to the library as they are, so they are spelled out and the gaps at 9 and
// 16 must stay; numbering by position would address other attributes.
enum cublasLtMatmulDescAttributes_t : int {
  CUBLASLT_MATMUL_DESC_COMPUTE_TYPE = 0,
  CUBLASLT_MATMUL_DESC_SCALE_TYPE = 1,
  CUBLASLT_MATMUL_DESC_POINTER_MODE = 2,
  CUBLASLT_MATMUL_DESC_TRANSA = 3,
  CUBLASLT_MATMUL_DESC_TRANSB = 4,
  CUBLASLT_MATMUL_DESC_TRANSC = 5,
  CUBLASLT_MATMUL_DESC_FILL_MODE = 6,
  CUBLASLT_MATMUL_DESC_EPILOGUE = 7,
  CUBLASLT_MATMUL_DESC_BIAS_POINTER = 8,
  // Describes batches of the bias vector, so it has a meaning only together with the bias pointer.
  CUBLASLT_MATMUL_DESC_BIAS_BATCH_STRIDE = 10,
  CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_POINTER = 11,
  CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD = 12,
  CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_BATCH_STRIDE = 13,
  CUBLASLT_MATMUL_DESC_ALPHA_VECTOR_BATCH_STRIDE = 14,
  CUBLASLT_MATMUL_DESC_SM_COUNT_TARGET = 15,
  CUBLASLT_MATMUL_DESC_A_SCALE_POINTER = 17,
  CUBLASLT_MATMUL_DESC_B_SCALE_POINTER = 18,
  CUBLASLT_MATMUL_DESC_C_SCALE_POINTER = 19,
  CUBLASLT_MATMUL_DESC_D_SCALE_POINTER = 20,
  CUBLASLT_MATMUL_DESC_AMAX_D_POINTER = 21,
  CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_DATA_TYPE = 22,
  CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_SCALE_POINTER = 23,
  CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_AMAX_POINTER = 24,
  CUBLASLT_MATMUL_DESC_FAST_ACCUM = 25,
  CUBLASLT_MATMUL_DESC_BIAS_DATA_TYPE = 26,
};

enum cublasLtMatrixLayoutAttribute_t : int {
  CUBLASLT_MATRIX_LAYOUT_TYPE = 0,
  CUBLASLT_MATRIX_LAYOUT_ORDER = 1,
  CUBLASLT_MATRIX_LAYOUT_ROWS = 2,
  CUBLASLT_MATRIX_LAYOUT_COLS = 3,
  // With column order this is the distance between column starts, in elements: at 6, row 1 of
  // column 2 lies at 1 + 2 * 6 = 13.
  CUBLASLT_MATRIX_LAYOUT_LD = 4,
  CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT = 5,
  CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET = 6,
  CUBLASLT_MATRIX_LAYOUT_PLANE_OFFSET = 7,
};

// The gaps at 2, 4, 10 and 11 must be kept for the same reason as above.
enum cublasLtMatmulPreferenceAttributes_t : int {
  CUBLASLT_MATMUL_PREF_SEARCH_MODE = 0,
  CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES = 1,
  CUBLASLT_MATMUL_PREF_REDUCTION_SCHEME_MASK = 3,
  CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES = 5,
  CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES = 6,
  CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES = 7,
  CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES = 8,
  CUBLASLT_MATMUL_PREF_MAX_WAVES_COUNT = 9,
  CUBLASLT_MATMUL_PREF_IMPL_MASK = 12,
};

// Values of CUBLASLT_MATMUL_DESC_POINTER_MODE.
enum cublasLtPointerMode_t : int {
  // Tells whether alpha and beta are read through host or device pointers.
  CUBLASLT_POINTER_MODE_HOST = 0,
  CUBLASLT_POINTER_MODE_DEVICE = 1,
};

// Values of CUBLASLT_MATRIX_LAYOUT_ORDER.
enum cublasLtOrder_t : int {
  CUBLASLT_ORDER_COL = 0,
  CUBLASLT_ORDER_ROW = 1,
};

// Bits of CUBLASLT_MATMUL_PREF_REDUCTION_SCHEME_MASK.
enum cublasLtReductionScheme_t : int {
  CUBLASLT_REDUCTION_SCHEME_MASK = 0x7,
};

// Values of CUBLASLT_MATMUL_DESC_EPILOGUE.
enum cublasLtEpilogue_t : int {
  // No epilogue is 1, not 0, and is not combined with others: a bias alone is 4, while ReLU and
  // GELU with bias are 2 | 4 = 6 and 32 | 4 = 36.
  CUBLASLT_EPILOGUE_DEFAULT = 1,
  CUBLASLT_EPILOGUE_RELU = 2,
  CUBLASLT_EPILOGUE_BIAS = 4,
  CUBLASLT_EPILOGUE_RELU_BIAS = 6,
  CUBLASLT_EPILOGUE_GELU = 32,
  CUBLASLT_EPILOGUE_GELU_BIAS = 36,
};

// Enumerations that this code base passes through without naming a value.
enum cublasLtMatmulAlgoCapAttributes_t : int {};
// The fixed underlying type lets such an enumeration hold any int although it names no value.
enum cublasLtMatmulAlgoConfigAttributes_t : int {};
enum cublasLtMatrixTransformDescAttributes_t : int {};

using cublasLtLoggerCallback_t = void (*)(int logLevel, const char* functionName,
                                          const char* message);

}  // namespace pelmo::gpu::cublaslt::sys
