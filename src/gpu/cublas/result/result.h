// cuBLAS's result layer: each operation calls the entry point it names (through its metered
// wrapper) with the entry point's own arguments, in its order, and converts the status.
#pragma once

#include <expected>

#include "gpu/cublas/result/error.h"
#include "gpu/cublas/sys/types.h"

namespace pelmo::gpu::cublas::result {

/// What every operation returns: its value, or the CublasError of a failing status.
template <class T>
using Result = std::expected<T, CublasError>;

/// cublasCreate_v2.
[[nodiscard]] Result<sys::cublasHandle_t> create_handle();
/// cublasDestroy_v2.
[[nodiscard]] Result<void> destroy_handle(sys::cublasHandle_t handle);
/// cublasSetStream_v2.
[[nodiscard]] Result<void> set_stream(sys::cublasHandle_t handle, sys::cudaStream_t stream);
/// cublasSetPointerMode_v2.
[[nodiscard]] Result<void> set_pointer_mode(sys::cublasHandle_t handle,
                                            sys::cublasPointerMode_t mode);
/// cublasGetPointerMode_v2.
[[nodiscard]] Result<sys::cublasPointerMode_t> get_pointer_mode(sys::cublasHandle_t handle);

/// cublasSgemv_v2.
[[nodiscard]] Result<void> sgemv(sys::cublasHandle_t handle, sys::cublasOperation_t trans, int m,
                                 int n, const float* alpha, const float* a, int lda, const float* x,
                                 int incx, const float* beta, float* y, int incy);
/// cublasDgemv_v2.
[[nodiscard]] Result<void> dgemv(sys::cublasHandle_t handle, sys::cublasOperation_t trans, int m,
                                 int n, const double* alpha, const double* a, int lda,
                                 const double* x, int incx, const double* beta, double* y,
                                 int incy);
/// cublasSgemm_v2.
[[nodiscard]] Result<void> sgemm(sys::cublasHandle_t handle, sys::cublasOperation_t transa,
                                 sys::cublasOperation_t transb, int m, int n, int k,
                                 const float* alpha, const float* a, int lda, const float* b,
                                 int ldb, const float* beta, float* c, int ldc);
/// cublasDgemm_v2.
[[nodiscard]] Result<void> dgemm(sys::cublasHandle_t handle, sys::cublasOperation_t transa,
                                 sys::cublasOperation_t transb, int m, int n, int k,
                                 const double* alpha, const double* a, int lda, const double* b,
                                 int ldb, const double* beta, double* c, int ldc);
/// cublasSgemmStridedBatched.
[[nodiscard]] Result<void> sgemm_strided_batched(sys::cublasHandle_t handle,
                                                 sys::cublasOperation_t transa,
                                                 sys::cublasOperation_t transb, int m, int n, int k,
                                                 const float* alpha, const float* a, int lda,
                                                 long long stride_a, const float* b, int ldb,
                                                 long long stride_b, const float* beta, float* c,
                                                 int ldc, long long stride_c, int batch_count);
/// cublasDgemmStridedBatched.
[[nodiscard]] Result<void> dgemm_strided_batched(sys::cublasHandle_t handle,
                                                 sys::cublasOperation_t transa,
                                                 sys::cublasOperation_t transb, int m, int n, int k,
                                                 const double* alpha, const double* a, int lda,
                                                 long long stride_a, const double* b, int ldb,
                                                 long long stride_b, const double* beta, double* c,
                                                 int ldc, long long stride_c, int batch_count);
/// cublasGemmEx.
[[nodiscard]] Result<void> gemm_ex(sys::cublasHandle_t handle, sys::cublasOperation_t transa,
                                   sys::cublasOperation_t transb, int m, int n, int k,
                                   const void* alpha, const void* a, sys::cudaDataType a_type,
                                   int lda, const void* b, sys::cudaDataType b_type, int ldb,
                                   const void* beta, void* c, sys::cudaDataType c_type, int ldc,
                                   sys::cublasComputeType_t compute_type,
                                   sys::cublasGemmAlgo_t algo);
/// cublasGemmStridedBatchedEx.
[[nodiscard]] Result<void> gemm_strided_batched_ex(
    sys::cublasHandle_t handle, sys::cublasOperation_t transa, sys::cublasOperation_t transb, int m,
    int n, int k, const void* alpha, const void* a, sys::cudaDataType a_type, int lda,
    long long stride_a, const void* b, sys::cudaDataType b_type, int ldb, long long stride_b,
    const void* beta, void* c, sys::cudaDataType c_type, int ldc, long long stride_c,
    int batch_count, sys::cublasComputeType_t compute_type, sys::cublasGemmAlgo_t algo);

}  // namespace pelmo::gpu::cublas::result
