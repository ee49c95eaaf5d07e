// CPU matrix products for the simulated cuBLAS and cuBLASLt.
//
// Matrices are strided views: element (r, c) sits at data[r * row_stride + c * col_stride], which
// covers column-major storage (row_stride 1, col_stride ld), row-major storage and transposed
// operands (the two strides swapped) with one kernel. The kernels work on a range of output
// columns so that callers can split a product over threads; every column is independent.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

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

template <class T>
void gemm_columns(const GemmProblem<T>& p, std::int64_t first_col, std::int64_t last_col) {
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
