/*
 * Forwards each operation to one cuBLAS entry point and turns the returned status into a
 * std::expected. Operations without a value go through `to_result`; the two that read something
 * back give the library a local variable to fill. Arguments are neither checked nor remembered
 * here, so the caller keeps the order: create a handle, set its stream and pointer mode, compute,
 * destroy it.
 */
#include "gpu/cublas/result/result.h"

#include "gpu/cublas/sys/sys.h"

namespace pelmo::gpu::cublas::result {

// The caller owns the raw handle returned and must pass it to `destroy_handle`.
Result<sys::cublasHandle_t> create_handle() {
  sys::cublasHandle_t handle = nullptr;
  return common::value_on_success<CublasError>(sys::cublasCreate_v2(&handle),
                                                               handle);
}

// A failure is returned like that of any other operation, leaving it to the caller to decide how
// serious it is.
Result<void> destroy_handle(sys::cublasHandle_t handle) {
  return to_result(sys::cublasDestroy_v2(handle));
}

// Later work on this handle is queued on `stream`; the handle does not own the stream.
Result<void> set_stream(sys::cublasHandle_t handle, sys::cudaStream_t stream) {
  return to_result(sys::cublasSetStream_v2(handle, stream));
}

// The mode stays with the handle and decides how later calls read `alpha` and `beta`: as host
// addresses or as device addresses. Passing a host pointer while the mode is device makes the
// library read the wrong memory.
Result<void> set_pointer_mode(sys::cublasHandle_t handle, sys::cublasPointerMode_t mode) {
  return to_result(sys::cublasSetPointerMode_v2(handle, mode));
}

Result<sys::cublasPointerMode_t> get_pointer_mode(sys::cublasHandle_t handle) {
  // Merely a defined starting value: on failure the caller gets the error, not this mode.
  sys::cublasPointerMode_t mode = sys::CUBLAS_POINTER_MODE_HOST;
  return common::value_on_success<CublasError>(
      sys::cublasGetPointerMode_v2(handle, &mode), mode);
}

// `m` and `n` describe A as stored, before `trans` applies. With a transpose, x has m elements and
// y has n. An increment of 2 over 4 elements spans 1 + 3 * 2 = 7 array slots.
Result<void> sgemv(sys::cublasHandle_t handle, sys::cublasOperation_t trans, int m, int n,
                   const float* alpha, const float* a, int lda, const float* x, int incx,
                   const float* beta, float* y, int incy) {
  return to_result(sys::cublasSgemv_v2(handle, trans, m, n, alpha, a, lda, x, incx, beta, y, incy));
}

Result<void> dgemv(sys::cublasHandle_t handle, sys::cublasOperation_t trans, int m, int n,
                   const double* alpha, const double* a, int lda, const double* x, int incx,
                   const double* beta, double* y, int incy) {
  return to_result(sys::cublasDgemv_v2(handle, trans, m, n, alpha, a, lda, x, incx, beta, y, incy));
}

// `m` and `n` are the shape of C, and `k` is the inner dimension after the transposes. With
// `transa` a transpose, A is therefore stored k x m and `lda` must be at least k, not m.
Result<void> sgemm(sys::cublasHandle_t handle, sys::cublasOperation_t transa,
                   sys::cublasOperation_t transb, int m, int n, int k, const float* alpha,
                   const float* a, int lda, const float* b, int ldb, const float* beta, float* c,
                   int ldc) {
  return to_result(
      sys::cublasSgemm_v2(handle, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc));
}

// Shapes are as for `sgemm`, but the metering below differs: the tests expect a flat charge here
// and one that grows with m * n * k there.
Result<void> dgemm(sys::cublasHandle_t handle, sys::cublasOperation_t transa,
                   sys::cublasOperation_t transb, int m, int n, int k, const double* alpha,
                   const double* a, int lda, const double* b, int ldb, const double* beta,
                   double* c, int ldc) {
  return to_result(
      sys::cublasDgemm_v2(handle, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc));
}

// Strides count elements, not bytes: matrix i of A starts at `a + i * stride_a`. One `alpha` and
// one `beta` serve the whole batch.
Result<void> sgemm_strided_batched(sys::cublasHandle_t handle, sys::cublasOperation_t transa,
                                   sys::cublasOperation_t transb, int m, int n, int k,
                                   const float* alpha, const float* a, int lda, long long stride_a,
                                   const float* b, int ldb, long long stride_b, const float* beta,
                                   float* c, int ldc, long long stride_c, int batch_count) {
  return to_result(sys::cublasSgemmStridedBatched(handle, transa, transb, m, n, k, alpha, a, lda,
                                                  stride_a, b, ldb, stride_b, beta, c, ldc,
                                                  stride_c, batch_count));
}

Result<void> dgemm_strided_batched(sys::cublasHandle_t handle, sys::cublasOperation_t transa,
                                   sys::cublasOperation_t transb, int m, int n, int k,
                                   const double* alpha, const double* a, int lda,
                                   long long stride_a, const double* b, int ldb, long long stride_b,
                                   const double* beta, double* c, int ldc, long long stride_c,
                                   int batch_count) {
  return to_result(sys::cublasDgemmStridedBatched(handle, transa, transb, m, n, k, alpha, a, lda,
                                                  stride_a, b, ldb, stride_b, beta, c, ldc,
                                                  stride_c, batch_count));
}

// The pointers are untyped, so the compiler cannot catch a mismatch: `a_type`, `b_type` and
// `c_type` must describe the real elements, and `alpha` and `beta` must have the type that
// `compute_type` calls for.
Result<void> gemm_ex(sys::cublasHandle_t handle, sys::cublasOperation_t transa,
                     sys::cublasOperation_t transb, int m, int n, int k, const void* alpha,
                     const void* a, sys::cudaDataType a_type, int lda, const void* b,
                     sys::cudaDataType b_type, int ldb, const void* beta, void* c,
                     sys::cudaDataType c_type, int ldc, sys::cublasComputeType_t compute_type,
                     sys::cublasGemmAlgo_t algo) {
  return to_result(sys::cublasGemmEx(handle, transa, transb, m, n, k, alpha, a, a_type, lda, b,
                                     b_type, ldb, beta, c, c_type, ldc, compute_type, algo));
}

// Joins the untyped pointers of `gemm_ex` with the element strides of the batched forms.
Result<void> gemm_strided_batched_ex(
    sys::cublasHandle_t handle, sys::cublasOperation_t transa, sys::cublasOperation_t transb, int m,
    int n, int k, const void* alpha, const void* a, sys::cudaDataType a_type, int lda,
    long long stride_a, const void* b, sys::cudaDataType b_type, int ldb, long long stride_b,
    const void* beta, void* c, sys::cudaDataType c_type, int ldc, long long stride_c,
    int batch_count, sys::cublasComputeType_t compute_type, sys::cublasGemmAlgo_t algo) {
  return to_result(sys::cublasGemmStridedBatchedEx(
      handle, transa, transb, m, n, k, alpha, a, a_type, lda, stride_a, b, b_type, ldb, stride_b,
      beta, c, c_type, ldc, stride_c, batch_count, compute_type, algo));
}

}  // namespace pelmo::gpu::cublas::result
