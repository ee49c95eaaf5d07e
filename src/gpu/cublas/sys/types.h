// Types of cuBLAS, declared by us after NVIDIA's published interface (CUDA 12).
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/runtime/sys/types.h"

namespace pelmo::gpu::cublas::sys {

using std::int64_t;
using std::size_t;

// The status enum (shared with cuBLASLt); its enumerators live in status.h.
enum cublasStatus_t : int;

using runtime::sys::cudaDataType;
using runtime::sys::cudaDataType_t;
using runtime::sys::cudaStream_t;
using runtime::sys::libraryPropertyType;

// Left incomplete on purpose of use: callers can hold and pass the pointer but never look inside
// or create one themselves.
struct cublasContext;
using cublasHandle_t = cublasContext*;

// NVIDIA's float2 / double2, with their alignment.
struct alignas(8) cuFloatComplex {
  // Two floats alone would align to 4 bytes; the 8-byte alignment matches the whole struct's size.
  float x;
  float y;
};
using cuComplex = cuFloatComplex;
// Aligned to its full 16 bytes, where two doubles alone would get 8.
struct alignas(16) cuDoubleComplex {
  double x;
  double y;
};

// What is applied to a matrix operand before the product: nothing, transpose, conjugate transpose
// or conjugate.
enum cublasOperation_t : int {
  CUBLAS_OP_N = 0,
  CUBLAS_OP_T = 1,
  CUBLAS_OP_C = 2,
  CUBLAS_OP_CONJG = 3,
};

// Which triangle of a symmetric or triangular matrix is referenced.
enum cublasFillMode_t : int {
  CUBLAS_FILL_MODE_LOWER = 0,
  CUBLAS_FILL_MODE_UPPER = 1,
  CUBLAS_FILL_MODE_FULL = 2,
};

// With UNIT the diagonal is taken to be ones and the stored diagonal is not read.
enum cublasDiagType_t : int {
  CUBLAS_DIAG_NON_UNIT = 0,
  CUBLAS_DIAG_UNIT = 1,
};

enum cublasSideMode_t : int {
  CUBLAS_SIDE_LEFT = 0,
  CUBLAS_SIDE_RIGHT = 1,
};

// Decides how scalar pointers are interpreted, so a host address passed in DEVICE mode is wrong.
enum cublasPointerMode_t : int {
  CUBLAS_POINTER_MODE_HOST = 0,
  CUBLAS_POINTER_MODE_DEVICE = 1,
};

enum cublasAtomicsMode_t : int {
  CUBLAS_ATOMICS_NOT_ALLOWED = 0,
  CUBLAS_ATOMICS_ALLOWED = 1,
};

enum cublasGemmAlgo_t : int {
  CUBLAS_GEMM_DEFAULT = -1,
  CUBLAS_GEMM_ALGO23 = 23,
  CUBLAS_GEMM_DEFAULT_TENSOR_OP = 99,
  CUBLAS_GEMM_ALGO15_TENSOR_OP = 115,
};

enum cublasMath_t : int {
  CUBLAS_DEFAULT_MATH = 0,
  CUBLAS_TENSOR_OP_MATH = 1,
  CUBLAS_PEDANTIC_MATH = 2,
  CUBLAS_TF32_TENSOR_OP_MATH = 3,
  CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION = 16,
};

// Values are not contiguous (66, 67 and 76 are absent), so they cannot serve as array indexes.
enum cublasComputeType_t : int {
  CUBLAS_COMPUTE_16F = 64,
  CUBLAS_COMPUTE_16F_PEDANTIC = 65,
  CUBLAS_COMPUTE_32F = 68,
  CUBLAS_COMPUTE_32F_PEDANTIC = 69,
  CUBLAS_COMPUTE_64F = 70,
  CUBLAS_COMPUTE_64F_PEDANTIC = 71,
  CUBLAS_COMPUTE_32I = 72,
  CUBLAS_COMPUTE_32I_PEDANTIC = 73,
  CUBLAS_COMPUTE_32F_FAST_16F = 74,
  CUBLAS_COMPUTE_32F_FAST_16BF = 75,
  CUBLAS_COMPUTE_32F_FAST_TF32 = 77,
};

using cublasLogCallback = void (*)(const char* msg);

}  // namespace pelmo::gpu::cublas::sys
