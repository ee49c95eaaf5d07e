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

struct cublasLtMatmulHeuristicResult_t {
  cublasLtMatmulAlgo_t algo;
  size_t workspaceSize;
  cublasStatus_t state;
  float wavesCount;
  int reserved[4];
};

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
  CUBLASLT_MATMUL_DESC_BIAS_BATCH_STRIDE = 10,
  CUBLASLT_MATMUL_DESC_BIAS_DATA_TYPE = 26,
};

enum cublasLtMatrixLayoutAttribute_t : int {
  CUBLASLT_MATRIX_LAYOUT_TYPE = 0,
  CUBLASLT_MATRIX_LAYOUT_ORDER = 1,
  CUBLASLT_MATRIX_LAYOUT_ROWS = 2,
  CUBLASLT_MATRIX_LAYOUT_COLS = 3,
  CUBLASLT_MATRIX_LAYOUT_LD = 4,
  CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT = 5,
  CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET = 6,
  CUBLASLT_MATRIX_LAYOUT_PLANE_OFFSET = 7,
};

enum cublasLtMatmulPreferenceAttributes_t : int {
  CUBLASLT_MATMUL_PREF_SEARCH_MODE = 0,
  CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES = 1,
};

// Enumerations that this code base passes through without naming a value.
enum cublasLtMatmulAlgoCapAttributes_t : int {};
enum cublasLtMatmulAlgoConfigAttributes_t : int {};
enum cublasLtMatrixTransformDescAttributes_t : int {};

using cublasLtLoggerCallback_t = void (*)(int logLevel, const char* functionName,
                                          const char* message);

}  // namespace pelmo::gpu::cublaslt::sys
