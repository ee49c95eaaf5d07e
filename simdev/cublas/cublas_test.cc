// The simulated cuBLAS, called through the GPU layer's loader and wrappers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "simdev/testing.h"
#include "gpu/cublas/sys/status.h"
#include "gpu/cublas/sys/sys.h"
#include "simdev/control.h"

namespace pelmo::gpu::cublas::sys {
namespace {

using simdev::testing::DeviceArray;
using simdev::testing::SimulatedDevice;

// Runs the simulated cuBLAS on a simulated device and checks results, queueing, refusals, logging
// and status texts. The fixture gives a test a handle bound to the device's stream, so a routine
// only queues its work and the test must synchronize before it reads results. The numeric tests
// run gemm and gemv routines in float and double on random inputs and compare them with plain
// loops in double. Other tests hold the stream to look at the state between a call and its
// execution, or check the status the call itself returns. Teardown synchronizes before it destroys
// the handle.
class Cublas : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cublasCreate_v2(&handle_), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasSetStream_v2(handle_, static_cast<cudaStream_t>(device_.stream())),
              CUBLAS_STATUS_SUCCESS);
  }
  void TearDown() override {
    device_.synchronize();
    EXPECT_EQ(cublasDestroy_v2(handle_), CUBLAS_STATUS_SUCCESS);
  }

  SimulatedDevice device_;
  cublasHandle_t handle_ = nullptr;
};

TEST(CublasLoader, ResolvesEveryEntryPointInTheSimulatedLibrary) {
  const Lib& lib = culib();
  // The include expands PELMO_ENTRY once for each entry in the list, giving a row of the
  // function's name and the address held in the loader's slot of that name.
  const std::vector<std::pair<const char*, void*>> slots = {
#define PELMO_ENTRY(ret, name, params, args) {#name, reinterpret_cast<void*>(lib.name)},
#include "gpu/cublas/sys/entry_points.inc"
#undef PELMO_ENTRY
  };
  // Pins the length of the entry list; adding or removing an entry means changing this number as
  // well.
  EXPECT_EQ(slots.size(), 505u);
  simdev::testing::expect_resolved_in(slots, "libcublas.so");
}

// Values lie in [-1, 1). The generator is taken by reference, so successive calls continue one
// sequence, and a fixed seed repeats the same inputs on each run.
std::vector<double> random_values(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<double> dist(-1, 1);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

// C = alpha op(A) op(B) + beta C for one column-major batch, in double.
void reference_gemm(bool ta, bool tb, int m, int n, int k, double alpha, const double* a, int lda,
                    const double* b, int ldb, double beta, double* c, int ldc) {
  // Only the m by n elements of C are written; rows from m to ldc - 1 keep their values, so the
  // caller can compare the padding too. c goes in as input and comes out as the expected result.
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      double sum = 0;
      for (int l = 0; l < k; ++l) {
        // Transposing swaps row and column in the index. For i 2 and l 1, plain A with lda 15 is
        // read at 2 + 1 * 15 = 17, and transposed A with lda 23 at 1 + 2 * 23 = 47.
        sum += (ta ? a[l + i * lda] : a[i + l * lda]) * (tb ? b[j + l * ldb] : b[l + j * ldb]);
      }
      c[i + j * ldc] = alpha * sum + beta * c[i + j * ldc];
    }
  }
}

// One gemm-family routine, called on device arrays of T.
template <class T>
using GemmRoutine = std::function<cublasStatus_t(
    cublasHandle_t, cublasOperation_t, cublasOperation_t, int m, int n, int k, const T* alpha,
    const T* a, int lda, long long stride_a, const T* b, int ldb, long long stride_b, const T* beta,
    T* c, int ldc, long long stride_c, int batches)>;

// One routine under a common signature, so the same test loop can drive all of them. Unbatched
// routines ignore the strides and the batch count, and `batched` tells the test to use a single
// batch for them.
template <class T>
struct GemmFamily {
  const char* name;
  bool batched;
  GemmRoutine<T> run;
};

// Lists four routes to the same product. The lambdas capture nothing; `type` and `compute` are
// constexpr, so their values can still be used inside.
template <class T>
std::vector<GemmFamily<T>> gemm_family() {
  constexpr bool f32 = std::is_same_v<T, float>;
  constexpr cudaDataType type = f32 ? runtime::sys::CUDA_R_32F : runtime::sys::CUDA_R_64F;
  constexpr cublasComputeType_t compute = f32 ? CUBLAS_COMPUTE_32F : CUBLAS_COMPUTE_64F;
  std::vector<GemmFamily<T>> out;
  out.push_back({"gemm", false,
                 [](cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n,
                    int k, const T* alpha, const T* a, int lda, long long, const T* b, int ldb,
                    long long, const T* beta, T* c, int ldc, long long, int) {
                   // Must be `if constexpr`: the discarded branch isn't instantiated, and passing
                   // T pointers to the function of the other precision would not compile.
                   if constexpr (f32) {
                     return cublasSgemm_v2(h, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
                   } else {
                     return cublasDgemm_v2(h, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
                   }
                 }});
  out.push_back({"gemm strided batched", true,
                 [](cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n,
                    int k, const T* alpha, const T* a, int lda, long long sa, const T* b, int ldb,
                    long long sb, const T* beta, T* c, int ldc, long long sc, int batches) {
                   if constexpr (f32) {
                     return cublasSgemmStridedBatched(h, ta, tb, m, n, k, alpha, a, lda, sa, b, ldb,
                                                      sb, beta, c, ldc, sc, batches);
                   } else {
                     return cublasDgemmStridedBatched(h, ta, tb, m, n, k, alpha, a, lda, sa, b, ldb,
                                                      sb, beta, c, ldc, sc, batches);
                   }
                 }});
  out.push_back({"GemmEx", false,
                 [](cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n,
                    int k, const T* alpha, const T* a, int lda, long long, const T* b, int ldb,
                    long long, const T* beta, T* c, int ldc, long long, int) {
                   return cublasGemmEx(h, ta, tb, m, n, k, alpha, a, type, lda, b, type, ldb, beta,
                                       c, type, ldc, compute, CUBLAS_GEMM_DEFAULT);
                 }});
  out.push_back({"GemmStridedBatchedEx", true,
                 [](cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n,
                    int k, const T* alpha, const T* a, int lda, long long sa, const T* b, int ldb,
                    long long sb, const T* beta, T* c, int ldc, long long sc, int batches) {
                   return cublasGemmStridedBatchedEx(h, ta, tb, m, n, k, alpha, a, type, lda, sa, b,
                                                     type, ldb, sb, beta, c, type, ldc, sc, batches,
                                                     compute, CUBLAS_GEMM_DEFAULT);
                 }});
  return out;
}

// Runs each typed test once per precision. The base class depends on T, which is why the tests
// reach its members through `this->`.
template <class T>
class CublasGemm : public Cublas {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CublasGemm, Precisions);

TYPED_TEST(CublasGemm, AgreesWithNaiveReferenceTransposedAndNot) {
  using T = TypeParam;
  // Scaled by k at the comparison because each element sums k products: with k 21 the limits are
  // 2.1e-3 for float and 2.1e-11 for double.
  const double tolerance = std::is_same_v<T, float> ? 1e-4 : 1e-12;
  std::mt19937 rng(5);
  // All three sizes differ, so a mix-up of dimensions shows.
  const int m = 13, n = 9, k = 21;
  for (const GemmFamily<T>& routine : gemm_family<T>()) {
    const int batches = routine.batched ? 3 : 1;
    for (bool ta : {false, true}) {
      for (bool tb : {false, true}) {
        // Leading dimensions exceed the stored row count to leave padding. A is stored m by k, or
        // k by m when transposed, so lda is 15 or 23; ldb is 22 or 10, and ldc is 16.
        const int lda = (ta ? k : m) + 2, ldb = (tb ? n : k) + 1, ldc = m + 3;
        // Strides count elements from one batch to the next. Untransposed, sa is 15 * 21 + 5 =
        // 320, and sc is 16 * 9 + 1 = 145; the extra elements are gaps between batches. B has no
        // such gap.
        const long long sa = lda * (ta ? m : k) + 5, sb = ldb * (tb ? k : n), sc = ldc * n + 1;
        auto a = random_values(sa * batches, rng), b = random_values(sb * batches, rng);
        auto c = random_values(sc * batches, rng);
        DeviceArray<T> da({a.begin(), a.end()}), db({b.begin(), b.end()}), dc({c.begin(), c.end()});
        const T alpha = T(0.5), beta = T(-1.25);
        ASSERT_EQ(routine.run(this->handle_, ta ? CUBLAS_OP_T : CUBLAS_OP_N,
                              tb ? CUBLAS_OP_T : CUBLAS_OP_N, m, n, k, &alpha, da.data(), lda, sa,
                              db.data(), ldb, sb, &beta, dc.data(), ldc, sc, batches),
                  CUBLAS_STATUS_SUCCESS)
            << routine.name;
        this->device_.synchronize();
        for (int batch = 0; batch < batches; ++batch) {
          reference_gemm(ta, tb, m, n, k, 0.5, a.data() + batch * sa, lda, b.data() + batch * sb,
                         ldb, -1.25, c.data() + batch * sc, ldc);
        }
        const std::vector<T> got = dc.values();
        // Covers the whole buffer, padding and gaps included. The reference leaves those at their
        // random start values, so a write outside the m by n result fails here.
        for (std::size_t i = 0; i < c.size(); ++i) {
          ASSERT_NEAR(got[i], c[i], tolerance * k)
              << routine.name << " ta=" << ta << " tb=" << tb << " element " << i;
        }
      }
    }
  }
}

TYPED_TEST(CublasGemm, GemvAgreesWithNaiveReference) {
  using T = TypeParam;
  std::mt19937 rng(8);
  const int m = 7, n = 5, lda = 9, batches = 2;
  // The strides must hold the longest stepped vector: 7 elements at step 2 reach index 12 of 20,
  // and at step 3 index 18 of 24.
  const long long sa = lda * n, sx = 20, sy = 24;
  for (bool trans : {false, true}) {
    for (int incx : {1, -2}) {
      const int x_len = trans ? m : n, y_len = trans ? n : m, incy = 3;
      auto a = random_values(sa * batches, rng), x = random_values(sx * batches, rng);
      auto y = random_values(sy * batches, rng);
      DeviceArray<T> da({a.begin(), a.end()}), dx({x.begin(), x.end()}), dy({y.begin(), y.end()});
      const T alpha = T(2), beta = T(0.5);
      cublasStatus_t status;
      if constexpr (std::is_same_v<T, float>) {
        status = cublasSgemvStridedBatched(this->handle_, trans ? CUBLAS_OP_T : CUBLAS_OP_N, m, n,
                                           &alpha, da.data(), lda, sa, dx.data(), incx, sx, &beta,
                                           dy.data(), incy, sy, batches);
      } else {
        status = cublasDgemvStridedBatched(this->handle_, trans ? CUBLAS_OP_T : CUBLAS_OP_N, m, n,
                                           &alpha, da.data(), lda, sa, dx.data(), incx, sx, &beta,
                                           dy.data(), incy, sy, batches);
      }
      ASSERT_EQ(status, CUBLAS_STATUS_SUCCESS);
      this->device_.synchronize();
      const std::vector<T> got = dy.values();
      for (int batch = 0; batch < batches; ++batch) {
        for (int i = 0; i < y_len; ++i) {
          double sum = 0;
          for (int j = 0; j < x_len; ++j) {
            const double aij = trans ? a[batch * sa + j + i * lda] : a[batch * sa + i + j * lda];
            // Negative increments walk the vector from its end.
            const int xj = incx > 0 ? j * incx : (x_len - 1 - j) * -incx;
            // With incx -2 and 5 elements, j 0 reads offset 8 and j 4 reads offset 0.
            sum += aij * x[batch * sx + xj];
          }
          // Only the stepped elements are compared. y still holds the values from before the call,
          // as dy is a separate copy.
          const std::size_t yi = batch * sy + i * incy;
          EXPECT_NEAR(got[yi], 2 * sum + 0.5 * y[yi], 1e-5) << trans << " " << incx << " " << i;
        }
      }
    }
  }
  // The plain forms are the one-batch case.
  std::vector<double> a = random_values(lda * n, rng), x = random_values(n, rng);
  DeviceArray<T> da({a.begin(), a.end()}), dx({x.begin(), x.end()}), dy(m, T(0));
  const T one = 1, zero = 0;
  if constexpr (std::is_same_v<T, float>) {
    ASSERT_EQ(cublasSgemv_v2(this->handle_, CUBLAS_OP_N, m, n, &one, da.data(), lda, dx.data(), 1,
                             &zero, dy.data(), 1),
              CUBLAS_STATUS_SUCCESS);
  } else {
    ASSERT_EQ(cublasDgemv_v2(this->handle_, CUBLAS_OP_N, m, n, &one, da.data(), lda, dx.data(), 1,
                             &zero, dy.data(), 1),
              CUBLAS_STATUS_SUCCESS);
  }
  this->device_.synchronize();
  const std::vector<T> y = dy.values();
  for (int i = 0; i < m; ++i) {
    double sum = 0;
    for (int j = 0; j < n; ++j) sum += a[i + j * lda] * x[j];
    EXPECT_NEAR(y[i], sum, 1e-5);
  }
}

// Two things show while the stream is held: the call only queues its work, and in device pointer
// mode alpha is fetched when the work runs, so a change made after the call still counts.
TEST_F(Cublas, WorkIsQueuedOnTheHandleStreamAndDeviceScalarsAreReadWhenItRuns) {
  DeviceArray<float> a(4, 1.0f), b(4, 1.0f), c(4, 0.0f), alpha(1, 1.0f), beta(1, 0.0f);
  ASSERT_EQ(cublasSetPointerMode_v2(handle_, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(simdev_hold_stream(device_.stream()), 0);
  ASSERT_EQ(cublasSgemm_v2(handle_, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, alpha.data(), a.data(), 2,
                           b.data(), 2, beta.data(), c.data(), 2),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(simdev_stream_pending(device_.stream()), 1);
  EXPECT_EQ(c.values(), std::vector<float>(4, 0.0f));
  alpha.set({3.0f});  // still before the work runs
  ASSERT_EQ(simdev_release_stream(device_.stream()), 0);
  device_.synchronize();
  // Each element of the 2 by 2 product of ones is 2, and alpha 3 makes it 6; reading alpha at call
  // time would have given 2.
  EXPECT_EQ(c.values(), std::vector<float>(4, 6.0f));

  cublasPointerMode_t mode{};
  ASSERT_EQ(cublasGetPointerMode_v2(handle_, &mode), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(mode, CUBLAS_POINTER_MODE_DEVICE);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cublasGetStream_v2(handle_, &stream), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(stream, device_.stream());
}

TEST_F(Cublas, RefusesBadArgumentsAndCheckedDeviceMemory) {
  DeviceArray<float> a(16), b(16), c(16);
  const float one = 1;
  // Keeps the handle's value after destruction, to show that a stale handle is refused both in a
  // call and in a second destroy.
  cublasHandle_t destroyed = nullptr;
  ASSERT_EQ(cublasCreate_v2(&destroyed), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasDestroy_v2(destroyed), CUBLAS_STATUS_SUCCESS);
  auto sgemm = [&](cublasHandle_t h, int op, int m, int n, int k, int lda, int ldb, int ldc,
                   float* cp) {
    return cublasSgemm_v2(h, static_cast<cublasOperation_t>(op), CUBLAS_OP_N, m, n, k, &one,
                          a.data(), lda, b.data(), ldb, &one, cp, ldc);
  };
  struct Case {
    const char* what;
    std::function<cublasStatus_t()> call;
    cublasStatus_t want;
  };
  // In the transposed lda case A is stored 4 by 2, so lda 3 is too small although m is only 2. The
  // empty product succeeds with a null C because there is nothing to touch. The overrun case needs
  // elements 4 to 19 of an array of 16.
  const Case cases[] = {
      {"destroyed handle", [&] { return sgemm(destroyed, 0, 2, 2, 2, 2, 2, 2, c.data()); },
       CUBLAS_STATUS_NOT_INITIALIZED},
      {"destroyed twice", [&] { return cublasDestroy_v2(destroyed); },
       CUBLAS_STATUS_NOT_INITIALIZED},
      {"negative m", [&] { return sgemm(handle_, 0, -1, 2, 2, 2, 2, 2, c.data()); },
       CUBLAS_STATUS_INVALID_VALUE},
      {"lda below m", [&] { return sgemm(handle_, 0, 4, 2, 2, 3, 2, 4, c.data()); },
       CUBLAS_STATUS_INVALID_VALUE},
      {"lda below k when transposed", [&] { return sgemm(handle_, 1, 2, 2, 4, 3, 4, 2, c.data()); },
       CUBLAS_STATUS_INVALID_VALUE},
      {"unknown operation", [&] { return sgemm(handle_, 7, 2, 2, 2, 2, 2, 2, c.data()); },
       CUBLAS_STATUS_INVALID_VALUE},
      {"empty product", [&] { return sgemm(handle_, 0, 0, 2, 2, 2, 2, 2, nullptr); },
       CUBLAS_STATUS_SUCCESS},
      {"C overruns its allocation",
       [&] { return sgemm(handle_, 0, 4, 4, 4, 4, 4, 4, c.data() + 4); },
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"host pointer as C",
       [&] {
         // Can be local: the call is refused before any work is queued, so nothing uses the
         // pointer after the vector is gone.
         std::vector<float> host(16);
         return sgemm(handle_, 0, 4, 4, 4, 4, 4, 4, host.data());
       },
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"zero increment",
       [&] {
         return cublasSgemv_v2(handle_, CUBLAS_OP_N, 2, 2, &one, a.data(), 2, b.data(), 0, &one,
                               c.data(), 1);
       },
       CUBLAS_STATUS_INVALID_VALUE},
      {"GemmEx with mixed types",
       [&] {
         return cublasGemmEx(handle_, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, a.data(),
                             runtime::sys::CUDA_R_32F, 2, b.data(), runtime::sys::CUDA_R_16F, 2,
                             &one, c.data(), runtime::sys::CUDA_R_32F, 2, CUBLAS_COMPUTE_32F,
                             CUBLAS_GEMM_DEFAULT);
       },
       CUBLAS_STATUS_NOT_SUPPORTED},
      {"bad pointer mode",
       [&] { return cublasSetPointerMode_v2(handle_, static_cast<cublasPointerMode_t>(5)); },
       CUBLAS_STATUS_INVALID_VALUE},
      // NVIDIA's cuBLAS needs a workspace aligned to 256 bytes (device allocations are).
      {"workspace not 256-byte aligned",
       [&] { return cublasSetWorkspace_v2(handle_, c.data() + 1, 32); },
       CUBLAS_STATUS_INVALID_VALUE},
      {"aligned workspace", [&] { return cublasSetWorkspace_v2(handle_, c.data(), 64); },
       CUBLAS_STATUS_SUCCESS},
      {"destroyed stream",
       [&] {
         void* stream = nullptr;
         EXPECT_EQ(simdev::stream_create(1, 0, &stream), 0);
         EXPECT_EQ(simdev::stream_destroy(stream), 0);
         return cublasSetStream_v2(handle_, static_cast<cudaStream_t>(stream));
       },
       CUBLAS_STATUS_INVALID_VALUE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
  // Both device-memory failures are in the checker's report, and nothing was queued.
  EXPECT_EQ(simdev::control::report().violations, 2u);
  EXPECT_EQ(simdev_stream_pending(device_.stream()), 0);
}

TEST_F(Cublas, InjectedFailureReturnsAtOnceAndTheCallIsLogged) {
  DeviceArray<float> a(4, 1.0f), c(4, 5.0f);
  const float one = 1;
  simdev_log_clear();
  // Asks for one failure at the second matching call, as the expected statuses below show:
  // success, failure, success.
  simdev_inject_failure("cublasSgemm_v2", 2, CUBLAS_STATUS_EXECUTION_FAILED, 1);
  // Held, so that finished work can't lower the pending count checked below.
  ASSERT_EQ(simdev_hold_stream(device_.stream()), 0);
  for (cublasStatus_t want :
       {CUBLAS_STATUS_SUCCESS, CUBLAS_STATUS_EXECUTION_FAILED, CUBLAS_STATUS_SUCCESS}) {
    EXPECT_EQ(cublasSgemm_v2(handle_, CUBLAS_OP_T, CUBLAS_OP_N, 2, 2, 2, &one, a.data(), 2,
                             a.data(), 2, &one, c.data(), 2),
              want);
  }
  // The failing call queued nothing, so three calls leave two items.
  EXPECT_EQ(simdev_stream_pending(device_.stream()), 2);
  ASSERT_EQ(simdev_release_stream(device_.stream()), 0);

  // The log has all three calls, the failed one included; that entry carries the injected status
  // as decimal text, and a normal entry has no such argument.
  const auto calls = simdev::control::calls("cublasSgemm_v2");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].num("m"), 2u);
  EXPECT_EQ(calls[0].num("transa"), 1u);
  EXPECT_EQ(calls[0].num("C"), reinterpret_cast<std::uintptr_t>(c.data()));
  EXPECT_EQ(calls[1].arg("injected"), std::to_string(CUBLAS_STATUS_EXECUTION_FAILED));
  EXPECT_FALSE(calls[2].arg("injected").has_value());
  EXPECT_EQ(simdev_log_count("cublasSgemm_v2"), 3u);
}

TEST(CublasStatusTexts, NameEveryStatus) {
  // 4242 is outside the status list and must fall back to the unknown name; descriptions only have
  // to be non-empty.
  constexpr struct {
    cublasStatus_t status;
    const char* name;
  } kCases[] = {
      {CUBLAS_STATUS_SUCCESS, "CUBLAS_STATUS_SUCCESS"},
      {CUBLAS_STATUS_EXECUTION_FAILED, "CUBLAS_STATUS_EXECUTION_FAILED"},
      {CUBLAS_STATUS_LICENSE_ERROR, "CUBLAS_STATUS_LICENSE_ERROR"},
      {static_cast<cublasStatus_t>(4242), "CUBLAS_STATUS_UNKNOWN"},
  };
  for (const auto& c : kCases) {
    EXPECT_STREQ(cublasGetStatusName(c.status), c.name);
    EXPECT_STRNE(cublasGetStatusString(c.status), "");
  }
  int version = 0;
  EXPECT_EQ(cublasGetProperty(runtime::sys::MAJOR_VERSION, &version), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(version, 12);
}

}  // namespace
}  // namespace pelmo::gpu::cublas::sys
