// The simulated cuBLASLt, called through the GPU layer's loader and wrappers.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "simdev/testing.h"
#include "gpu/cublas/sys/status.h"
#include "gpu/cublaslt/sys/sys.h"
#include "simdev/control.h"
#include "simdev/cublaslt_control.h"

namespace pelmo::gpu::cublaslt::sys {
namespace {

using cublas::sys::CUBLAS_COMPUTE_32F;
using cublas::sys::CUBLAS_COMPUTE_32F_FAST_TF32;
using cublas::sys::CUBLAS_STATUS_EXECUTION_FAILED;
using cublas::sys::CUBLAS_STATUS_INVALID_VALUE;
using cublas::sys::CUBLAS_STATUS_NOT_SUPPORTED;
using cublas::sys::CUBLAS_STATUS_SUCCESS;
using runtime::sys::CUDA_R_32F;
using simdev::testing::DeviceArray;
using simdev::testing::SimulatedDevice;

// The entry list is expanded through PELMO_ENTRY into pairs of a name and the pointer the loader
// found for it, so a new entry in the list is covered without touching the table.
TEST(CublasLtLoader, ResolvesEveryEntryPointInTheSimulatedLibrary) {
  const Lib& lib = culib();
  const std::vector<std::pair<const char*, void*>> slots = {
#define PELMO_ENTRY(ret, name, params, args) {#name, reinterpret_cast<void*>(lib.name)},
#include "gpu/cublaslt/sys/entry_points.inc"
#undef PELMO_ENTRY
  };
  // Adding or removing an entry in the list means changing this number too.
  EXPECT_EQ(slots.size(), 44u);
  simdev::testing::expect_resolved_in(slots, "libcublasLt.so");
}

// The size sent is sizeof(T), and the library refuses a size that does not match the attribute.
// Callers therefore name T explicitly where the argument's own type could differ, as with an int
// literal for a 32-bit unsigned attribute.
template <class T>
void set(cublasLtMatmulDesc_t desc, int attr, T value) {
  ASSERT_EQ(cublasLtMatmulDescSetAttribute(desc, static_cast<cublasLtMatmulDescAttributes_t>(attr),
                                           &value, sizeof value),
            CUBLAS_STATUS_SUCCESS);
}
// Here T is deduced from the argument, so the caller's variable must already have the attribute's
// width: 4 bytes for the batch count, 8 for the stride.
template <class T>
void set(cublasLtMatrixLayout_t layout, int attr, T value) {
  ASSERT_EQ(cublasLtMatrixLayoutSetAttribute(
                layout, static_cast<cublasLtMatrixLayoutAttribute_t>(attr), &value, sizeof value),
            CUBLAS_STATUS_SUCCESS);
}

// A handle, a matmul description and the layouts of one column-major product
// D (m x n) = epilogue(alpha op(A) op(B) + beta C), batched; all destroyed with the fixture.
class CublasLt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cublasLtCreate(&handle_), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasLtMatmulPreferenceCreate(&pref_), CUBLAS_STATUS_SUCCESS);
    // A limit of 0 stops the heuristic from choosing a split, so tests can pass its algorithm with
    // a null workspace. Tests that want a workspace raise the limit themselves.
    const std::uint64_t workspace = 0;
    ASSERT_EQ(cublasLtMatmulPreferenceSetAttribute(pref_, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
                                                   &workspace, sizeof workspace),
              CUBLAS_STATUS_SUCCESS);
  }
  void TearDown() override {
    // Queued work is finished before anything it might belong to is torn down.
    device_.synchronize();
    // The heuristic setting is process-wide and would otherwise leak into the next test, above all
    // when a test stopped early at a failed ASSERT.
    simdev_cublaslt_set_heuristic(SIMDEV_LT_HEURISTIC_NORMAL, 0);
    for (auto layout : layouts_)
      EXPECT_EQ(cublasLtMatrixLayoutDestroy(layout), CUBLAS_STATUS_SUCCESS);
    // A test that never called problem() has no description to destroy.
    if (desc_ != nullptr) EXPECT_EQ(cublasLtMatmulDescDestroy(desc_), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(cublasLtMatmulPreferenceDestroy(pref_), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(cublasLtDestroy(handle_), CUBLAS_STATUS_SUCCESS);
  }

  // Creates a tightly packed column-major layout, with the leading dimension equal to the rows.
  // The stride is the distance in elements from one batch to the next. The fixture owns the layout
  // and destroys it in TearDown, so tests must not destroy it themselves.
  cublasLtMatrixLayout_t layout(std::uint64_t rows, std::uint64_t cols, std::int32_t batches,
                                std::int64_t stride) {
    cublasLtMatrixLayout_t l = nullptr;
    EXPECT_EQ(cublasLtMatrixLayoutCreate(&l, CUDA_R_32F, rows, cols, static_cast<int64_t>(rows)),
              CUBLAS_STATUS_SUCCESS);
    set(l, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, batches);
    set(l, CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET, stride);
    layouts_.push_back(l);
    return l;
  }

  // Sets up a product with the given transposes, returning the A, B, C/D layouts.
  struct Layouts {
    cublasLtMatrixLayout_t a, b, cd;
  };
  // May be called repeatedly in one test. The old description is replaced, so a bias or an
  // epilogue set on it does not carry over, while older layouts stay alive until TearDown.
  Layouts problem(int m, int n, int k, bool ta, bool tb, int batches) {
    if (desc_ != nullptr) EXPECT_EQ(cublasLtMatmulDescDestroy(desc_), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(cublasLtMatmulDescCreate(&desc_, CUBLAS_COMPUTE_32F_FAST_TF32, CUDA_R_32F),
              CUBLAS_STATUS_SUCCESS);
    // The attribute is 4 bytes wide, which is why the type is spelled out.
    set<std::int32_t>(desc_, CUBLASLT_MATMUL_DESC_TRANSA, ta ? 1 : 0);
    set<std::int32_t>(desc_, CUBLASLT_MATMUL_DESC_TRANSB, tb ? 1 : 0);
    // The layouts describe the matrices as stored, before the transpose. With m = 6 and k = 7, A
    // is stored as 6 x 7, or as 7 x 6 when ta is set; its batches are 42 elements apart either
    // way.
    return {ta ? layout(k, m, batches, k * m) : layout(m, k, batches, m * k),
            tb ? layout(n, k, batches, n * k) : layout(k, n, batches, k * n),
            layout(m, n, batches, m * n)};
  }

  // Asks for one algorithm with C and D sharing a layout, and checks both the status and the
  // count. The result is returned even when nothing was found; it is then still zeroed.
  cublasLtMatmulHeuristicResult_t heuristic(const Layouts& l,
                                            cublasStatus_t want = CUBLAS_STATUS_SUCCESS,
                                            int want_count = 1) {
    cublasLtMatmulHeuristicResult_t result{};
    // Starting at -1 shows that the call wrote the count, since an expected 0 could otherwise pass
    // unnoticed.
    int count = -1;
    EXPECT_EQ(cublasLtMatmulAlgoGetHeuristic(handle_, desc_, l.a, l.b, l.cd, l.cd, pref_, 1,
                                             &result, &count),
              want);
    EXPECT_EQ(count, want_count);
    return result;
  }

  // Declared first, so it is constructed before the handles below and destroyed after them.
  SimulatedDevice device_;
  cublasLtHandle_t handle_ = nullptr;
  cublasLtMatmulPreference_t pref_ = nullptr;
  cublasLtMatmulDesc_t desc_ = nullptr;
  std::vector<cublasLtMatrixLayout_t> layouts_;
};

TEST_F(CublasLt, MatmulAgreesWithNaiveReferenceTransposedAndNot) {
  // The three sizes differ, so swapped dimensions or a wrong leading dimension change the result.
  // Two batches exercise the strides as well.
  const int m = 6, n = 5, k = 7, batches = 2;
  // The fixed seed gives the same inputs on each run.
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> dist(-1, 1);
  auto random = [&](std::size_t size) {
    std::vector<float> v(size);
    for (float& x : v) x = dist(rng);
    return v;
  };
  for (bool ta : {false, true}) {
    for (bool tb : {false, true}) {
      for (bool with_bias : {false, true}) {
        // A new problem for each combination starts from a clean description, so the runs without
        // bias are not affected by earlier ones with it.
        const Layouts l = problem(m, n, k, ta, tb, batches);
        const auto a = random(m * k * batches), b = random(k * n * batches);
        // The host copy of c is needed later: D overwrites the same device buffer, so the original
        // values can no longer be read from there.
        const auto c = random(m * n * batches), bias = random(m * batches);
        DeviceArray<float> da(a), db(b), dd(c), dbias(bias);
        if (with_bias) {
          // The address is passed as a 64-bit integer attribute. dbias must outlive the queued
          // work, which it does because the stream is synchronized inside this loop body.
          set<std::uint64_t>(desc_, CUBLASLT_MATMUL_DESC_BIAS_POINTER,
                             reinterpret_cast<std::uintptr_t>(dbias.data()));
          set<std::int64_t>(desc_, 10 /* bias batch stride */, m);
          set<std::uint32_t>(desc_, CUBLASLT_MATMUL_DESC_EPILOGUE, 6 /* ReLU with bias */);
        }
        // The preference allows no workspace, and k = 7 is below 4 * 6 = 24 anyway, so the
        // algorithm needs none and the call below can pass null and 0.
        const cublasLtMatmulHeuristicResult_t found = heuristic(l);
        ASSERT_EQ(found.state, CUBLAS_STATUS_SUCCESS);
        const float alpha = 1.5f, beta = 0.5f;
        // C and D are the same buffer, as in-place products use them.
        ASSERT_EQ(cublasLtMatmul(handle_, desc_, &alpha, da.data(), l.a, db.data(), l.b, &beta,
                                 dd.data(), l.cd, dd.data(), l.cd, &found.algo, nullptr, 0,
                                 static_cast<cudaStream_t>(device_.stream())),
                  CUBLAS_STATUS_SUCCESS);
        // The product is only queued by the call, so the values are read back after waiting for
        // it.
        device_.synchronize();
        const auto got = dd.values();
        for (int batch = 0; batch < batches; ++batch) {
          const float* ab = a.data() + batch * m * k;
          const float* bb = b.data() + batch * k * n;
          for (int i = 0; i < m; ++i) {
            for (int j = 0; j < n; ++j) {
              // Summed in double, so that the reference adds little rounding error of its own to
              // the comparison.
              double sum = 0;
              for (int p = 0; p < k; ++p) {
                // Indexes the stored matrices by their own leading dimension. For i = 1 and p = 2,
                // op(A) is read at 2 + 1 * 7 = 9 when transposed and at 1 + 2 * 6 = 13 when not. B
                // follows the same pattern with n and k.
                sum += double(ta ? ab[p + i * k] : ab[i + p * m]) *
                       double(tb ? bb[j + p * n] : bb[p + j * k]);
              }
              // Column-major position within the batched D. Batch 1, row 2, column 3 is 30 + 2 + 3
              // * 6 = 50.
              const std::size_t at = batch * m * n + i + j * m;
              double want = alpha * sum + beta * c[at];
              // The bias is added before the ReLU, and it is picked by row, so one value serves
              // the whole row of D.
              if (with_bias) want = std::max(0.0, want + bias[batch * m + i]);
              ASSERT_NEAR(got[at], want, 1e-4)
                  << "ta=" << ta << " tb=" << tb << " bias=" << with_bias << " at " << at;
            }
          }
        }
      }
    }
  }
}

// A deep product (k at least 4 max(m, n)) is split along k when the preference allows the
// workspace for its partial results (m x n floats per batch); the algorithm then needs that
// workspace, and a smaller one is refused.
TEST_F(CublasLt, HeuristicReportsTheWorkspaceItsAlgorithmNeeds) {
  // The want column is in bytes. The first case needs k >= 4 * 4 = 16, has 64, and so takes 4 * 4
  // floats, 64 bytes; the second multiplies by its 3 batches to reach 96. The third allows 63
  // bytes, one too few, and in the fourth k = 15 is just under the threshold.
  const struct {
    int m, n, k, batches;
    std::uint64_t max_workspace;
    std::size_t want;
  } kCases[] = {
      {4, 4, 64, 1, 1 << 20, 4 * 4 * 4},
      {4, 2, 64, 3, 1 << 20, 4 * 2 * 4 * 3},
      {4, 4, 64, 1, 63, 0},      // the preference allows too little: no split
      {4, 4, 15, 1, 1 << 20, 0},  // shallow: no split
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << "x" << c.k << " max "
                                    << c.max_workspace);
    // Replaces the 0 that SetUp stored, and is set again for each case because the preference is
    // shared by the loop.
    ASSERT_EQ(cublasLtMatmulPreferenceSetAttribute(pref_, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
                                                   &c.max_workspace, sizeof c.max_workspace),
              CUBLAS_STATUS_SUCCESS);
    const Layouts l = problem(c.m, c.n, c.k, false, false, c.batches);
    const cublasLtMatmulHeuristicResult_t found = heuristic(l);
    EXPECT_EQ(found.workspaceSize, c.want);
    // A and B hold ones, so each element of the product is k. The workspace array has 64 floats to
    // spare, so it is not empty even when no workspace is wanted.
    DeviceArray<float> da(c.m * c.k * c.batches, 1.0f), db(c.k * c.n * c.batches, 1.0f),
        dd(c.m * c.n * c.batches, 0.0f), work(c.want / sizeof(float) + 64, 0.0f);
    const float alpha = 1.0f, beta = 0.0f;
    // Passes a null pointer when the size is 0, the way a caller without a workspace would.
    auto matmul = [&](std::size_t workspace_bytes) {
      return cublasLtMatmul(handle_, desc_, &alpha, da.data(), l.a, db.data(), l.b, &beta,
                            dd.data(), l.cd, dd.data(), l.cd, &found.algo,
                            workspace_bytes > 0 ? work.data() : nullptr, workspace_bytes,
                            static_cast<cudaStream_t>(device_.stream()));
    };
    if (c.want > 0) {
      // One float less than the algorithm asks for. The call is refused before any work is queued,
      // so D is still untouched for the call below.
      EXPECT_EQ(matmul(c.want - 4), CUBLAS_STATUS_INVALID_VALUE) << "workspace too small";
    }
    ASSERT_EQ(matmul(c.want), CUBLAS_STATUS_SUCCESS);
    device_.synchronize();
    // With alpha 1 and beta 0, k products of 1 * 1 add up to k exactly, for example 64, so the
    // floats can be compared for equality.
    EXPECT_EQ(dd.values(), std::vector<float>(c.m * c.n * c.batches, float(c.k)));
  }
}

TEST_F(CublasLt, HeuristicCanBeToldToFindNothingOrReturnABadState) {
  const Layouts l = problem(4, 4, 4, false, false, 1);
  // The problem itself is valid, so the count of 0 expected next comes from the mode alone.
  ASSERT_EQ(simdev_cublaslt_set_heuristic(SIMDEV_LT_HEURISTIC_FIND_NOTHING, 0), 0);
  (void)heuristic(l, CUBLAS_STATUS_SUCCESS, 0);
  ASSERT_EQ(
      simdev_cublaslt_set_heuristic(SIMDEV_LT_HEURISTIC_BAD_STATE, CUBLAS_STATUS_NOT_SUPPORTED), 0);
  // The helper's defaults still expect a successful call and a count of 1, since the bad state is
  // carried only inside the result.
  EXPECT_EQ(heuristic(l).state, CUBLAS_STATUS_NOT_SUPPORTED);
  ASSERT_EQ(simdev_cublaslt_set_heuristic(SIMDEV_LT_HEURISTIC_NORMAL, 0), 0);
  EXPECT_EQ(heuristic(l).state, CUBLAS_STATUS_SUCCESS);
  // 7 lies outside the range of modes. The refusal leaves the NORMAL mode in place for the check
  // that follows.
  EXPECT_EQ(simdev_cublaslt_set_heuristic(7, 0), 1);
  // A problem the library cannot compute has no algorithm either.
  set<std::uint32_t>(desc_, CUBLASLT_MATMUL_DESC_EPILOGUE, 8 | 128 /* dReLU */);
  (void)heuristic(l, CUBLAS_STATUS_NOT_SUPPORTED, 0);
}

TEST_F(CublasLt, AttributesRoundTripWithTheirSizes) {
  const Layouts l = problem(4, 4, 4, true, false, 3);
  // Starts at a value that is neither 0 nor 1, so reading 1 proves that the attribute was written.
  std::int32_t transa = -1;
  size_t written = 0;
  ASSERT_EQ(cublasLtMatmulDescGetAttribute(desc_, CUBLASLT_MATMUL_DESC_TRANSA, &transa,
                                           sizeof transa, &written),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(transa, 1);
  EXPECT_EQ(written, 4u);
  std::int32_t batches = 0;
  ASSERT_EQ(cublasLtMatrixLayoutGetAttribute(l.a, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &batches,
                                             sizeof batches, &written),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(batches, 3);
  // Asks for the size alone, with no buffer to fill.
  ASSERT_EQ(cublasLtMatrixLayoutGetAttribute(l.a, CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET,
                                             nullptr, 0, &written),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(written, 8u);
  // Starts at 1 so that the 0 stored by SetUp is seen to come from the library.
  std::uint64_t workspace = 1;
  ASSERT_EQ(cublasLtMatmulPreferenceGetAttribute(pref_, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
                                                 &workspace, sizeof workspace, &written),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(workspace, 0u);
  // The batch count is 4 bytes: an 8-byte value is refused.
  const std::int64_t wide = 2;
  // The size must match exactly, even though the value 2 would fit in 4 bytes.
  EXPECT_EQ(
      cublasLtMatrixLayoutSetAttribute(l.a, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &wide, sizeof wide),
      CUBLAS_STATUS_INVALID_VALUE);
}

TEST_F(CublasLt, MatmulIsQueuedOnItsStreamAndChecksDeviceMemory) {
  const Layouts l = problem(2, 2, 2, false, false, 1);
  // The layouts are 2 x 2, so 4 floats are needed; small is one float short on purpose.
  DeviceArray<float> a(4, 1.0f), b(4, 1.0f), d(4, 0.0f), small(3);
  const float one = 1, zero = 0;
  auto stream = static_cast<cudaStream_t>(device_.stream());
  // Holding the stream keeps queued work from starting, which makes the next two checks
  // independent of timing.
  ASSERT_EQ(simdev_hold_stream(stream), 0);
  ASSERT_EQ(cublasLtMatmul(handle_, desc_, &one, a.data(), l.a, b.data(), l.b, &zero, d.data(),
                           l.cd, d.data(), l.cd, nullptr, nullptr, 0, stream),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(simdev_stream_pending(stream), 1);
  // The call has already returned success, yet D is unchanged, which shows that the product was
  // queued and not computed in place.
  EXPECT_EQ(d.values(), std::vector<float>(4, 0.0f));
  ASSERT_EQ(simdev_release_stream(stream), 0);
  device_.synchronize();
  // Each element is 1 * 1 + 1 * 1 = 2.
  EXPECT_EQ(d.values(), std::vector<float>(4, 2.0f));

  // Zeroed, so it lacks the tag that the heuristic writes. Its host address also serves below as a
  // workspace that is not device memory.
  cublasLtMatmulAlgo_t foreign{};
  cublasLtMatrixLayout_t destroyed = nullptr;
  // Created and destroyed at once, so the variable keeps a handle value that the library no longer
  // knows.
  ASSERT_EQ(cublasLtMatrixLayoutCreate(&destroyed, CUDA_R_32F, 2, 2, 2), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasLtMatrixLayoutDestroy(destroyed), CUBLAS_STATUS_SUCCESS);
  // The calls run while this table is being filled, in the order listed; the loop below only
  // compares the results. The foreign algorithm and the destroyed layout are refused before device
  // memory is checked, so they add nothing to the violation count at the end.
  const struct {
    const char* what;
    cublasStatus_t got, want;
  } cases[] = {
      {"D overruns",
       cublasLtMatmul(handle_, desc_, &one, a.data(), l.a, b.data(), l.b, &zero, small.data(), l.cd,
                      small.data(), l.cd, nullptr, nullptr, 0, stream),
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"foreign algorithm",
       cublasLtMatmul(handle_, desc_, &one, a.data(), l.a, b.data(), l.b, &zero, d.data(), l.cd,
                      d.data(), l.cd, &foreign, nullptr, 0, stream),
       CUBLAS_STATUS_INVALID_VALUE},
      {"destroyed layout",
       cublasLtMatmul(handle_, desc_, &one, a.data(), destroyed, b.data(), l.b, &zero, d.data(),
                      l.cd, d.data(), l.cd, nullptr, nullptr, 0, stream),
       CUBLAS_STATUS_INVALID_VALUE},
      {"workspace not on the device",
       cublasLtMatmul(handle_, desc_, &one, a.data(), l.a, b.data(), l.b, &zero, d.data(), l.cd,
                      d.data(), l.cd, nullptr, &foreign, 64, stream),
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"destroying a destroyed layout", cublasLtMatrixLayoutDestroy(destroyed),
       CUBLAS_STATUS_INVALID_VALUE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // C and D of the overrun (the same short buffer), and the workspace.
  EXPECT_EQ(simdev::control::report().violations, 3u);
}

}  // namespace
}  // namespace pelmo::gpu::cublaslt::sys
