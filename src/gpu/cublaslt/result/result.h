// cuBLASLt's result layer: each operation calls the entry point it names and converts the status
// into this library's own CublasError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "gpu/cublaslt/result/error.h"
#include "gpu/cublaslt/sys/types.h"

namespace pelmo::gpu::cublaslt::result {

/// What every operation returns: its value, or the CublasError of a failing status.
template <class T>
using Result = std::expected<T, CublasError>;

/// cublasLtCreate.
[[nodiscard]] Result<sys::cublasLtHandle_t> create_handle();
/// cublasLtDestroy.
[[nodiscard]] Result<void> destroy_handle(sys::cublasLtHandle_t handle);

/// cublasLtMatrixLayoutCreate.
[[nodiscard]] Result<sys::cublasLtMatrixLayout_t> create_matrix_layout(sys::cudaDataType data_type,
                                                                       std::uint64_t rows,
                                                                       std::uint64_t cols,
                                                                       std::int64_t ld);
/// cublasLtMatrixLayoutSetAttribute.
[[nodiscard]] Result<void> set_matrix_layout_attribute(sys::cublasLtMatrixLayout_t layout,
                                                       sys::cublasLtMatrixLayoutAttribute_t attr,
                                                       const void* value, std::size_t size);
/// cublasLtMatrixLayoutDestroy.
[[nodiscard]] Result<void> destroy_matrix_layout(sys::cublasLtMatrixLayout_t layout);

/// cublasLtMatmulDescCreate.
[[nodiscard]] Result<sys::cublasLtMatmulDesc_t> create_matmul_desc(
    sys::cublasComputeType_t compute_type, sys::cudaDataType_t scale_type);
/// cublasLtMatmulDescSetAttribute.
[[nodiscard]] Result<void> set_matmul_desc_attribute(sys::cublasLtMatmulDesc_t desc,
                                                     sys::cublasLtMatmulDescAttributes_t attr,
                                                     const void* value, std::size_t size);
/// cublasLtMatmulDescDestroy.
[[nodiscard]] Result<void> destroy_matmul_desc(sys::cublasLtMatmulDesc_t desc);

/// cublasLtMatmulPreferenceCreate.
[[nodiscard]] Result<sys::cublasLtMatmulPreference_t> create_matmul_pref();
/// cublasLtMatmulPreferenceSetAttribute.
[[nodiscard]] Result<void> set_matmul_pref_attribute(sys::cublasLtMatmulPreference_t pref,
                                                     sys::cublasLtMatmulPreferenceAttributes_t attr,
                                                     const void* value, std::size_t size);
/// cublasLtMatmulPreferenceDestroy.
[[nodiscard]] Result<void> destroy_matmul_pref(sys::cublasLtMatmulPreference_t pref);

// Asks for exactly one algorithm. No algorithm found is CUBLAS_STATUS_NOT_SUPPORTED; a result
// whose own state is not success is that state.
[[nodiscard]] Result<sys::cublasLtMatmulHeuristicResult_t> get_matmul_algo_heuristic(
    sys::cublasLtHandle_t handle, sys::cublasLtMatmulDesc_t matmul_desc,
    sys::cublasLtMatrixLayout_t a_layout, sys::cublasLtMatrixLayout_t b_layout,
    sys::cublasLtMatrixLayout_t c_layout, sys::cublasLtMatrixLayout_t d_layout,
    sys::cublasLtMatmulPreference_t pref);

// D = alpha * op(A) op(B) + beta * C; the arguments reach cublasLtMatmul in its own order (beta
// after B's layout).
[[nodiscard]] Result<void> matmul(
    sys::cublasLtHandle_t handle, sys::cublasLtMatmulDesc_t matmul_desc, const void* alpha,
    const void* beta, const void* a, sys::cublasLtMatrixLayout_t a_layout, const void* b,
    sys::cublasLtMatrixLayout_t b_layout, const void* c, sys::cublasLtMatrixLayout_t c_layout,
    void* d, sys::cublasLtMatrixLayout_t d_layout, const sys::cublasLtMatmulAlgo_t* algo,
    void* workspace, std::size_t workspace_size, sys::cudaStream_t stream);

}  // namespace pelmo::gpu::cublaslt::result
