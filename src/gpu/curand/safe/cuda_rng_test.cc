/*
 * Runs CudaRng against a simulated device, checking both the log of entry points it calls and the
 * numbers read back from its buffers. Failures are injected by entry-point name to see what
 * becomes of the generator and the stream when creation, rebinding or release goes wrong. The
 * fixture supplies the context, from which each test takes its streams.
 */
#include "gpu/curand/safe/cuda_rng.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "gpu/curand/sys/status.h"
#include "sim/owner_checks.h"
#include "sim/fixture.h"

namespace pelmo::gpu::curand::safe {
namespace {

using driver::safe::testing::count;
using driver::safe::testing::sequence;
using CudaRngTest = driver::safe::testing::SimTest;

TEST_F(CudaRngTest, CreateBindsTheStreamThenSeedsADefaultGenerator) {
  auto stream = ctx_->default_stream();
  auto rng = CudaRng::create(42, stream);
  ASSERT_TRUE(rng.has_value()) << rng.error();
  EXPECT_EQ(
      sequence({"curandCreateGenerator", "curandSetStream", "curandSetPseudoRandomGeneratorSeed"}),
      (std::vector<std::string>{"curandCreateGenerator", "curandSetStream",
                                "curandSetPseudoRandomGeneratorSeed"}));
  // 100 is CURAND_RNG_PSEUDO_DEFAULT.
  EXPECT_EQ(simdev::control::calls("curandCreateGenerator")[0].num("type"), 100u);
  EXPECT_EQ(simdev::control::calls("curandSetPseudoRandomGeneratorSeed")[0].num("seed"), 42u);
}

TEST_F(CudaRngTest, AGeneratorThatCannotBeSetUpIsDestroyedBeforeTheError) {
  // These are the two steps of create that can fail once a generator exists and has to be
  // destroyed.
  for (const char* entry : {"curandSetStream", "curandSetPseudoRandomGeneratorSeed"}) {
    // Without this the second round would also count the first round's destruction and see 2.
    simdev_log_clear();
    inject(entry, sys::CURAND_STATUS_PREEXISTING_FAILURE);
    auto rng = CudaRng::create(7, ctx_->default_stream());
    ASSERT_FALSE(rng.has_value()) << entry;
    EXPECT_EQ(to_string(rng.error()), "CurandError(CURAND_STATUS_PREEXISTING_FAILURE)");
    EXPECT_EQ(count("curandDestroyGenerator"), 1u) << entry;
  }
}

TEST_F(CudaRngTest, FailedBindingOfTheContextBecomesItsPendingError) {
  inject("cuCtxGetCurrent", driver::sys::CUDA_ERROR_INVALID_CONTEXT);
  auto rng = CudaRng::create(1, ctx_->default_stream());
  ASSERT_TRUE(rng.has_value()) << rng.error();
  EXPECT_EQ(ctx_->pending_error(),
            static_cast<std::uint32_t>(driver::sys::CUDA_ERROR_INVALID_CONTEXT));
  // The failure is not lost although create succeeded: checking the context reports it.
  EXPECT_FALSE(ctx_->check_err().has_value());
}

TEST_F(CudaRngTest, SetStreamKeepsTheOldStreamWhenBindingFails) {
  auto first = ctx_->new_stream();
  auto second = ctx_->new_stream();
  ASSERT_TRUE(first && second);
  auto rng = CudaRng::create(3, *first);
  ASSERT_TRUE(rng.has_value());
  // The injected status applies to one call, so the same rebinding succeeds further down.
  inject("curandSetStream", sys::CURAND_STATUS_NOT_INITIALIZED);
  ASSERT_FALSE(rng->set_stream(*second).has_value());
  EXPECT_EQ(rng->stream(), *first);
  ASSERT_TRUE(rng->set_stream(*second).has_value());
  EXPECT_EQ(rng->stream(), *second);
  // The one share left is `first` itself, so the generator's owner dropped its share when the new
  // stream took over.
  EXPECT_EQ(first->use_count(), 1u);
}

TEST_F(CudaRngTest, SameSeedAndOffsetGiveTheSameNumbers) {
  auto stream = ctx_->default_stream();
  auto draw = [&](std::uint64_t seed, std::uint64_t offset) {
    // A new generator for each draw keeps the position reached by an earlier draw from carrying
    // over.
    auto rng = CudaRng::create(seed, stream);
    EXPECT_TRUE(rng.has_value());
    EXPECT_TRUE(rng->set_offset(offset).has_value());
    auto buffer = stream->alloc<std::uint32_t>(64);
    EXPECT_TRUE(buffer.has_value());
    EXPECT_TRUE(rng->fill_with_uniform(*buffer).has_value());
    return *stream->memcpy_dtov(*buffer);
  };
  EXPECT_EQ(draw(5, 0), draw(5, 0));
  EXPECT_NE(draw(5, 0), draw(6, 0));
  // A draw takes 64 values, so offset 64 starts just past the ones that offset 0 delivers.
  EXPECT_NE(draw(5, 0), draw(5, 64));
}

TEST_F(CudaRngTest, FillsCallTheirEntryPointsOverTheWholeBuffer) {
  auto stream = ctx_->default_stream();
  auto rng = CudaRng::create(9, stream);
  ASSERT_TRUE(rng.has_value());
  auto floats = stream->alloc<float>(1000);
  auto words = stream->alloc<std::uint32_t>(1000);
  auto longs = stream->alloc<std::uint64_t>(10);
  ASSERT_TRUE(floats && words && longs);

  ASSERT_TRUE(rng->fill_with_uniform(*floats).has_value());
  const auto uniform = *stream->memcpy_dtov(*floats);
  // The interval is open at 0 and closed at 1, so a zero is a failure and an exact 1 is not.
  for (float v : uniform) ASSERT_TRUE(v > 0.0F && v <= 1.0F) << v;

  ASSERT_TRUE(rng->fill_with_log_normal(*floats, 0.0F, 0.5F).has_value());
  // Log-normal values are exponentials, hence positive even where the underlying normal value is
  // negative.
  for (float v : *stream->memcpy_dtov(*floats)) ASSERT_GT(v, 0.0F);

  ASSERT_TRUE(rng->fill_with_poisson(*words, 4.0).has_value());
  const auto counts = *stream->memcpy_dtov(*words);
  // The 0.0 makes the sum a double; an integer start would accumulate in that integer type.
  const double mean = std::accumulate(counts.begin(), counts.end(), 0.0) / counts.size();
  // A Poisson distribution of 4 has standard deviation 2, so the mean of 1000 values strays by
  // about 2 / sqrt(1000) = 0.06. The tolerance of 0.5 is roughly eight times that.
  EXPECT_NEAR(mean, 4.0, 0.5);

  ASSERT_TRUE(rng->fill_with_uniform(*longs).has_value());
  // The earlier fills used other entry points, so this log holds one call, with 10 elements rather
  // than 80 bytes.
  const auto calls = simdev::control::calls("curandGenerateLongLong");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].num("n"), 10u);
}

TEST_F(CudaRngTest, FailedDestructionOnReleaseIsFatal) {
  auto rng = CudaRng::create(1, ctx_->default_stream());
  ASSERT_TRUE(rng.has_value());
  inject("curandDestroyGenerator", sys::CURAND_STATUS_NOT_INITIALIZED);
  try {
    rng->release();
    FAIL() << "expected a fatal failure";
  } catch (const Panic& panic) {
    EXPECT_EQ(panic.message(), "CurandError(CURAND_STATUS_NOT_INITIALIZED)");
  }
  // The handle is given up even though its destruction failed, so the destructor does not try a
  // second time.
  EXPECT_EQ(rng->generator(), nullptr);
}

TEST_F(CudaRngTest, MoveSelfMoveAndReleaseExactlyOnce) {
  auto stream = ctx_->default_stream();
  // Hands the shared owner check a way to make an object, to tell whether it still holds both
  // generator and stream, and to release it, along with the entry point that marks a destruction.
  testing::check_owner(
      "CudaRng", [&] { return *CudaRng::create(11, stream); },
      [](const CudaRng& rng) { return rng.generator() != nullptr && bool(rng.stream()); },
      [](CudaRng& rng) { rng.release(); }, "curandDestroyGenerator");
}

}  // namespace
}  // namespace pelmo::gpu::curand::safe
