/*
 * Turns cuBLASLt calls that report a status and write through out-pointers into functions that
 * return a value or an error. Creation functions start from a null object, let the library fill it
 * in and return it only on success; the set and destroy functions convert just the status. Nothing
 * here owns what it creates, so the caller must pass each object to its matching destroy function.
 * The heuristic query is the one operation that checks more than the returned status.
 */
#include "gpu/cublaslt/result/result.h"

#include "gpu/cublaslt/sys/sys.h"

namespace pelmo::gpu::cublaslt::result {
namespace {

// Takes the value by reference because callers pass the out-variable in the same expression as the
// call that fills it. Argument evaluation order is unspecified, so a by-value parameter could copy
// the null from before the call; the reference is read only once the call has finished.
template <class T>
Result<T> value_on_success(sys::cublasStatus_t status, const T& value) {
  return common::value_on_success<CublasError>(status, value);
}

}  // namespace

Result<sys::cublasLtHandle_t> create_handle() {
  sys::cublasLtHandle_t handle = nullptr;
  return value_on_success(sys::cublasLtCreate(&handle), handle);
}

// Ownership ends with the caller: this function gets a copy of the pointer and cannot null the
// caller's own.
Result<void> destroy_handle(sys::cublasLtHandle_t handle) {
  return to_result(sys::cublasLtDestroy(handle));
}

Result<sys::cublasLtMatrixLayout_t> create_matrix_layout(sys::cudaDataType data_type,
                                                         std::uint64_t rows, std::uint64_t cols,
                                                         std::int64_t ld) {
  sys::cublasLtMatrixLayout_t layout = nullptr;
  return value_on_success(sys::cublasLtMatrixLayoutCreate(&layout, data_type, rows, cols, ld),
                          layout);
}

// The value is untyped, so the compiler cannot check it: it must point to an object of the type
// the attribute expects, and size must be that object's size.
Result<void> set_matrix_layout_attribute(sys::cublasLtMatrixLayout_t layout,
                                         sys::cublasLtMatrixLayoutAttribute_t attr,
                                         const void* value, std::size_t size) {
  return to_result(sys::cublasLtMatrixLayoutSetAttribute(layout, attr, value, size));
}

Result<void> destroy_matrix_layout(sys::cublasLtMatrixLayout_t layout) {
  return to_result(sys::cublasLtMatrixLayoutDestroy(layout));
}

Result<sys::cublasLtMatmulDesc_t> create_matmul_desc(sys::cublasComputeType_t compute_type,
                                                     sys::cudaDataType_t scale_type) {
  sys::cublasLtMatmulDesc_t desc = nullptr;
  return value_on_success(sys::cublasLtMatmulDescCreate(&desc, compute_type, scale_type), desc);
}

// Same contract as for layout attributes: the pointed-to type and size have to fit the attribute.
Result<void> set_matmul_desc_attribute(sys::cublasLtMatmulDesc_t desc,
                                       sys::cublasLtMatmulDescAttributes_t attr, const void* value,
                                       std::size_t size) {
  return to_result(sys::cublasLtMatmulDescSetAttribute(desc, attr, value, size));
}

Result<void> destroy_matmul_desc(sys::cublasLtMatmulDesc_t desc) {
  return to_result(sys::cublasLtMatmulDescDestroy(desc));
}

Result<sys::cublasLtMatmulPreference_t> create_matmul_pref() {
  sys::cublasLtMatmulPreference_t pref = nullptr;
  return value_on_success(sys::cublasLtMatmulPreferenceCreate(&pref), pref);
}

Result<void> set_matmul_pref_attribute(sys::cublasLtMatmulPreference_t pref,
                                       sys::cublasLtMatmulPreferenceAttributes_t attr,
                                       const void* value, std::size_t size) {
  return to_result(sys::cublasLtMatmulPreferenceSetAttribute(pref, attr, value, size));
}

Result<void> destroy_matmul_pref(sys::cublasLtMatmulPreference_t pref) {
  return to_result(sys::cublasLtMatmulPreferenceDestroy(pref));
}

Result<sys::cublasLtMatmulHeuristicResult_t> get_matmul_algo_heuristic(
    sys::cublasLtHandle_t handle, sys::cublasLtMatmulDesc_t matmul_desc,
    sys::cublasLtMatrixLayout_t a_layout, sys::cublasLtMatrixLayout_t b_layout,
    sys::cublasLtMatrixLayout_t c_layout, sys::cublasLtMatrixLayout_t d_layout,
    sys::cublasLtMatmulPreference_t pref) {
  // Zeroed so that no field is indeterminate if the library writes nothing.
  sys::cublasLtMatmulHeuristicResult_t heuristic{};
  int returned = 0;
  // The 1 is the capacity of the result buffer, which is a single local struct; asking for more
  // would let the library write past it.
  if (auto asked = to_result(sys::cublasLtMatmulAlgoGetHeuristic(handle, matmul_desc, a_layout,
                                                                 b_layout, c_layout, d_layout, pref,
                                                                 1, &heuristic, &returned));
      !asked) {
    return std::unexpected(asked.error());
  }
  // A successful status can still come with zero results, in which case the struct holds no
  // algorithm. This must be tested before its state is read.
  if (returned == 0) return std::unexpected(CublasError(sys::CUBLAS_STATUS_NOT_SUPPORTED));
  // The entry carries its own status, separate from that of the query, so an algorithm is returned
  // only when call, count and state all agree.
  if (auto state = to_result(heuristic.state); !state) return std::unexpected(state.error());
  return heuristic;
}

Result<void> matmul(sys::cublasLtHandle_t handle, sys::cublasLtMatmulDesc_t matmul_desc,
                    const void* alpha, const void* beta, const void* a,
                    sys::cublasLtMatrixLayout_t a_layout, const void* b,
                    sys::cublasLtMatrixLayout_t b_layout, const void* c,
                    sys::cublasLtMatrixLayout_t c_layout, void* d,
                    sys::cublasLtMatrixLayout_t d_layout, const sys::cublasLtMatmulAlgo_t* algo,
                    void* workspace, std::size_t workspace_size, sys::cudaStream_t stream) {
  // The parameter order changes here: this function takes alpha and beta side by side, while the
  // library wants beta after B's layout. Both are const void pointers like the matrices, so a
  // swapped pair would compile without complaint.
  return to_result(sys::cublasLtMatmul(handle, matmul_desc, alpha, a, a_layout, b, b_layout, beta,
                                       c, c_layout, d, d_layout, algo, workspace, workspace_size,
                                       stream));
}

}  // namespace pelmo::gpu::cublaslt::result
