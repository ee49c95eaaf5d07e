/*
 * Checks the CPU matrix kernels against plain triple-loop products and hand-computed values.
 * Inputs are drawn as doubles, the expected result is worked out from them in double, and
 * converted copies go through gemm_columns or gemv_rows, which write in place. The expected values
 * must therefore be taken before the kernel runs, or come from a copy it doesn't touch. Smaller
 * cases pin down zero scalars, an empty inner dimension, the order of bias and activation, and
 * negative vector increments.
 */
#include "cublas/gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace pelmo::simdev::blas {
namespace {

// Column-major storage of `cols` columns of `ld` random values in [-1, 1].
std::vector<double> random_matrix(std::int64_t ld, std::int64_t cols, std::mt19937& rng) {
  // Rows between the matrix height and ld are filled too, so a kernel that strays into the padding
  // meets or overwrites real values instead of zeros.
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> out(static_cast<std::size_t>(ld * cols));
  for (double& v : out) v = dist(rng);
  return out;
}

// The textbook product on explicitly transposed copies, independent of the kernel's strides.
std::vector<double> reference_gemm(bool ta, bool tb, std::int64_t m, std::int64_t n, std::int64_t k,
                                   double alpha, const std::vector<double>& a, std::int64_t lda,
                                   const std::vector<double>& b, std::int64_t ldb, double beta,
                                   const std::vector<double>& c, std::int64_t ldc) {
  // The index swap stands in for the transposition: with lda 9, element (1, 2) of op(A) is a[2 + 1
  // * 9] = a[11] when transposed and a[1 + 2 * 9] = a[19] when not.
  auto a_at = [&](std::int64_t i, std::int64_t l) { return ta ? a[l + i * lda] : a[i + l * lda]; };
  auto b_at = [&](std::int64_t l, std::int64_t j) { return tb ? b[j + l * ldb] : b[l + j * ldb]; };
  std::vector<double> out = c;
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = 0; i < m; ++i) {
      double sum = 0;
      for (std::int64_t l = 0; l < k; ++l) sum += a_at(i, l) * b_at(l, j);
      out[i + j * ldc] = alpha * sum + beta * c[i + j * ldc];
    }
  }
  return out;
}

// Narrowing to float rounds each input, while the reference keeps the unrounded doubles, so that
// rounding counts towards the tolerance of the comparison.
template <class T>
std::vector<T> cast(const std::vector<double>& v) {
  return std::vector<T>(v.begin(), v.end());
}

// One body runs for both precisions because they can take different routes: float may go through
// the CPU BLAS where the build has one, double stays in the loops.
template <class T>
class GemmAgainstReference : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(GemmAgainstReference, Precisions);

TYPED_TEST(GemmAgainstReference, RandomMatricesTransposedAndNot) {
  using T = TypeParam;
  const double tolerance = std::is_same_v<T, float> ? 1e-4 : 1e-12;
  // The fixed seed restarts for each precision, so float and double see the same matrices and a
  // failure can be reproduced.
  std::mt19937 rng(7);
  struct Shape {
    std::int64_t m, n, k, pad;
  };
  // Fields are m, n, k, pad. With k = 33 the dot-product loop does four blocks of eight and one
  // leftover element; k = 7 and k = 1 leave just the leftover loop. A pad above 0 makes the
  // leading dimension larger than the stored rows.
  constexpr Shape kShapes[] = {{1, 1, 1, 0}, {5, 3, 7, 2}, {17, 9, 33, 0}, {8, 16, 1, 3}};
  for (const Shape& s : kShapes) {
    for (bool ta : {false, true}) {
      for (bool tb : {false, true}) {
        // These are the stored shapes, before op() is applied. For m = 5, k = 7, pad = 2 a
        // transposed A is stored 7 x 5 with lda 9, and column_major turns it back into a 5 x 7
        // view.
        const std::int64_t a_rows = ta ? s.k : s.m, a_cols = ta ? s.m : s.k;
        const std::int64_t b_rows = tb ? s.n : s.k, b_cols = tb ? s.k : s.n;
        const std::int64_t lda = a_rows + s.pad, ldb = b_rows + s.pad, ldc = s.m + s.pad;
        auto a = random_matrix(lda, a_cols, rng);
        auto b = random_matrix(ldb, b_cols, rng);
        auto c = random_matrix(ldc, s.n, rng);
        const double alpha = 1.5, beta = -0.5;
        auto expected = reference_gemm(ta, tb, s.m, s.n, s.k, alpha, a, lda, b, ldb, beta, c, ldc);

        auto ta_ = cast<T>(a), tb_ = cast<T>(b), tc = cast<T>(c);
        // C and D share tc, which tests the in-place update; the untouched doubles in c remain as
        // the reference for the padding.
        GemmProblem<T> p{column_major<const T>(ta_.data(), a_rows, a_cols, lda, ta),
                         column_major<const T>(tb_.data(), b_rows, b_cols, ldb, tb),
                         column_major<const T>(tc.data(), s.m, s.n, ldc, false),
                         column_major<T>(tc.data(), s.m, s.n, ldc, false),
                         T(alpha),
                         T(beta)};
        // Two column ranges, as a caller splitting the work over threads would.
        gemm_columns(p, 0, s.n / 2);
        // With n = 9 the ranges are [0, 4) and [4, 9); with n = 1 the first is empty and must
        // write nothing. As the update is in place, a column handled by both calls would have beta
        // applied twice.
        gemm_columns(p, s.n / 2, s.n);
        for (std::int64_t j = 0; j < s.n; ++j) {
          for (std::int64_t i = 0; i < ldc; ++i) {
            const std::size_t at = static_cast<std::size_t>(i + j * ldc);
            // Padding rows below m keep their values.
            const double want = i < s.m ? expected[at] : c[at];
            // Rounding error grows with the number of summed terms, hence the factor 1 + k: for k
            // = 33 in float the bound is 34 * 1e-4 = 0.0034.
            EXPECT_NEAR(tc[at], want, tolerance * (1 + s.k))
                << "m=" << s.m << " n=" << s.n << " k=" << s.k << " ta=" << ta << " tb=" << tb
                << " at (" << i << ", " << j << ")";
          }
        }
      }
    }
  }
}

TEST(Gemm, ZeroScalarsDoNotReadTheirOperands) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> a{nan, nan, nan, nan};  // 2 x 2
  std::vector<float> b{1, 2, 3, 4};
  std::vector<float> c{nan, nan, nan, nan};
  // Starting from 7 shows that D is really overwritten with zeros.
  std::vector<float> d(4, 7.0f);

  // beta = 0: C's NaNs must not appear; alpha = 0: A's NaNs must not appear either.
  GemmProblem<float> p{column_major<const float>(a.data(), 2, 2, 2, false),
                       column_major<const float>(b.data(), 2, 2, 2, false),
                       column_major<const float>(c.data(), 2, 2, 2, false),
                       column_major<float>(d.data(), 2, 2, 2, false),
                       0.0f,
                       0.0f};
  gemm_columns(p, 0, 2);
  for (float v : d) EXPECT_EQ(v, 0.0f);

  // k = 0 leaves beta * C (here C = D = 2s).
  std::vector<float> cd{2, 2, 2, 2};
  // A is 2 x 0 and B is 0 x 2, so the product is an empty sum although alpha is 1. The pointers
  // are valid but A's storage holds NaNs, which would show if it were read; the result is 3 * 2 =
  // 6.
  GemmProblem<float> empty_k{{a.data(), 2, 0, 1, 2},
                             {b.data(), 0, 2, 1, 1},
                             column_major<const float>(cd.data(), 2, 2, 2, false),
                             column_major<float>(cd.data(), 2, 2, 2, false),
                             1.0f,
                             3.0f};
  gemm_columns(empty_k, 0, 2);
  for (float v : cd) EXPECT_EQ(v, 6.0f);
}

TEST(Gemm, BiasAndActivationsApplyAfterScaling) {
  // A = I (2 x 2), B = [[-1, 2], [3, -4]] column-major {-1, 3, 2, -4}; bias {0.5, -10}.
  std::vector<float> a{1, 0, 0, 1};
  std::vector<float> b{-1, 3, 2, -4};
  std::vector<float> bias{0.5f, -10.0f};
  struct Case {
    Activation activation;
    std::vector<float> want;
  };
  // With alpha 2 the scaled product is {-2, 6, 4, -8}, and adding the bias to each column gives
  // {-1.5, -4, 4.5, -18}. Scaling the bias as well would give -1 in the first place, and
  // activating before the bias would leave negative values in the ReLU case.
  const Case cases[] = {
      {Activation::kNone, {-1.5f, -4.0f, 4.5f, -18.0f}},
      {Activation::kRelu, {0.0f, 0.0f, 4.5f, 0.0f}},
      {Activation::kGelu, {gelu(-1.5f), gelu(-4.0f), gelu(4.5f), gelu(-18.0f)}},
  };
  for (const Case& c : cases) {
    std::vector<float> d(4);
    // C is an empty view with a null pointer, which is allowed because beta is 0 and C is then not
    // read.
    GemmProblem<float> p{column_major<const float>(a.data(), 2, 2, 2, false),
                         column_major<const float>(b.data(), 2, 2, 2, false),
                         {},
                         column_major<float>(d.data(), 2, 2, 2, false),
                         2.0f,
                         0.0f,
                         bias.data(),
                         c.activation};
    gemm_columns(p, 0, 2);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(d[i], c.want[i]) << i;
  }
  // The cases above take their expected values from gelu itself, so these literals check the
  // formula. The bound is tight enough to tell the tanh form from the erf form, which gives about
  // 0.841345 at 1.
  EXPECT_NEAR(gelu(1.0), 0.841192, 1e-6);
  EXPECT_NEAR(gelu(-3.0), -0.003637, 1e-6);
}

TEST(Gemv, MatchesReferenceWithTransposeAndNegativeIncrements) {
  std::mt19937 rng(11);
  const std::int64_t m = 6, n = 4, lda = 8;
  auto a = random_matrix(lda, n, rng);
  for (bool trans : {false, true}) {
    for (std::int64_t incx : {1, -2}) {
      for (std::int64_t incy : {1, 3, -1}) {
        const std::int64_t xlen = trans ? m : n, ylen = trans ? n : m;
        std::vector<double> x(static_cast<std::size_t>(xlen * std::abs(incx)));
        std::vector<double> y(static_cast<std::size_t>(ylen * std::abs(incy)));
        for (double& v : x) v = std::uniform_real_distribution<double>(-1, 1)(rng);
        for (double& v : y) v = std::uniform_real_distribution<double>(-1, 1)(rng);
        // Logical element i of a BLAS vector.
        auto elem = [](std::vector<double>& v, std::int64_t len, std::int64_t inc,
                       std::int64_t i) -> double& {
          // For len 4 and inc -2 the origin is (1 - 4) * -2 = 6, so elements 0 to 3 sit at 6, 4, 2
          // and 0, within the 8 allocated values.
          return v[static_cast<std::size_t>(vector_origin(len, inc) + i * inc)];
        };
        std::vector<double> want(static_cast<std::size_t>(ylen));
        for (std::int64_t i = 0; i < ylen; ++i) {
          double sum = 0;
          for (std::int64_t j = 0; j < xlen; ++j) {
            sum += (trans ? a[j + i * lda] : a[i + j * lda]) * elem(x, xlen, incx, j);
          }
          // Uses y as it was before the call, since gemv_rows overwrites it.
          want[i] = 2.0 * sum + 0.25 * elem(y, ylen, incy, i);
        }
        // gemv_rows indexes from the base it is given, so both pointers are moved to logical
        // element 0 first; without that a negative increment would step in front of the storage.
        GemvProblem<double> p{column_major<const double>(a.data(), m, n, lda, trans),
                              x.data() + vector_origin(xlen, incx),
                              incx,
                              y.data() + vector_origin(ylen, incy),
                              incy,
                              2.0,
                              0.25};
        gemv_rows(p, 0, ylen);
        for (std::int64_t i = 0; i < ylen; ++i) {
          EXPECT_NEAR(elem(y, ylen, incy, i), want[i], 1e-12)
              << "trans=" << trans << " incx=" << incx << " incy=" << incy << " i=" << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pelmo::simdev::blas
