// The cuRAND result layer: each generation function reaches its own entry point once, with the
// buffer's length and its parameters in their places (the normal and log-normal entry points of
// one element type take the same arguments, so only the call log tells them apart).
#include "gpu/curand/result/result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "gpu/curand/sys/status.h"
#include "gpu/driver/safe/core/slice.h"
#include "gpu/driver/safe/core/stream.h"
#include "sim/fixture.h"

namespace pelmo::gpu::curand::result {
namespace {

using driver::safe::testing::count;

// Gives each test a seeded generator bound to a stream of its own. The generator is a raw handle
// with no owning wrapper, so TearDown has to destroy it explicitly.
class CurandResultTest : public driver::safe::testing::SimTest {
 protected:
  void SetUp() override {
    // The base class goes first because the stream below is made from its `ctx_`.
    SimTest::SetUp();
    auto stream = ctx_->new_stream();
    ASSERT_TRUE(stream.has_value()) << stream.error();
    stream_ = *stream;
    auto generator = create_generator();
    ASSERT_TRUE(generator.has_value()) << generator.error();
    generator_ = *generator;
    ASSERT_TRUE(set_stream(generator_, stream_->stream_handle()).has_value());
    ASSERT_TRUE(set_seed(generator_, 17).has_value());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the generator may never
    // have been created and the handle may still be null.
    if (generator_ != nullptr) EXPECT_TRUE(destroy_generator(generator_).has_value());
    // The stream goes after the generator bound to it and before the base class tears down.
    stream_.reset();
    SimTest::TearDown();
  }

  sys::curandGenerator_t generator_ = nullptr;
  abi::Shared<driver::safe::CudaStream> stream_;
};

// Reads a logged argument as a number, or nullopt when the call has no such key. A parameter that
// an entry point does not take thus compares equal to an empty expectation in the case table.
std::optional<double> real_arg(const simdev::control::Call& call, const char* key) {
  const auto text = call.arg(key);
  if (!text) return std::nullopt;
  return std::stod(*text);
}

TEST_F(CurandResultTest, EachGenerationReachesItsEntryPointWithItsParameters) {
  constexpr std::size_t kCount = 8;
  // Two buffers serve four element types: the 4-byte elements are written as u32 or f32, the
  // 8-byte ones as u64 or f64. Contents are not checked, so the cases may overwrite each other.
  auto words = stream_->alloc<std::uint32_t>(kCount);
  auto longs = stream_->alloc<std::uint64_t>(kCount);  // also holds the 64-bit floats
  ASSERT_TRUE(words && longs);
  auto* u32 = reinterpret_cast<std::uint32_t*>(words->device_address());
  auto* f32 = reinterpret_cast<float*>(words->device_address());
  auto* u64 = reinterpret_cast<std::uint64_t*>(longs->device_address());
  auto* f64 = reinterpret_cast<double*>(longs->device_address());
  const sys::curandGenerator_t g = generator_;

  const struct {
    const char* entry;
    std::function<Result<void>()> run;
    // Members left out of a row are nullopt, which requires that the logged call carry no such
    // argument. The Poisson row spells out two of them to reach `lambda` in third place.
    std::optional<double> mean, std_dev, lambda;
  } kCases[] = {
      {"curandGenerateUniform", [&] { return generate::uniform_f32(g, f32, kCount); }},
      {"curandGenerateUniformDouble", [&] { return generate::uniform_f64(g, f64, kCount); }},
      {"curandGenerate", [&] { return generate::uniform_u32(g, u32, kCount); }},
      {"curandGenerateLongLong", [&] { return generate::uniform_u64(g, u64, kCount); }},
      {"curandGenerateNormal", [&] { return generate::normal_f32(g, f32, kCount, 1.5F, 0.25F); },
       1.5, 0.25},
      {"curandGenerateNormalDouble",
       [&] { return generate::normal_f64(g, f64, kCount, -2.5, 0.75); }, -2.5, 0.75},
      {"curandGenerateLogNormal",
       [&] { return generate::log_normal_f32(g, f32, kCount, 0.5F, 0.125F); }, 0.5, 0.125},
      {"curandGenerateLogNormalDouble",
       [&] { return generate::log_normal_f64(g, f64, kCount, -0.5, 2.0); }, -0.5, 2.0},
      {"curandGeneratePoisson", [&] { return generate::poisson_u32(g, u32, kCount, 3.5); },
       std::nullopt, std::nullopt, 3.5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entry);
    // Clearing the log for each case keeps the fixture's calls, the allocations and the earlier
    // cases out of the total of one expected below.
    simdev_log_clear();
    const auto done = c.run();
    ASSERT_TRUE(done.has_value()) << done.error();
    const auto calls = simdev::control::calls(c.entry);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(simdev::control::calls().size(), 1u) << "no other entry point is called";
    EXPECT_EQ(calls[0].num("n"), kCount);
    // Compared without a tolerance: the parameters are sums of powers of two, so a float such as
    // 0.125F widens to the same double as the literal in the table.
    EXPECT_EQ(real_arg(calls[0], "mean"), c.mean);
    EXPECT_EQ(real_arg(calls[0], "stddev"), c.std_dev);
    EXPECT_EQ(real_arg(calls[0], "lambda"), c.lambda);
  }
  // Waits for the queued generation while both buffers are still in scope.
  ASSERT_TRUE(stream_->synchronize().has_value());
}

TEST_F(CurandResultTest, AFailingCallIsItsError) {
  inject("curandGenerateNormalDouble", sys::CURAND_STATUS_LAUNCH_FAILURE);
  auto longs = stream_->alloc<std::uint64_t>(2);
  ASSERT_TRUE(longs.has_value());
  // The arguments are ordinary ones, so the error can only be the injected status.
  const auto failed = generate::normal_f64(
      generator_, reinterpret_cast<double*>(longs->device_address()), 2, 0.0, 1.0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(to_string(failed.error()), "CurandError(CURAND_STATUS_LAUNCH_FAILURE)");

  // The fixture's own creation is already logged. Clearing it makes entry 0 the XORWOW creation,
  // whose enumerator is 101, and starts the destroy count from zero.
  simdev_log_clear();
  const auto kind = create_generator_kind(sys::CURAND_RNG_PSEUDO_XORWOW);
  ASSERT_TRUE(kind.has_value()) << kind.error();
  EXPECT_EQ(simdev::control::calls("curandCreateGenerator").at(0).num("type"), 101u);
  // This second generator is not the fixture's, so the test has to destroy it itself.
  EXPECT_TRUE(destroy_generator(*kind).has_value());
  EXPECT_EQ(count("curandDestroyGenerator"), 1u);
}

}  // namespace
}  // namespace pelmo::gpu::curand::result
