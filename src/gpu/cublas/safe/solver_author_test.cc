// The auxiliary libraries used together the way a solver module would: a matrix product with
// cuBLAS checked against the CPU, a cuRAND normal fill, and a run-time compilation with options.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "gpu/counters.h"
#include "gpu/cublas/result/result.h"
#include "gpu/cublas/safe/cuda_blas.h"
#include "gpu/curand/safe/cuda_rng.h"
#include "sim/fixture.h"
#include "gpu/nvrtc/safe/program.h"

namespace pelmo::gpu {
namespace {

using driver::safe::testing::fuel_counter;
using SolverAuthorTest = driver::safe::testing::SimTest;

// Column-major C = A B for an m x k A and a k x n B.
std::vector<float> cpu_product(const std::vector<float>& a, const std::vector<float>& b, int m,
                               int n, int k) {
  std::vector<float> c(static_cast<std::size_t>(m) * n, 0.0F);
  for (int col = 0; col < n; ++col) {
    for (int row = 0; row < m; ++row) {
      float sum = 0.0F;
      for (int i = 0; i < k; ++i) sum += a[row + i * m] * b[i + col * k];
      c[row + col * m] = sum;
    }
  }
  return c;
}

float* device_floats(const driver::safe::CudaSlice<float>& slice) {
  return reinterpret_cast<float*>(slice.device_address());
}

TEST_F(SolverAuthorTest, MatrixProductNormalFillAndRuntimeCompilation) {
  auto made = ctx_->new_stream();
  ASSERT_TRUE(made.has_value()) << made.error();
  abi::Shared<driver::safe::CudaStream> stream = *made;

  // cuBLAS: C = A B on the device, against the CPU.
  constexpr int m = 5, n = 3, k = 4;
  std::vector<float> a(m * k), b(k * n);
  std::iota(a.begin(), a.end(), 1.0F);
  std::iota(b.begin(), b.end(), -3.0F);
  auto a_dev = stream->memcpy_stod(a);
  auto b_dev = stream->memcpy_stod(b);
  auto c_dev = stream->alloc_zeros<float>(m * n);
  ASSERT_TRUE(a_dev && b_dev && c_dev);
  auto blas = cublas::safe::CudaBlas::create(stream);
  ASSERT_TRUE(blas.has_value()) << blas.error();
  const float one = 1.0F, zero = 0.0F;
  const std::uint64_t before = fuel_counter();
  ASSERT_TRUE(cublas::result::sgemm(blas->handle(), cublas::sys::CUBLAS_OP_N,
                                    cublas::sys::CUBLAS_OP_N, m, n, k, &one, device_floats(*a_dev),
                                    m, device_floats(*b_dev), k, &zero, device_floats(*c_dev), m)
                  .has_value());
  EXPECT_EQ(fuel_counter() - before, 5u * m * n * k);
  const auto c = stream->memcpy_dtov(*c_dev);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, cpu_product(a, b, m, n, k));

  // Only cuBLAS meters: what follows leaves both counters as they are now.
  const std::uint64_t fuel_after_blas = fuel_counter();
  const std::uint64_t signature_after_blas = runtime_signature().load();

  // cuRAND: a normal fill whose sample mean and spread are plausible.
  auto rng = curand::safe::CudaRng::create(2024, stream);
  ASSERT_TRUE(rng.has_value()) << rng.error();
  auto samples_dev = stream->alloc<float>(20'000);
  ASSERT_TRUE(samples_dev.has_value());
  ASSERT_TRUE(rng->fill_with_normal(*samples_dev, 3.0F, 2.0F).has_value());
  const auto samples = stream->memcpy_dtov(*samples_dev);
  ASSERT_TRUE(samples.has_value());
  const double mean = std::accumulate(samples->begin(), samples->end(), 0.0) / samples->size();
  double squares = 0.0;
  for (float s : *samples) squares += (s - mean) * (s - mean);
  EXPECT_NEAR(mean, 3.0, 0.1);
  EXPECT_NEAR(std::sqrt(squares / samples->size()), 2.0, 0.1);

  // NVRTC: compile with options; the compiled text names the kernel.
  nvrtc::safe::ProgramOptions options;
  options.ftz = true;
  options.gpu_architecture = "compute_80";
  auto ptx = nvrtc::safe::compile_ptx(
      "extern \"C\" __global__ void axpy(float a, float* x, float* y) {\n"
      "  y[threadIdx.x] += a * x[threadIdx.x];\n"
      "}\n",
      options);
  ASSERT_TRUE(ptx.has_value()) << ptx.error();
  const std::string text = ptx->to_src();
  EXPECT_NE(text.find(".entry axpy"), std::string::npos) << text;

  EXPECT_EQ(fuel_counter(), fuel_after_blas);
  EXPECT_EQ(runtime_signature().load(), signature_after_blas);
}

}  // namespace
}  // namespace pelmo::gpu
