// The cuBLAS result layer against a CPU reference: each operation reaches its own entry point
// once, with every argument in its place (shapes that are not square, leading dimensions and batch
// strides larger than needed, alpha and beta other than 1 and 0), and charges what that wrapper
// charges.
#include "gpu/cublas/result/result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gpu/cublas/sys/status.h"
#include "gpu/driver/safe/core/slice.h"
#include "gpu/driver/safe/core/stream.h"
#include "sim/fixture.h"

namespace pelmo::gpu::cublas::result {
namespace {

using driver::safe::testing::count;
using driver::safe::testing::fuel_counter;
using sys::CUBLAS_OP_N;
using sys::CUBLAS_OP_T;
using sys::cublasOperation_t;

// Small integers, so that every product and sum below is exact in float.
template <class T>
std::vector<T> pattern(std::size_t n, int seed) {
  std::vector<T> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The remainder is unsigned, so it is cast to int before 5 is taken off; otherwise remainders
    // 0 to 4 would wrap. Values lie in -5..5: seed 1 gives -4, 3, -1 for the first three elements.
    out[i] = static_cast<T>(static_cast<int>((i * 7 + seed) % 11) - 5);
  }
  return out;
}

// Element (row, col) of op(M), M column-major with leading dimension ld.
template <class T>
T op_at(const T* m, int ld, bool trans, int row, int col) {
  // With ld = 5, element (1, 2) of the transpose is stored at row 2, column 1, which is index 2 +
  // 1 * 5 = 7.
  return trans ? m[col + row * ld] : m[row + col * ld];
}

// Gives each test a cuBLAS handle bound to a fresh stream, plus helpers that move typed arrays to
// and from the device as bytes, so one slice type serves float and double.
class CublasResultTest : public driver::safe::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    auto handle = create_handle();
    // A fatal failure here skips the test body, but TearDown still runs, possibly with a null
    // handle.
    ASSERT_TRUE(handle.has_value()) << handle.error();
    handle_ = *handle;
    auto stream = ctx_->new_stream();
    ASSERT_TRUE(stream.has_value()) << stream.error();
    stream_ = *stream;
    // Uploads, the BLAS call and downloads all share this stream, so they take effect in the order
    // they are issued.
    ASSERT_TRUE(set_stream(handle_, stream_->stream_handle()).has_value());
    // Drops the calls made by the set-up, so that tests count just their own.
    simdev_log_clear();
  }
  void TearDown() override {
    // The handle goes before the stream it was bound to, and both go before the base fixture is
    // torn down.
    if (handle_ != nullptr) EXPECT_TRUE(destroy_handle(handle_).has_value());
    stream_.reset();
    SimTest::TearDown();
  }

  // Device copies of host arrays of any element type, as bytes.
  template <class T>
  driver::safe::CudaSlice<std::uint8_t> upload(const std::vector<T>& values) {
    std::vector<std::uint8_t> raw(values.size() * sizeof(T));
    std::memcpy(raw.data(), values.data(), raw.size());
    auto slice = stream_->memcpy_stod(raw);
    EXPECT_TRUE(slice.has_value());
    return std::move(*slice);
  }
  template <class T>
  std::vector<T> download(const driver::safe::CudaSlice<std::uint8_t>& slice) {
    const auto raw = stream_->memcpy_dtov(slice);
    EXPECT_TRUE(raw.has_value());
    // The byte count divides evenly as long as T is the type the slice was uploaded with.
    std::vector<T> out(raw->size() / sizeof(T));
    std::memcpy(out.data(), raw->data(), raw->size());
    return out;
  }
  template <class T>
  static T* at(const driver::safe::CudaSlice<std::uint8_t>& slice) {
    // The result is a device address in pointer form, meant for passing to the library and not for
    // reading on the host.
    return reinterpret_cast<T*>(slice.device_address());
  }

  sys::cublasHandle_t handle_ = nullptr;
  abi::Shared<driver::safe::CudaStream> stream_;
};

// One operation of the gemm family, called with the strided-batch arguments whether it takes them
// or not.
template <class T>
struct GemmCase {
  // The entry point's name, used both to count calls in the log and to pick the expected charge.
  const char* entry;
  // When false, the operation handles one matrix, and `run` ignores the strides and the batch
  // count.
  bool batched;
  std::function<Result<void>(sys::cublasHandle_t, cublasOperation_t, cublasOperation_t, int, int,
                             int, const T*, const T*, int, long long, const T*, int, long long,
                             const T*, T*, int, long long, int)>
      run;
};

// Wraps four entry points per element type in one common signature, so a single test body can
// drive them all.
template <class T>
std::vector<GemmCase<T>> gemm_cases() {
  // These are constants, which lets the lambdas below use them without capturing anything.
  constexpr bool f32 = std::is_same_v<T, float>;
  constexpr auto type = f32 ? runtime::sys::CUDA_R_32F : runtime::sys::CUDA_R_64F;
  constexpr auto compute = f32 ? sys::CUBLAS_COMPUTE_32F : sys::CUBLAS_COMPUTE_64F;
  return {
      {f32 ? "cublasSgemm_v2" : "cublasDgemm_v2", false,
       [](auto h, auto ta, auto tb, int m, int n, int k, const T* alpha, const T* a, int lda,
          long long, const T* b, int ldb, long long, const T* beta, T* c, int ldc, long long, int) {
         // The choice must be made at compile time, since the other branch would pass pointers of
         // the wrong element type.
         if constexpr (f32) {
           return sgemm(h, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
         } else {
           return dgemm(h, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
         }
       }},
      {f32 ? "cublasSgemmStridedBatched" : "cublasDgemmStridedBatched", true,
       [](auto h, auto ta, auto tb, int m, int n, int k, const T* alpha, const T* a, int lda,
          long long sa, const T* b, int ldb, long long sb, const T* beta, T* c, int ldc,
          long long sc, int batches) {
         if constexpr (f32) {
           return sgemm_strided_batched(h, ta, tb, m, n, k, alpha, a, lda, sa, b, ldb, sb, beta, c,
                                        ldc, sc, batches);
         } else {
           return dgemm_strided_batched(h, ta, tb, m, n, k, alpha, a, lda, sa, b, ldb, sb, beta, c,
                                        ldc, sc, batches);
         }
       }},
      {"cublasGemmEx", false,
       [](auto h, auto ta, auto tb, int m, int n, int k, const T* alpha, const T* a, int lda,
          long long, const T* b, int ldb, long long, const T* beta, T* c, int ldc, long long, int) {
         return gemm_ex(h, ta, tb, m, n, k, alpha, a, type, lda, b, type, ldb, beta, c, type, ldc,
                        compute, sys::CUBLAS_GEMM_DEFAULT);
       }},
      {"cublasGemmStridedBatchedEx", true,
       [](auto h, auto ta, auto tb, int m, int n, int k, const T* alpha, const T* a, int lda,
          long long sa, const T* b, int ldb, long long sb, const T* beta, T* c, int ldc,
          long long sc, int batches) {
         return gemm_strided_batched_ex(h, ta, tb, m, n, k, alpha, a, type, lda, sa, b, type, ldb,
                                        sb, beta, c, type, ldc, sc, batches, compute,
                                        sys::CUBLAS_GEMM_DEFAULT);
       }},
  };
}

// Typed so that each test below runs once for float and once for double.
template <class T>
class CublasGemmResultTest : public CublasResultTest {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CublasGemmResultTest, ElementTypes);

TYPED_TEST(CublasGemmResultTest, EveryGemmMatchesTheCpuAndChargesItsWrapper) {
  using T = TypeParam;
  // C (m x n) = alpha op(A) op(B) + beta C with op(A) = A^T, A stored k x m; B stored k x n.
  constexpr int m = 3, n = 2, k = 4;
  // Every size differs from the tight one: lda = 5, ldb = 6, ldc = 4, and the strides are 18, 13
  // and 10. Swapped arguments, or code that assumes packed storage, would thus read other elements
  // and change the result.
  constexpr int lda = k + 1, ldb = k + 2, ldc = m + 1;
  constexpr long long sa = lda * m + 3, sb = ldb * n + 1, sc = ldc * n + 2;
  // Both are powers of two, so scaling small integers by them stays exact and the results can be
  // compared with plain equality.
  const T alpha = 2, beta = 0.5;
  for (const GemmCase<T>& c : gemm_cases<T>()) {
    SCOPED_TRACE(c.entry);
    const int batches = c.batched ? 2 : 1;
    const auto a = pattern<T>(sa * batches, 1);
    const auto b = pattern<T>(sb * batches, 2);
    const auto c0 = pattern<T>(sc * batches, 3);
    // Starting from a copy of C keeps the padding in the expected buffer, so a write outside the m
    // x n part also fails the comparison.
    auto expected = c0;
    for (int batch = 0; batch < batches; ++batch) {
      for (int col = 0; col < n; ++col) {
        for (int row = 0; row < m; ++row) {
          T sum = 0;
          for (int i = 0; i < k; ++i) {
            sum += op_at(a.data() + batch * sa, lda, true, row, i) *
                   op_at(b.data() + batch * sb, ldb, false, i, col);
          }
          T& out = expected[batch * sc + row + col * ldc];
          // The old element is read for the beta term before it is overwritten.
          out = alpha * sum + beta * out;
        }
      }
    }
    const auto a_dev = this->upload(a);
    const auto b_dev = this->upload(b);
    const auto c_dev = this->upload(c0);
    simdev_log_clear();
    // Taken after the uploads, so that whatever they charge stays out of the difference.
    const std::uint64_t before = fuel_counter();
    const auto done = c.run(this->handle_, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, &alpha,
                            this->template at<T>(a_dev), lda, sa, this->template at<T>(b_dev), ldb,
                            sb, &beta, this->template at<T>(c_dev), ldc, sc, batches);
    ASSERT_TRUE(done.has_value()) << done.error();
    const bool scaled = std::string_view(c.entry) == "cublasSgemm_v2";
    // For `cublasSgemm_v2` the charge is 5 * 3 * 2 * 4 = 120; the other entry points charge 5,
    // even for two batches.
    EXPECT_EQ(fuel_counter() - before, scaled ? 5u * m * n * k : 5u);
    EXPECT_EQ(count(c.entry), 1u);
    EXPECT_EQ(this->template download<T>(c_dev), expected);
  }
}

// Here x holds 8 elements, of which 0, 2, 4 and 6 are used, and y holds 9, of which 0, 3 and 6 are
// updated. The remaining elements of y must come back unchanged.
TYPED_TEST(CublasGemmResultTest, GemvMatchesTheCpuAndChargesFive) {
  using T = TypeParam;
  // y (n) = alpha A^T x + beta y, A stored m x n with lda > m, strided x and y.
  constexpr int m = 4, n = 3, lda = m + 2, incx = 2, incy = 3;
  const T alpha = 2, beta = 0.5;
  const auto a = pattern<T>(lda * n, 4);
  const auto x = pattern<T>(m * incx, 5);
  const auto y0 = pattern<T>(n * incy, 6);
  auto expected = y0;
  for (int j = 0; j < n; ++j) {
    T sum = 0;
    // Row j of the transpose is column j of A as stored, so this reads `a[i + j * lda]`.
    for (int i = 0; i < m; ++i) sum += op_at(a.data(), lda, true, j, i) * x[i * incx];
    expected[j * incy] = alpha * sum + beta * expected[j * incy];
  }
  const auto a_dev = this->upload(a);
  const auto x_dev = this->upload(x);
  const auto y_dev = this->upload(y0);
  simdev_log_clear();
  const std::uint64_t before = fuel_counter();
  Result<void> done;
  const char* entry = nullptr;
  if constexpr (std::is_same_v<T, float>) {
    entry = "cublasSgemv_v2";
    done = sgemv(this->handle_, CUBLAS_OP_T, m, n, &alpha, this->template at<T>(a_dev), lda,
                 this->template at<T>(x_dev), incx, &beta, this->template at<T>(y_dev), incy);
  } else {
    entry = "cublasDgemv_v2";
    done = dgemv(this->handle_, CUBLAS_OP_T, m, n, &alpha, this->template at<T>(a_dev), lda,
                 this->template at<T>(x_dev), incx, &beta, this->template at<T>(y_dev), incy);
  }
  ASSERT_TRUE(done.has_value()) << done.error();
  // Unlike gemm, the float and double forms are expected to charge the same.
  EXPECT_EQ(fuel_counter() - before, 5u);
  EXPECT_EQ(count(entry), 1u);
  EXPECT_EQ(this->template download<T>(y_dev), expected);
}

// Covers both conversion paths: a status-only operation, and one that would otherwise deliver a
// value.
TEST_F(CublasResultTest, AFailingCallIsItsErrorAndStillCharges) {
  // The injected status decides the outcome, which is why the matrices below can be null.
  inject("cublasDgemm_v2", sys::CUBLAS_STATUS_EXECUTION_FAILED);
  const double one = 1;
  const std::uint64_t before = fuel_counter();
  const auto failed = dgemm(handle_, CUBLAS_OP_N, CUBLAS_OP_N, 1000, 1000, 1000, &one, nullptr,
                            1000, nullptr, 1000, &one, nullptr, 1000);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(to_string(failed.error()), "CublasError(CUBLAS_STATUS_EXECUTION_FAILED)");
  // A charge scaled by size would be 5 * 1000 * 1000 * 1000 = 5,000,000,000, so the two rules
  // cannot be confused.
  EXPECT_EQ(fuel_counter() - before, 5u) << "dgemm charges the flat 5 whatever its size";

  inject("cublasGetPointerMode_v2", sys::CUBLAS_STATUS_NOT_INITIALIZED);
  const auto mode = get_pointer_mode(handle_);
  // The mode variable inside `get_pointer_mode` starts out as a valid value; this checks that it
  // is not reported as a success.
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error().status(), sys::CUBLAS_STATUS_NOT_INITIALIZED);
}

}  // namespace
}  // namespace pelmo::gpu::cublas::result
