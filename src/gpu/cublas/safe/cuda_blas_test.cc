/*
 * Exercises the cuBLAS handle wrapper against the simulated driver, checking which entry points
 * run, how often, and what happens when one fails. Tests inject a status into a named entry point,
 * call the wrapper, then look at the returned error, the call counts and the fuel counter. Fuel is
 * cumulative, so tests that measure part of a run take a reading first and compare the difference.
 */
#include "gpu/cublas/safe/cuda_blas.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "gpu/counters.h"
#include "gpu/cublas/result/result.h"
#include "gpu/cublas/sys/status.h"
#include "sim/owner_checks.h"
#include "sim/fixture.h"

namespace pelmo::gpu::cublas::safe {
namespace {

using driver::safe::testing::count;
using driver::safe::testing::fuel_counter;

class CudaBlasTest : public driver::safe::testing::SimTest {
 protected:
  // A failed creation is only recorded as a test failure; the dereference after it still relies on
  // the stream being there.
  abi::Shared<driver::safe::CudaStream> new_stream() {
    auto stream = ctx_->new_stream();
    EXPECT_TRUE(stream.has_value());
    return *stream;
  }
};

TEST_F(CudaBlasTest, CreateBindsTheHandleToTheStreamAndReleaseChargesFifteenInAll) {
  auto stream = new_stream();
  {
    auto blas = CudaBlas::create(stream);
    ASSERT_TRUE(blas.has_value()) << blas.error();
    // Creating the handle and binding it to the stream are two metered calls: 5 + 5 = 10.
    EXPECT_EQ(fuel_counter(), 10u);
    EXPECT_EQ(blas->stream(), stream);
    const auto bound = simdev::control::calls("cublasSetStream_v2");
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].num("stream"), reinterpret_cast<std::uintptr_t>(stream->stream_handle()));
  }
  // Leaving the scope destroyed the handle, one more metered call: 10 + 5 = 15.
  EXPECT_EQ(fuel_counter(), 15u);
  EXPECT_EQ(count("cublasDestroy_v2"), 1u);
}

// The handle exists by the time the binding fails, so one creation must be matched by one
// destruction, and the caller must see the binding's status.
TEST_F(CudaBlasTest, AHandleThatCannotBeBoundIsDestroyedAndTheErrorReturned) {
  inject("cublasSetStream_v2", sys::CUBLAS_STATUS_INTERNAL_ERROR);
  auto blas = CudaBlas::create(ctx_->default_stream());
  ASSERT_FALSE(blas.has_value());
  EXPECT_EQ(blas.error().status(), sys::CUBLAS_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(count("cublasCreate_v2"), 1u);
  EXPECT_EQ(count("cublasDestroy_v2"), 1u);
}

// With no handle made, create() has to return before the binding, so neither the stream call nor
// the destruction may appear.
TEST_F(CudaBlasTest, CreateFailureIsReturnedWithNothingToDestroy) {
  inject("cublasCreate_v2", sys::CUBLAS_STATUS_ALLOC_FAILED);
  auto blas = CudaBlas::create(ctx_->default_stream());
  ASSERT_FALSE(blas.has_value());
  EXPECT_EQ(to_string(blas.error()), "CublasError(CUBLAS_STATUS_ALLOC_FAILED)");
  EXPECT_EQ(count("cublasSetStream_v2"), 0u);
  EXPECT_EQ(count("cublasDestroy_v2"), 0u);
}

// Binding the context is not a reason for create() to fail: the handle is still returned, and the
// driver error waits in the context until check_err() reports it.
TEST_F(CudaBlasTest, FailedBindingOfTheContextBecomesItsPendingError) {
  inject("cuCtxGetCurrent", driver::sys::CUDA_ERROR_INVALID_CONTEXT);
  auto blas = CudaBlas::create(ctx_->default_stream());
  ASSERT_TRUE(blas.has_value()) << blas.error();
  EXPECT_EQ(ctx_->pending_error(),
            static_cast<std::uint32_t>(driver::sys::CUDA_ERROR_INVALID_CONTEXT));
  const auto reported = ctx_->check_err();
  ASSERT_FALSE(reported.has_value());
  EXPECT_EQ(reported.error().status(), driver::sys::CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(CudaBlasTest, SetStreamKeepsTheOldStreamWhenBindingFails) {
  auto first = new_stream();
  auto second = new_stream();
  auto blas = CudaBlas::create(first);
  ASSERT_TRUE(blas.has_value());

  const std::uint64_t before = fuel_counter();
  // The injected status hits the next call only, which is why the same set_stream succeeds further
  // down.
  inject("cublasSetStream_v2", sys::CUBLAS_STATUS_INVALID_VALUE);
  const auto failed = blas->set_stream(second);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().status(), sys::CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(blas->stream(), first);

  // Counted after the failed attempt, so the later +1 is exactly the share kept by the successful
  // one.
  const std::size_t second_shares = second.use_count();
  ASSERT_TRUE(blas->set_stream(second).has_value());
  EXPECT_EQ(blas->stream(), second);
  EXPECT_EQ(second.use_count(), second_shares + 1);
  EXPECT_EQ(first.use_count(), 1u) << "the old stream's share was given up";
  EXPECT_EQ(fuel_counter() - before, 10u) << "5 per call, failed or not";
}

TEST_F(CudaBlasTest, PointerModeRoundTripsAndEachCallChargesFive) {
  auto blas = CudaBlas::create(ctx_->default_stream());
  ASSERT_TRUE(blas.has_value());
  // Read after create(), so its 10 units stay out of the difference; one set and one get then make
  // 5 + 5 = 10.
  const std::uint64_t before = fuel_counter();
  ASSERT_TRUE(blas->set_pointer_mode(sys::CUBLAS_POINTER_MODE_DEVICE).has_value());
  const auto mode = blas->get_pointer_mode();
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, sys::CUBLAS_POINTER_MODE_DEVICE);
  EXPECT_EQ(fuel_counter() - before, 10u);
}

// The shared ownership check gets a factory, a test for a live owner (non-null handle and stream),
// the release action and the entry point whose calls it watches.
TEST_F(CudaBlasTest, MoveSelfMoveAndReleaseExactlyOnce) {
  auto stream = ctx_->default_stream();
  testing::check_owner(
      "CudaBlas", [&] { return *CudaBlas::create(stream); },
      [](const CudaBlas& blas) { return blas.handle() != nullptr && bool(blas.stream()); },
      [](CudaBlas& blas) { blas.release(); }, "cublasDestroy_v2");
}

// A failed destruction surfaces as a Panic rather than a returned error, and the handle must
// already be null by then, or the destructor of blas would destroy it again.
TEST_F(CudaBlasTest, FailedDestructionOnReleaseIsFatal) {
  auto blas = CudaBlas::create(ctx_->default_stream());
  ASSERT_TRUE(blas.has_value());
  inject("cublasDestroy_v2", sys::CUBLAS_STATUS_NOT_INITIALIZED);
  try {
    blas->release();
    FAIL() << "expected a fatal failure";
  } catch (const Panic& panic) {
    EXPECT_EQ(panic.message(), "CublasError(CUBLAS_STATUS_NOT_INITIALIZED)");
  }
  EXPECT_EQ(blas->handle(), nullptr) << "the handle is not destroyed a second time";
}

}  // namespace
}  // namespace pelmo::gpu::cublas::safe
