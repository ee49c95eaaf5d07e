// The simulated cuBLAS: handles with a stream and a pointer mode, and the level-2/3 routines this
// system uses (gemv, gemm, their strided-batched forms, GemmEx) for f32 and f64, computed on the
// CPU in column-major order as NVIDIA's library defines them.
//
// Arguments are checked when the call is made, as cuBLAS does (CUBLAS_STATUS_INVALID_VALUE for bad
// dimensions, leading dimensions, increments or operations); device operands are checked by the
// core's memory checker, and a bad one fails the call with CUBLAS_STATUS_EXECUTION_FAILED (the
// kernel could not have run) and is recorded in the checker's report. The product itself is
// queued on the handle's stream, so it runs in order with the stream's other work. In device
// pointer mode alpha and beta are read when the work runs.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/core.h"
#include "cublas/device_work.h"
#include "cublas/gemm.h"
#include "cublas/status_text.h"
#include "core/handle_table.h"
#include "cudart/library_version.h"
#include "gpu/cublas/sys/status.h"
#include "gpu/cublas/sys/types.h"

using namespace pelmo::gpu::cublas::sys;
namespace simdev = pelmo::simdev;
namespace blas = pelmo::simdev::blas;

// Checks each BLAS call on the calling thread and queues the arithmetic as one closure on the
// handle's stream. The exported functions are thin: they log through SIMDEV_ENTER, pack their
// arguments into a GemmCall or GemvCall, and pass it to run_gemm or run_gemv, with GemmEx first
// choosing the precision. Those two take a snapshot of the handle, validate sizes, check the
// device spans, and enqueue work that splits the result into chunks. The setters and getters share
// two templates that look the handle up and lock it.
#define SIMDEV_EXPORT extern "C" PELMO_SIMDEV_API

// Logs the call and returns an injected status, as every simulated entry point starts.
#define SIMDEV_ENTER(...)                                                                 \
  if (int injected = simdev::enter(__func__, simdev::args({__VA_ARGS__})); injected != 0) \
  return static_cast<cublasStatus_t>(injected)

namespace {

// `mutex` guards the four settings. Only `stream` and `pointer_mode` influence the routines here;
// the math and atomics modes are stored so that their getters can return them. A null stream is
// the default stream.
struct Handle {
  std::mutex mutex;
  cudaStream_t stream = nullptr;
  cublasPointerMode_t pointer_mode = CUBLAS_POINTER_MODE_HOST;
  cublasMath_t math_mode = CUBLAS_DEFAULT_MATH;
  cublasAtomicsMode_t atomics_mode = CUBLAS_ATOMICS_NOT_ALLOWED;
};

simdev::HandleTable<Handle>& handles() {
  // Never destroyed: stream workers may still run queued work while the process exits.
  static auto* table = new simdev::HandleTable<Handle>(0xB1);
  return *table;
}

// Writes one setting of a handle (when `valid`) / reads one, under the handle's lock.
template <class T>
cublasStatus_t set_setting(cublasHandle_t handle, T Handle::*field, T value, bool valid) {
  // The shared_ptr keeps the Handle alive through the call even if another thread destroys it. The
  // lookup comes before the `valid` test, so an unknown handle reports NOT_INITIALIZED even when
  // the value is bad too.
  std::shared_ptr<Handle> h = handles().find(handle);
  if (!h) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!valid) return CUBLAS_STATUS_INVALID_VALUE;
  std::lock_guard lock(h->mutex);
  (*h).*field = value;
  return CUBLAS_STATUS_SUCCESS;
}
template <class T>
cublasStatus_t get_setting(cublasHandle_t handle, T Handle::*field, T* out) {
  std::shared_ptr<Handle> h = handles().find(handle);
  if (!h) return CUBLAS_STATUS_NOT_INITIALIZED;
  // Tested after the handle, in the same order as set_setting, so a bad handle takes precedence
  // over a null output pointer.
  if (out == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  std::lock_guard lock(h->mutex);
  *out = (*h).*field;
  return CUBLAS_STATUS_SUCCESS;
}

// What a routine needs from its handle, read once at the call.
struct HandleState {
  cudaStream_t stream;
  cublasPointerMode_t pointer_mode;
};
std::optional<HandleState> state_of(cublasHandle_t handle) {
  std::shared_ptr<Handle> h = handles().find(handle);
  if (!h) return std::nullopt;
  // Both fields are read under one lock, so a concurrent setter cannot change one of them between
  // the two reads.
  std::lock_guard lock(h->mutex);
  return HandleState{h->stream, h->pointer_mode};
}

// Takes an int so that a value outside the enumeration can be tested. An empty result means the
// operation is not accepted, which callers turn into INVALID_VALUE; it is distinct from a
// contained false, which means "not transposed".
std::optional<bool> transposed(int operation) {
  switch (operation) {
    case CUBLAS_OP_N:
      return false;
    case CUBLAS_OP_T:
    case CUBLAS_OP_C:  // the same as T for real matrices
      return true;
    default:
      return std::nullopt;
  }
}

// alpha or beta: the value itself in host pointer mode, its checked device span in device mode.
template <class T>
struct Scalar {
  T value{};
  std::optional<simdev::DeviceSpan> device;

  // Called from the queued work. In host mode it returns the copy made at the call, so the caller
  // may reuse its variable at once; in device mode it loads the value then, so earlier work on the
  // stream can still produce it.
  T read() const {
    if (!device) return value;
    T out;
    std::memcpy(&out, device->data, sizeof out);
    return out;
  }
};

// Reads or checks one scalar according to the pointer mode. The pointer must not be null in host
// mode, because it is copied from directly; run_gemm and run_gemv test that first. An empty result
// means the device check failed.
template <class T>
std::optional<Scalar<T>> scalar_of(const void* pointer, cublasPointerMode_t mode,
                                   std::string_view entry, std::string_view role) {
  if (mode == CUBLAS_POINTER_MODE_HOST) {
    Scalar<T> s;
    // memcpy takes the bytes from an untyped pointer, so T alone decides how many are read: 4 for
    // float, 8 for double.
    std::memcpy(&s.value, pointer, sizeof(T));
    return s;
  }
  auto span = simdev::checked_span(pointer, sizeof(T), entry, role);
  if (!span) return std::nullopt;
  return Scalar<T>{T{}, std::move(span)};
}

// Checks a strided operand of `batches` column-major matrices (`rows` x `cols`, leading
// dimension `ld`) and returns its span (empty for an empty operand).
template <class T>
std::optional<simdev::DeviceSpan> matrix_span(const void* pointer, std::int64_t rows,
                                              std::int64_t cols, std::int64_t ld,
                                              std::int64_t stride, std::int64_t batches,
                                              std::string_view entry, std::string_view role) {
  // An empty operand succeeds without its pointer being looked at, so a gemm with k = 0 may pass
  // null for A and B. The result must be an engaged optional, since an empty one means a failed
  // check.
  if (rows == 0 || cols == 0) return simdev::DeviceSpan{};
  // The last column needs only its `rows` elements, not the padding up to `ld`. For 3 x 4 with ld
  // 5 that is 3 * 5 + 3 = 18 elements rather than 20, so a buffer ending right after the last
  // entry is accepted.
  const auto extent = static_cast<std::uint64_t>((cols - 1) * ld + rows);
  // Widens the extent of one matrix to that of the whole batch. `e.first` moves the start in
  // elements, hence the cast to T* before it is added, and the length is converted to bytes for
  // the checker.
  const simdev::StridedExtent e = simdev::strided_extent(extent, stride, batches);
  return simdev::checked_span(static_cast<const T*>(pointer) + e.first, e.elements * sizeof(T),
                              entry, role);
}

// A vector of `count` elements with increment `inc` spans 1 + (count - 1) * |inc| elements from
// its pointer, whatever the increment's sign.
template <class T>
std::optional<simdev::DeviceSpan> vector_span(const void* pointer, std::int64_t count,
                                              std::int64_t inc, std::int64_t stride,
                                              std::int64_t batches, std::string_view entry,
                                              std::string_view role) {
  // The vector is treated as a 1 x count matrix whose leading dimension is |inc|. Four elements
  // with increment -2 give step 2 and (4 - 1) * 2 + 1 = 7 elements.
  const std::int64_t step = inc < 0 ? -inc : inc;
  return matrix_span<T>(pointer, 1, count, step, stride, batches, entry, role);
}

// Carries the arguments of all gemm forms. Sizes are 64-bit, so the int and int64_t entry points
// share one implementation; the plain forms pass stride 0 and one batch. The entry macros fill it
// by position, so reordering fields means changing every initializer. Strides count elements, not
// bytes.
struct GemmCall {
  const char* entry;
  cublasHandle_t handle;
  int transa, transb;
  std::int64_t m, n, k;
  const void* alpha;
  const void* a;
  std::int64_t lda, stride_a;
  const void* b;
  std::int64_t ldb, stride_b;
  const void* beta;
  void* c;
  std::int64_t ldc, stride_c;
  std::int64_t batches;
};

// Returns the first error in a fixed order: handle, operations and sizes, leading dimensions, null
// scalars, device memory. Nothing is queued unless all of them pass, and success means the product
// was queued, not that it has run.
template <class T>
cublasStatus_t run_gemm(const GemmCall& g) {
  std::optional<HandleState> state = state_of(g.handle);
  if (!state) return CUBLAS_STATUS_NOT_INITIALIZED;
  const std::optional<bool> ta = transposed(g.transa), tb = transposed(g.transb);
  if (!ta || !tb || g.m < 0 || g.n < 0 || g.k < 0 || g.batches < 0) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // Dimensions of A and B as stored, before the operation is applied. With transa = T, m = 2 and k
  // = 3, op(A) is 2 x 3, so the stored A is 3 x 2 and lda must be at least 3.
  const std::int64_t a_rows = *ta ? g.k : g.m, a_cols = *ta ? g.m : g.k;
  const std::int64_t b_rows = *tb ? g.n : g.k, b_cols = *tb ? g.k : g.n;
  // The floor of 1 means a leading dimension of 0 is refused even when the matrix has no rows.
  if (g.lda < std::max<std::int64_t>(1, a_rows) || g.ldb < std::max<std::int64_t>(1, b_rows) ||
      g.ldc < std::max<std::int64_t>(1, g.m)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // Comes after the size checks, so a bad leading dimension is reported even for an empty product,
  // but before the pointer checks, so null pointers are fine here. k = 0 does not return: C still
  // has to be scaled by beta.
  if (g.m == 0 || g.n == 0 || g.batches == 0) return CUBLAS_STATUS_SUCCESS;
  if (g.alpha == nullptr || g.beta == nullptr) return CUBLAS_STATUS_INVALID_VALUE;

  // All five operands are checked before any result is tested, so one call with several bad
  // operands has each of them examined rather than stopping at the first.
  auto alpha = scalar_of<T>(g.alpha, state->pointer_mode, g.entry, "alpha");
  auto beta = scalar_of<T>(g.beta, state->pointer_mode, g.entry, "beta");
  // A and B are checked with their stored dimensions, C with m x n, since C is never transposed.
  auto a = matrix_span<T>(g.a, a_rows, a_cols, g.lda, g.stride_a, g.batches, g.entry, "A");
  auto b = matrix_span<T>(g.b, b_rows, b_cols, g.ldb, g.stride_b, g.batches, g.entry, "B");
  auto c = matrix_span<T>(g.c, g.m, g.n, g.ldc, g.stride_c, g.batches, g.entry, "C");
  if (!alpha || !beta || !a || !b || !c) return CUBLAS_STATUS_EXECUTION_FAILED;

  // Everything is captured by value because the caller's frame is gone when the worker runs this.
  // `keep` is not read in the body; it holds the checked spans for as long as the work item
  // exists. `g.entry` can be copied as a pointer because the entry macros pass a string literal.
  auto work = [g, ta = *ta, tb = *tb, alpha = std::move(*alpha), beta = std::move(*beta),
               keep = std::array{std::move(*a), std::move(*b), std::move(*c)}] {
    // Read once, before the work is split, so every chunk uses the same alpha and beta.
    const T alpha_value = alpha.read(), beta_value = beta.read();
    const std::int64_t a_rows = ta ? g.k : g.m, a_cols = ta ? g.m : g.k;
    const std::int64_t b_rows = tb ? g.n : g.k, b_cols = tb ? g.k : g.n;
    // Splits the n columns of C in each batch into ranges. Ranges do not overlap, so chunks write
    // separate columns and need no lock. m * k is the number of multiply-adds that one column
    // takes.
    simdev::for_column_chunks(
        g.batches, g.n, g.m * g.k, [&](std::int64_t batch, std::int64_t first, std::int64_t last) {
          // Strides are added to typed pointers and so count elements: batch 2 with stride 12
          // starts at element 24. Plain calls have one batch, number 0, so their stride of 0 has
          // no effect.
          const T* a_base = static_cast<const T*>(g.a) + batch * g.stride_a;
          const T* b_base = static_cast<const T*>(g.b) + batch * g.stride_b;
          T* c_base = static_cast<T*>(g.c) + batch * g.stride_c;
          // C appears twice, as a read-only view for the beta term and as the writable result;
          // both cover the same memory. A and B are described by their stored dimensions plus the
          // transpose flag.
          blas::GemmProblem<T> p{blas::column_major(a_base, a_rows, a_cols, g.lda, ta),
                                 blas::column_major(b_base, b_rows, b_cols, g.ldb, tb),
                                 blas::column_major<const T>(c_base, g.m, g.n, g.ldc, false),
                                 blas::column_major(c_base, g.m, g.n, g.ldc, false),
                                 alpha_value,
                                 beta_value};
          blas::gemm_columns(p, first, last);
        },
        blas::kMinColumnsPerPiece<T>);
  };
  // enqueue resolves the stream again, so this fails if the stream was destroyed after it was set
  // on the handle, or if the default stream has no active context.
  if (simdev::enqueue(state->stream, std::move(work)) != 0) return CUBLAS_STATUS_EXECUTION_FAILED;
  return CUBLAS_STATUS_SUCCESS;
}

// The gemv counterpart of GemmCall, also filled by position. m and n are the dimensions of A as
// stored, whatever `trans` is; the lengths of x and y are derived from them in run_gemv.
struct GemvCall {
  const char* entry;
  cublasHandle_t handle;
  int trans;
  std::int64_t m, n;
  const void* alpha;
  const void* a;
  std::int64_t lda, stride_a;
  const void* x;
  std::int64_t incx, stride_x;
  const void* beta;
  void* y;
  std::int64_t incy, stride_y;
  std::int64_t batches;
};

// Follows the same order of checks as run_gemm and queues its work the same way.
template <class T>
cublasStatus_t run_gemv(const GemvCall& g) {
  std::optional<HandleState> state = state_of(g.handle);
  if (!state) return CUBLAS_STATUS_NOT_INITIALIZED;
  const std::optional<bool> t = transposed(g.trans);
  // lda is compared with m for either operation, because m is the number of stored rows. A zero
  // increment is refused, since it would place all elements of a vector at one address; negative
  // ones are allowed.
  if (!t || g.m < 0 || g.n < 0 || g.lda < std::max<std::int64_t>(1, g.m) || g.incx == 0 ||
      g.incy == 0 || g.batches < 0) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // With m or n equal to 0 the call succeeds and y is left as it is, not even scaled by beta.
  if (g.m == 0 || g.n == 0 || g.batches == 0) return CUBLAS_STATUS_SUCCESS;
  if (g.alpha == nullptr || g.beta == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  // For a 3 x 5 matrix, N takes 5 elements of x and produces 3 of y; T takes 3 and produces 5.
  const std::int64_t x_len = *t ? g.m : g.n, y_len = *t ? g.n : g.m;

  auto alpha = scalar_of<T>(g.alpha, state->pointer_mode, g.entry, "alpha");
  auto beta = scalar_of<T>(g.beta, state->pointer_mode, g.entry, "beta");
  auto a = matrix_span<T>(g.a, g.m, g.n, g.lda, g.stride_a, g.batches, g.entry, "A");
  // The checks use the lengths after the operation, so swapping N for T on a matrix that is not
  // square also changes how much of x and y must be valid.
  auto x = vector_span<T>(g.x, x_len, g.incx, g.stride_x, g.batches, g.entry, "x");
  auto y = vector_span<T>(g.y, y_len, g.incy, g.stride_y, g.batches, g.entry, "y");
  if (!alpha || !beta || !a || !x || !y) return CUBLAS_STATUS_EXECUTION_FAILED;

  // Unlike the stored dimensions, x_len and y_len already reflect the operation, so they are
  // captured rather than worked out again. `keep` holds the checked spans until the work item is
  // dropped.
  auto work = [g, t = *t, x_len, y_len, alpha = std::move(*alpha), beta = std::move(*beta),
               keep = std::array{std::move(*a), std::move(*x), std::move(*y)}] {
    const T alpha_value = alpha.read(), beta_value = beta.read();
    // The split is over the elements of y, each costing x_len multiply-adds. Ranges within a batch
    // do not overlap, so the chunks write different elements.
    simdev::for_column_chunks(
        g.batches, y_len, x_len, [&](std::int64_t batch, std::int64_t first, std::int64_t last) {
          // Vector pointers get the batch offset and then a starting offset from the length and
          // increment, because BLAS walks a vector with a negative increment from its far end:
          // with 4 elements and increment -2, the first one is 6 elements past the pointer.
          blas::GemvProblem<T> p{
              blas::column_major(static_cast<const T*>(g.a) + batch * g.stride_a, g.m, g.n, g.lda,
                                 t),
              static_cast<const T*>(g.x) + batch * g.stride_x + blas::vector_origin(x_len, g.incx),
              g.incx,
              static_cast<T*>(g.y) + batch * g.stride_y + blas::vector_origin(y_len, g.incy),
              g.incy,
              alpha_value,
              beta_value};
          blas::gemv_rows(p, first, last);
        });
  };
  if (simdev::enqueue(state->stream, std::move(work)) != 0) return CUBLAS_STATUS_EXECUTION_FAILED;
  return CUBLAS_STATUS_SUCCESS;
}

// GemmEx: the precision its types select, or the status for a combination not simulated.
enum class Precision { kF32, kF64 };
// All three matrix types must match the compute type's own width; mixed combinations such as f32
// inputs with an f64 result yield nothing.
std::optional<Precision> ex_precision(cudaDataType a, cudaDataType b, cudaDataType c,
                                      cublasComputeType_t compute) {
  using pelmo::gpu::runtime::sys::CUDA_R_32F;
  using pelmo::gpu::runtime::sys::CUDA_R_64F;
  switch (compute) {
    // The FAST variants permit reduced precision but do not require it, so they are computed in
    // plain f32 like the others.
    case CUBLAS_COMPUTE_32F:
    case CUBLAS_COMPUTE_32F_PEDANTIC:
    case CUBLAS_COMPUTE_32F_FAST_16F:
    case CUBLAS_COMPUTE_32F_FAST_16BF:
    case CUBLAS_COMPUTE_32F_FAST_TF32:
      if (a == CUDA_R_32F && b == CUDA_R_32F && c == CUDA_R_32F) return Precision::kF32;
      return std::nullopt;
    case CUBLAS_COMPUTE_64F:
    case CUBLAS_COMPUTE_64F_PEDANTIC:
      if (a == CUDA_R_64F && b == CUDA_R_64F && c == CUDA_R_64F) return Precision::kF64;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The accepted enumerators form two ranges with a gap between them, so a single comparison from
// lowest to highest would let undefined values through. The algorithm is only validated: it is not
// passed on to run_gemm and does not change the result.
bool valid_algo(cublasGemmAlgo_t algo) {
  const int value = algo;
  return (value >= CUBLAS_GEMM_DEFAULT && value <= CUBLAS_GEMM_ALGO23) ||
         (value >= CUBLAS_GEMM_DEFAULT_TENSOR_OP && value <= CUBLAS_GEMM_ALGO15_TENSOR_OP);
}

cublasStatus_t run_gemm_ex(const GemmCall& g, cudaDataType a_type, cudaDataType b_type,
                           cudaDataType c_type, cublasComputeType_t compute,
                           cublasGemmAlgo_t algo) {
  // Tested here although run_gemm looks the handle up again, so that an unknown handle is reported
  // ahead of a bad algorithm or an unsupported type combination.
  if (!state_of(g.handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!valid_algo(algo)) return CUBLAS_STATUS_INVALID_VALUE;
  std::optional<Precision> precision = ex_precision(a_type, b_type, c_type, compute);
  if (!precision) return CUBLAS_STATUS_NOT_SUPPORTED;
  // The chosen T also fixes how alpha and beta are read through their untyped pointers: f32 reads
  // 4 bytes each, f64 reads 8.
  return *precision == Precision::kF32 ? run_gemm<float>(g) : run_gemm<double>(g);
}

// The key arguments logged for the gemm family.
#define SIMDEV_GEMM_ARGS                                                                    \
  {"handle", handle}, {"transa", transa}, {"transb", transb}, {"m", m}, {"n", n}, {"k", k}, \
      {"A", A}, {"lda", lda}, {"B", B}, {"ldb", ldb}, {"C", C}, {                           \
    "ldc", ldc                                                                              \
  }
// Expands to the parameter names of the function that uses it, so every gemv entry point has to
// name its parameters exactly like this. Alpha and beta are left out of the log.
#define SIMDEV_GEMV_ARGS                                                                      \
  {"handle", handle}, {"trans", trans}, {"m", m}, {"n", n}, {"A", A}, {"lda", lda}, {"x", x}, \
      {"incx", incx}, {"y", y}, {                                                             \
    "incy", incy                                                                              \
  }

}  // namespace

// ---- handles -----------------------------------------------------------------------------

SIMDEV_EXPORT cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  // An injected status returns from here, before the handle is created, so `*handle` is then left
  // unwritten.
  SIMDEV_ENTER({"handle", handle});
  if (handle == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *handle = handles().insert<cublasHandle_t>(std::make_shared<Handle>());
  // The new handle is added to the log separately because its value does not exist yet when the
  // call is logged on entry.
  simdev::annotate(simdev::args({{"created", *handle}}));
  return CUBLAS_STATUS_SUCCESS;
}

SIMDEV_EXPORT cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
  SIMDEV_ENTER({"handle", handle});
  // Work already queued through this handle still runs, since it holds its own copies of the
  // arguments and spans. Destroying a handle that is no longer in the table returns
  // NOT_INITIALIZED.
  return handles().erase(handle) ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_NOT_INITIALIZED;
}

// The stream is checked while the arguments are evaluated, but set_setting still reports an
// unknown handle first. Work queued earlier stays on the stream it was given to.
SIMDEV_EXPORT cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t streamId) {
  SIMDEV_ENTER({"handle", handle}, {"stream", streamId});
  // A destroyed or foreign stream is refused here rather than failing every later routine.
  return set_setting(handle, &Handle::stream, streamId, simdev::check_stream(streamId) == 0);
}

SIMDEV_EXPORT cublasStatus_t cublasGetStream_v2(cublasHandle_t handle, cudaStream_t* streamId) {
  SIMDEV_ENTER({"handle", handle});
  return get_setting(handle, &Handle::stream, streamId);
}

SIMDEV_EXPORT cublasStatus_t cublasSetPointerMode_v2(cublasHandle_t handle,
                                                     cublasPointerMode_t mode) {
  // The mode applies to calls made after this one; queued work has already captured its scalars
  // either as values or as device spans.
  SIMDEV_ENTER({"handle", handle}, {"mode", mode});
  return set_setting(handle, &Handle::pointer_mode, mode,
                     mode == CUBLAS_POINTER_MODE_HOST || mode == CUBLAS_POINTER_MODE_DEVICE);
}

SIMDEV_EXPORT cublasStatus_t cublasGetPointerMode_v2(cublasHandle_t handle,
                                                     cublasPointerMode_t* mode) {
  SIMDEV_ENTER({"handle", handle});
  return get_setting(handle, &Handle::pointer_mode, mode);
}

SIMDEV_EXPORT cublasStatus_t cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode) {
  SIMDEV_ENTER({"handle", handle}, {"mode", mode});
  // The flag may be combined with any base mode, so it is masked off for the range check only. The
  // value stored, and returned by the getter, still contains it.
  const int base = static_cast<int>(mode) & ~CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION;
  return set_setting(handle, &Handle::math_mode, mode,
                     base >= CUBLAS_DEFAULT_MATH && base <= CUBLAS_TF32_TENSOR_OP_MATH);
}

SIMDEV_EXPORT cublasStatus_t cublasGetMathMode(cublasHandle_t handle, cublasMath_t* mode) {
  SIMDEV_ENTER({"handle", handle});
  return get_setting(handle, &Handle::math_mode, mode);
}

SIMDEV_EXPORT cublasStatus_t cublasSetAtomicsMode(cublasHandle_t handle, cublasAtomicsMode_t mode) {
  SIMDEV_ENTER({"handle", handle}, {"mode", mode});
  return set_setting(handle, &Handle::atomics_mode, mode,
                     mode == CUBLAS_ATOMICS_NOT_ALLOWED || mode == CUBLAS_ATOMICS_ALLOWED);
}

SIMDEV_EXPORT cublasStatus_t cublasGetAtomicsMode(cublasHandle_t handle,
                                                  cublasAtomicsMode_t* mode) {
  SIMDEV_ENTER({"handle", handle});
  return get_setting(handle, &Handle::atomics_mode, mode);
}

// The CPU routines need no workspace; the buffer is only checked.
SIMDEV_EXPORT cublasStatus_t cublasSetWorkspace_v2(cublasHandle_t handle, void* workspace,
                                                   size_t workspaceSizeInBytes) {
  SIMDEV_ENTER({"handle", handle}, {"workspace", workspace}, {"bytes", workspaceSizeInBytes});
  // The handle is only tested for existence. Nothing about the workspace is stored in it, so a
  // successful call changes no state.
  if (!handles().find(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  // NVIDIA's cuBLAS needs the workspace aligned to at least 256 bytes.
  if (reinterpret_cast<std::uintptr_t>(workspace) % 256 != 0) return CUBLAS_STATUS_INVALID_VALUE;
  // A null workspace passes the alignment test, as 0 is a multiple of 256, and with size 0 this
  // check is skipped, so (null, 0) succeeds. A failed memory check gives INVALID_VALUE here, not
  // the EXECUTION_FAILED of the compute routines.
  if (workspaceSizeInBytes > 0 && !simdev::checked_span(workspace, workspaceSizeInBytes,
                                                        "cublasSetWorkspace_v2", "workspace")) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  return CUBLAS_STATUS_SUCCESS;
}

// ---- versions and statuses -----------------------------------------------------------------

namespace {
// The single source for cublasGetVersion_v2 and cublasGetProperty. The number returned by
// cublasGetCudartVersion is written out separately and has to be changed along with it.
constexpr simdev::LibraryVersion kVersion{12, 6, 0};
}

// Encodes the version as 12 * 10000 + 6 * 100 + 0 = 120600. The handle is logged but not looked
// up, so an unknown or null one still succeeds.
SIMDEV_EXPORT cublasStatus_t cublasGetVersion_v2(cublasHandle_t handle, int* version) {
  SIMDEV_ENTER({"handle", handle});
  if (version == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *version = kVersion.major * 10000 + kVersion.minor * 100 + kVersion.patch;
  return CUBLAS_STATUS_SUCCESS;
}

SIMDEV_EXPORT cublasStatus_t cublasGetProperty(libraryPropertyType type, int* value) {
  SIMDEV_ENTER({"type", type});
  if (value == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  // An empty result stands for a property type the version does not know, and `*value` is then
  // left untouched.
  const std::optional<int> property = kVersion.property(type);
  if (!property) return CUBLAS_STATUS_INVALID_VALUE;
  *value = *property;
  return CUBLAS_STATUS_SUCCESS;
}

SIMDEV_EXPORT size_t cublasGetCudartVersion() {
  (void)simdev::enter(__func__, "");
  // Uses the CUDA runtime's encoding, major * 1000 + minor * 10, so 12.6 is 12060; this differs
  // from the factors in cublasGetVersion_v2. The return type has no room for a status, so an
  // injected one is ignored.
  return 12060;
}

SIMDEV_EXPORT const char* cublasGetStatusName(cublasStatus_t status) {
  (void)simdev::enter(__func__, simdev::args({{"status", status}}));
  // The text belongs to a table that lives as long as the process, so callers keep the pointer and
  // must not free it. The call is logged, but an injected status cannot be returned through a
  // string.
  return blas::status_texts().name(status);
}

SIMDEV_EXPORT const char* cublasGetStatusString(cublasStatus_t status) {
  (void)simdev::enter(__func__, simdev::args({{"status", status}}));
  return blas::status_texts().description(status);
}

// ---- level 2 ---------------------------------------------------------------------------------

// One definition per precision and index type (int, or int64_t for the _64 forms).
#define SIMDEV_GEMV(T, name, I)                                                               \
  SIMDEV_EXPORT cublasStatus_t name(cublasHandle_t handle, cublasOperation_t trans, I m, I n, \
                                    const T* alpha, const T* A, I lda, const T* x, I incx,    \
                                    const T* beta, T* y, I incy) {                            \
    SIMDEV_ENTER(SIMDEV_GEMV_ARGS);                                                           \
    return run_gemv<T>(                                                                       \
        {#name, handle, trans, m, n, alpha, A, lda, 0, x, incx, 0, beta, y, incy, 0, 1});     \
  }
// The strided-batched form: matrix i of a batch starts i * stride elements after the first.
// Strides are long long in both index forms, while the batch count follows the index type I.
#define SIMDEV_GEMV_BATCHED(T, name, I)                                                         \
  SIMDEV_EXPORT cublasStatus_t name(cublasHandle_t handle, cublasOperation_t trans, I m, I n,   \
                                    const T* alpha, const T* A, I lda, long long strideA,       \
                                    const T* x, I incx, long long stridex, const T* beta, T* y, \
                                    I incy, long long stridey, I batchCount) {                  \
    SIMDEV_ENTER(SIMDEV_GEMV_ARGS, {"strideA", strideA}, {"stridex", stridex},                  \
                 {"stridey", stridey}, {"batch", batchCount});                                  \
    return run_gemv<T>({#name, handle, trans, m, n, alpha, A, lda, strideA, x, incx, stridex,   \
                        beta, y, incy, stridey, batchCount});                                   \
  }

// Each line defines one exported function. The name doubles as the entry string passed to the
// memory checker, and the int forms widen their sizes to 64 bits when filling GemvCall, so all
// eight run the same code for their precision.
SIMDEV_GEMV(float, cublasSgemv_v2, int)
SIMDEV_GEMV(double, cublasDgemv_v2, int)
SIMDEV_GEMV(float, cublasSgemv_v2_64, int64_t)
SIMDEV_GEMV(double, cublasDgemv_v2_64, int64_t)
SIMDEV_GEMV_BATCHED(float, cublasSgemvStridedBatched, int)
SIMDEV_GEMV_BATCHED(double, cublasDgemvStridedBatched, int)
SIMDEV_GEMV_BATCHED(float, cublasSgemvStridedBatched_64, int64_t)
SIMDEV_GEMV_BATCHED(double, cublasDgemvStridedBatched_64, int64_t)

// ---- level 3 ---------------------------------------------------------------------------------

#define SIMDEV_GEMM(T, name, I)                                                                    \
  SIMDEV_EXPORT cublasStatus_t name(                                                               \
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, I m, I n, I k,    \
      const T* alpha, const T* A, I lda, const T* B, I ldb, const T* beta, T* C, I ldc) {          \
    SIMDEV_ENTER(SIMDEV_GEMM_ARGS);                                                                \
    return run_gemm<T>({#name, handle, transa, transb, m, n, k, alpha, A, lda, 0, B, ldb, 0, beta, \
                        C, ldc, 0, 1});                                                            \
  }
#define SIMDEV_GEMM_BATCHED(T, name, I)                                                           \
  SIMDEV_EXPORT cublasStatus_t name(                                                              \
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, I m, I n, I k,   \
      const T* alpha, const T* A, I lda, long long strideA, const T* B, I ldb, long long strideB, \
      const T* beta, T* C, I ldc, long long strideC, I batchCount) {                              \
    SIMDEV_ENTER(SIMDEV_GEMM_ARGS, {"strideA", strideA}, {"strideB", strideB},                    \
                 {"strideC", strideC}, {"batch", batchCount});                                    \
    return run_gemm<T>({#name, handle, transa, transb, m, n, k, alpha, A, lda, strideA, B, ldb,   \
                        strideB, beta, C, ldc, strideC, batchCount});                             \
  }

SIMDEV_GEMM(float, cublasSgemm_v2, int)
SIMDEV_GEMM(double, cublasDgemm_v2, int)
SIMDEV_GEMM(float, cublasSgemm_v2_64, int64_t)
SIMDEV_GEMM(double, cublasDgemm_v2_64, int64_t)
SIMDEV_GEMM_BATCHED(float, cublasSgemmStridedBatched, int)
SIMDEV_GEMM_BATCHED(double, cublasDgemmStridedBatched, int)
SIMDEV_GEMM_BATCHED(float, cublasSgemmStridedBatched_64, int64_t)
SIMDEV_GEMM_BATCHED(double, cublasDgemmStridedBatched_64, int64_t)

#define SIMDEV_GEMM_EX(name, I)                                                                    \
  SIMDEV_EXPORT cublasStatus_t name(                                                               \
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, I m, I n, I k,    \
      const void* alpha, const void* A, cudaDataType Atype, I lda, const void* B,                  \
      cudaDataType Btype, I ldb, const void* beta, void* C, cudaDataType Ctype, I ldc,             \
      cublasComputeType_t computeType, cublasGemmAlgo_t algo) {                                    \
    SIMDEV_ENTER(SIMDEV_GEMM_ARGS, {"Atype", Atype}, {"Btype", Btype}, {"Ctype", Ctype},           \
                 {"compute", computeType}, {"algo", algo});                                        \
    return run_gemm_ex(                                                                            \
        {#name, handle, transa, transb, m, n, k, alpha, A, lda, 0, B, ldb, 0, beta, C, ldc, 0, 1}, \
        Atype, Btype, Ctype, computeType, algo);                                                   \
  }
#define SIMDEV_GEMM_EX_BATCHED(name, I)                                                            \
  SIMDEV_EXPORT cublasStatus_t name(                                                               \
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, I m, I n, I k,    \
      const void* alpha, const void* A, cudaDataType Atype, I lda, long long strideA,              \
      const void* B, cudaDataType Btype, I ldb, long long strideB, const void* beta, void* C,      \
      cudaDataType Ctype, I ldc, long long strideC, I batchCount, cublasComputeType_t computeType, \
      cublasGemmAlgo_t algo) {                                                                     \
    SIMDEV_ENTER(SIMDEV_GEMM_ARGS, {"strideA", strideA}, {"strideB", strideB},                     \
                 {"strideC", strideC}, {"batch", batchCount}, {"Atype", Atype}, {"Btype", Btype},  \
                 {"Ctype", Ctype}, {"compute", computeType}, {"algo", algo});                      \
    return run_gemm_ex({#name, handle, transa, transb, m, n, k, alpha, A, lda, strideA, B, ldb,    \
                        strideB, beta, C, ldc, strideC, batchCount},                               \
                       Atype, Btype, Ctype, computeType, algo);                                    \
  }

SIMDEV_GEMM_EX(cublasGemmEx, int)
SIMDEV_GEMM_EX(cublasGemmEx_64, int64_t)
SIMDEV_GEMM_EX_BATCHED(cublasGemmStridedBatchedEx, int)
SIMDEV_GEMM_EX_BATCHED(cublasGemmStridedBatchedEx_64, int64_t)
