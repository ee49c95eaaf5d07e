// CPU matrix products for the simulated cuBLAS and cuBLASLt.
//
// Matrices are strided views: element (r, c) sits at data[r * row_stride + c * col_stride], which
// covers column-major storage (row_stride 1, col_stride ld), row-major storage and transposed
// operands (the two strides swapped) with one kernel. The kernels work on a range of output
// columns so that callers can split a product over threads; every column is independent.
//
// Where the build found a CPU BLAS (PELMO_SIMDEV_CBLAS, set by simdev/cublas/CMakeLists.txt),
// single-precision products whose operands are column- or row-contiguous go through its sgemm,
// one call per column range, single-threaded (the callers spread the ranges over the kernel
// threads); the loops here are the fallback, and the path for other shapes and types.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#ifndef PELMO_SIMDEV_CBLAS
#define PELMO_SIMDEV_CBLAS 0
#endif
#if PELMO_SIMDEV_CBLAS
#include <cblas.h>
#endif

namespace pelmo::simdev::blas {

template <class T>
struct MatrixView {
  T* data = nullptr;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::int64_t row_stride = 1;
  std::int64_t col_stride = 1;

  T& at(std::int64_t r, std::int64_t c) const { return data[r * row_stride + c * col_stride]; }
};

// A column-major matrix of `rows` x `cols` with leading dimension `ld`, as seen through op(X):
// transposed gives the `cols` x `rows` view of the same storage.
template <class T>
MatrixView<T> column_major(T* data, std::int64_t rows, std::int64_t cols, std::int64_t ld,
                           bool transposed) {
  if (transposed) return {data, cols, rows, ld, 1};
  return {data, rows, cols, 1, ld};
}

enum class Activation { kNone, kRelu, kGelu };

// The tanh form of GELU, the one GPU BLAS libraries use in their epilogues.
template <class T>
T gelu(T x) {
  constexpr T kSqrt2OverPi = T(0.7978845608028654);
  return T(0.5) * x * (T(1) + std::tanh(kSqrt2OverPi * (x + T(0.044715) * x * x * x)));
}

template <class T>
T activate(Activation activation, T x) {
  switch (activation) {
    case Activation::kRelu:
      return x > T(0) ? x : T(0);
    case Activation::kGelu:
      return gelu(x);
    case Activation::kNone:
      break;
  }
  return x;
}

// D = activation(alpha * A * B + beta * C + bias) for columns [first_col, last_col) of D.
// A is m x k, B is k x n, C and D are m x n (shapes are the caller's to check). As in BLAS, C is
// not read when beta is 0 and A, B are not read when alpha is 0 or k is 0, so stale NaNs there do
// not leak into the result. `bias` (m elements, or null) is added to every column. C and D may be
// the same storage: each column is computed aside before it is written.
template <class T>
struct GemmProblem {
  MatrixView<const T> a;
  MatrixView<const T> b;
  MatrixView<const T> c;
  MatrixView<T> d;
  T alpha = T(1);
  T beta = T(0);
  const T* bias = nullptr;
  Activation activation = Activation::kNone;
};

// Dot product of two contiguous vectors. Independent partial sums let the compiler keep several
// multiply-adds in flight (a single running sum serialises them, as float addition may not be
// reordered).
template <class T>
T dot(const T* x, const T* y, std::int64_t n) {
  constexpr int kLanes = 8;
  T partial[kLanes] = {};
  std::int64_t l = 0;
  for (; l + kLanes <= n; l += kLanes) {
    for (int lane = 0; lane < kLanes; ++lane) partial[lane] += x[l + lane] * y[l + lane];
  }
  T sum = T(0);
  for (int lane = 0; lane < kLanes; ++lane) sum += partial[lane];
  for (; l < n; ++l) sum += x[l] * y[l];
  return sum;
}

// The fewest output columns per piece a caller should hand gemm_columns: a CPU BLAS needs wide
// pieces to reach its speed (it packs the operands per call); the loops here do not.
template <class T>
constexpr std::int64_t kMinColumnsPerPiece =
    PELMO_SIMDEV_CBLAS && std::is_same_v<T, float> ? 64 : 1;

#if PELMO_SIMDEV_CBLAS
// The BLAS layout of a strided view: transposition and leading dimension, when one of its strides
// is 1 and the other spans its rows (columns, transposed); nothing otherwise.
struct BlasOperand {
  bool ok = false;
  CBLAS_TRANSPOSE trans = CblasNoTrans;
  std::int64_t ld = 1;
};
inline BlasOperand blas_operand(const MatrixView<const float>& v) {
  if (v.row_stride == 1 && v.col_stride >= std::max<std::int64_t>(1, v.rows)) {
    return {true, CblasNoTrans, v.col_stride};
  }
  if (v.col_stride == 1 && v.row_stride >= std::max<std::int64_t>(1, v.cols)) {
    return {true, CblasTrans, v.row_stride};
  }
  return {};
}

// Makes the BLAS library run each call on the calling thread, once.
inline void blas_single_threaded() {
  static const bool done = [] {
    openblas_set_num_threads(1);
    return true;
  }();
  (void)done;
}

// gemm_columns through the BLAS; false (nothing written) where the shapes do not fit it.
inline bool gemm_columns_blas(const GemmProblem<float>& p, std::int64_t first_col,
                              std::int64_t last_col) {
  const std::int64_t m = p.d.rows, k = p.a.cols, n = last_col - first_col;
  if (p.alpha == 0.0f || k <= 0 || n <= 0 || m <= 0) return false;
  if (p.d.row_stride != 1 || p.d.col_stride < m) return false;
  const BlasOperand a = blas_operand(p.a), b = blas_operand(p.b);
  if (!a.ok || !b.ok) return false;
  for (std::int64_t v : {m, n, k, a.ld, b.ld, p.d.col_stride}) {
    if (v > INT_MAX) return false;
  }
  blas_single_threaded();
  float* d = p.d.data + first_col * p.d.col_stride;
  float beta = p.beta;
  if (beta != 0.0f && (p.c.data != p.d.data || p.c.row_stride != 1 ||
                       p.c.col_stride != p.d.col_stride)) {
    // C elsewhere: D takes C first, then D = alpha * A * B + beta * D.
    for (std::int64_t j = first_col; j < last_col; ++j) {
      for (std::int64_t i = 0; i < m; ++i) p.d.at(i, j) = p.c.at(i, j);
    }
  }
  const float* b_first = p.b.data + first_col * p.b.col_stride;
  cblas_sgemm(CblasColMajor, a.trans, b.trans, static_cast<int>(m), static_cast<int>(n),
              static_cast<int>(k), p.alpha, p.a.data, static_cast<int>(a.ld), b_first,
              static_cast<int>(b.ld), beta, d, static_cast<int>(p.d.col_stride));
  if (p.bias != nullptr || p.activation != Activation::kNone) {
    for (std::int64_t j = first_col; j < last_col; ++j) {
      for (std::int64_t i = 0; i < m; ++i) {
        float& out = p.d.at(i, j);
        out = activate(p.activation, p.bias != nullptr ? out + p.bias[i] : out);
      }
    }
  }
  return true;
}
#endif

template <class T>
void gemm_columns(const GemmProblem<T>& p, std::int64_t first_col, std::int64_t last_col) {
#if PELMO_SIMDEV_CBLAS
  if constexpr (std::is_same_v<T, float>) {
    if (gemm_columns_blas(p, first_col, last_col)) return;
  }
#endif
  const std::int64_t m = p.d.rows;
  const std::int64_t k = p.a.cols;
  const bool use_product = p.alpha != T(0) && k > 0;
  std::vector<T> column(static_cast<std::size_t>(m));
  for (std::int64_t j = first_col; j < last_col; ++j) {
    for (std::int64_t i = 0; i < m; ++i) column[i] = T(0);
    if (use_product) {
      if (p.a.row_stride == 1) {
        // A's columns are contiguous: accumulate column by column (axpy form).
        for (std::int64_t l = 0; l < k; ++l) {
          const T factor = p.b.at(l, j);
          const T* a_col = p.a.data + l * p.a.col_stride;
          for (std::int64_t i = 0; i < m; ++i) column[i] += a_col[i] * factor;
        }
      } else if (p.a.col_stride == 1 && p.b.row_stride == 1) {
        // A's rows and B's columns are contiguous (A transposed): dot products.
        const T* b_col = p.b.data + j * p.b.col_stride;
        for (std::int64_t i = 0; i < m; ++i)
          column[i] = dot(p.a.data + i * p.a.row_stride, b_col, k);
      } else {
        for (std::int64_t i = 0; i < m; ++i) {
          T sum = T(0);
          for (std::int64_t l = 0; l < k; ++l) sum += p.a.at(i, l) * p.b.at(l, j);
          column[i] = sum;
        }
      }
      for (std::int64_t i = 0; i < m; ++i) column[i] *= p.alpha;
    }
    if (p.beta != T(0)) {
      for (std::int64_t i = 0; i < m; ++i) column[i] += p.beta * p.c.at(i, j);
    }
    if (p.bias != nullptr) {
      for (std::int64_t i = 0; i < m; ++i) column[i] += p.bias[i];
    }
    for (std::int64_t i = 0; i < m; ++i) p.d.at(i, j) = activate(p.activation, column[i]);
  }
}

// y = alpha * A * x + beta * y, A being m x n (already op-applied), x and y strided vectors
// (element i at x[i * incx]; callers move the base for negative increments). Rows
// [first_row, last_row) of y. y is not read when beta is 0; A and x not when alpha is 0.
template <class T>
struct GemvProblem {
  MatrixView<const T> a;
  const T* x = nullptr;
  std::int64_t incx = 1;
  T* y = nullptr;
  std::int64_t incy = 1;
  T alpha = T(1);
  T beta = T(0);
};

template <class T>
void gemv_rows(const GemvProblem<T>& p, std::int64_t first_row, std::int64_t last_row) {
  const std::int64_t n = p.a.cols;
  for (std::int64_t i = first_row; i < last_row; ++i) {
    T sum = T(0);
    if (p.alpha != T(0)) {
      for (std::int64_t j = 0; j < n; ++j) sum += p.a.at(i, j) * p.x[j * p.incx];
      sum *= p.alpha;
    }
    T& out = p.y[i * p.incy];
    out = p.beta != T(0) ? sum + p.beta * out : sum;
  }
}

// Element offset of the first element of a BLAS vector of `count` elements with increment `inc`,
// relative to the pointer the caller passed: BLAS starts negative-increment vectors at the end.
inline std::int64_t vector_origin(std::int64_t count, std::int64_t inc) {
  return inc < 0 ? (1 - count) * inc : 0;
}

}  // namespace pelmo::simdev::blas
