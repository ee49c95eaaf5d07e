// The simulated cuRAND, called through the GPU layer's loader and wrappers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <vector>

#include "simdev/testing.h"
#include "gpu/curand/sys/status.h"
#include "gpu/curand/sys/sys.h"
#include "simdev/control.h"

namespace pelmo::gpu::curand::sys {
namespace {

using simdev::testing::DeviceArray;
using simdev::testing::SimulatedDevice;

// Checks the simulated cuRAND through the GPU layer's wrappers: that sequences repeat and continue
// as they should, that the distributions have the requested moments, that work waits on the
// stream, and that bad calls are refused. A table of distributions wraps the typed generation
// functions behind one untyped signature, so the sequence test can run the same steps on each and
// compare raw bytes. The fixture creates seeded generators on its device's stream and destroys
// them at the end. Device output may be read as final only after the stream has been synchronized.
TEST(CurandLoader, ResolvesEveryEntryPointInTheSimulatedLibrary) {
  const Lib& lib = culib();
  const std::vector<std::pair<const char*, void*>> slots = {
#define PELMO_ENTRY(ret, name, params, args) {#name, reinterpret_cast<void*>(lib.name)},
#include "gpu/curand/sys/entry_points.inc"
#undef PELMO_ENTRY
  };
  // Pins the length of the entry-point list, so a change to it has to be matched here.
  EXPECT_EQ(slots.size(), 27u);
  simdev::testing::expect_resolved_in(slots, "libcurand.so");
}

// One generation function writing `n` elements to an output of 8-byte slots (wide enough for
// every element type; only the first n * size bytes are written).
struct Distribution {
  const char* name;
  // Must match the type that generate casts the output to, because run sizes its buffers and
  // advances its pointer by it.
  std::size_t element_size;
  std::function<curandStatus_t(curandGenerator_t, void*, size_t)> generate;
};

// The normal and log-normal entries refuse odd counts, so sizes used with the whole table have to
// be even.
std::vector<Distribution> distributions() {
  return {
      {"uniform f32", 4,
       [](auto g, void* out, size_t n) {
         return curandGenerateUniform(g, static_cast<float*>(out), n);
       }},
      {"uniform f64", 8,
       [](auto g, void* out, size_t n) {
         return curandGenerateUniformDouble(g, static_cast<double*>(out), n);
       }},
      {"uniform u32", 4,
       [](auto g, void* out, size_t n) {
         return curandGenerate(g, static_cast<unsigned*>(out), n);
       }},
      {"uniform u64", 8,
       [](auto g, void* out, size_t n) {
         return curandGenerateLongLong(g, static_cast<unsigned long long*>(out), n);
       }},
      {"normal f32", 4,
       [](auto g, void* out, size_t n) {
         return curandGenerateNormal(g, static_cast<float*>(out), n, 1.0f, 2.0f);
       }},
      {"normal f64", 8,
       [](auto g, void* out, size_t n) {
         return curandGenerateNormalDouble(g, static_cast<double*>(out), n, 1.0, 2.0);
       }},
      {"log-normal f32", 4,
       [](auto g, void* out, size_t n) {
         return curandGenerateLogNormal(g, static_cast<float*>(out), n, 0.0f, 0.5f);
       }},
      {"log-normal f64", 8,
       [](auto g, void* out, size_t n) {
         return curandGenerateLogNormalDouble(g, static_cast<double*>(out), n, 0.0, 0.5);
       }},
      {"poisson u32", 4,
       [](auto g, void* out, size_t n) {
         return curandGeneratePoisson(g, static_cast<unsigned*>(out), n, 7.5);
       }},
  };
}

class Curand : public ::testing::Test {
 protected:
  // A device generator on the test's stream with `seed`, destroyed at the end of the test.
  curandGenerator_t generator(unsigned long long seed, bool host = false) {
    curandGenerator_t g = nullptr;
    // These are EXPECT checks because GoogleTest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_EQ(host ? curandCreateGeneratorHost(&g, CURAND_RNG_PSEUDO_DEFAULT)
                   : curandCreateGenerator(&g, CURAND_RNG_PSEUDO_DEFAULT),
              CURAND_STATUS_SUCCESS);
    // Also set for host generators, where it has no effect on the output.
    EXPECT_EQ(curandSetStream(g, static_cast<cudaStream_t>(device_.stream())),
              CURAND_STATUS_SUCCESS);
    EXPECT_EQ(curandSetPseudoRandomGeneratorSeed(g, seed), CURAND_STATUS_SUCCESS);
    // TearDown destroys the generators listed here and expects success, so a test must not destroy
    // one of them itself.
    generators_.push_back(g);
    return g;
  }
  void TearDown() override {
    // Lets queued work finish before its generators are destroyed.
    device_.synchronize();
    for (curandGenerator_t g : generators_)
      EXPECT_EQ(curandDestroyGenerator(g), CURAND_STATUS_SUCCESS);
  }

  // Runs `chunks` generation calls of the given sizes on one generator and returns the bytes.
  std::vector<unsigned char> run(const Distribution& d, curandGenerator_t g,
                                 std::vector<size_t> chunks, bool host = false) {
    const size_t total = std::accumulate(chunks.begin(), chunks.end(), size_t{0});
    std::vector<unsigned char> host_out(total * d.element_size);
    DeviceArray<unsigned char> device_out(total * d.element_size);
    unsigned char* out = host ? host_out.data() : device_out.data();
    for (size_t chunk : chunks) {
      // chunk counts elements while out moves in bytes: after 400 doubles it has advanced by 3200.
      EXPECT_EQ(d.generate(g, out, chunk), CURAND_STATUS_SUCCESS) << d.name;
      out += chunk * d.element_size;
    }
    // Needed before the device bytes are read, and before device_out goes away while work may
    // still write to it.
    device_.synchronize();
    return host ? host_out : device_out.values();
  }

  SimulatedDevice device_;
  std::vector<curandGenerator_t> generators_;
};

TEST_F(Curand, SequencesAreDeterministicForASeedAndFollowOffsetAndContinuation) {
  for (const Distribution& d : distributions()) {
    // Each call to generator makes a new one, so every run starts at element 0 unless an offset is
    // set.
    const auto first = run(d, generator(1234), {1000});
    EXPECT_EQ(run(d, generator(1234), {1000}), first) << d.name;
    EXPECT_NE(run(d, generator(1235), {1000}), first) << d.name;
    // Consecutive calls continue the sequence.
    EXPECT_EQ(run(d, generator(1234), {400, 600}), first) << d.name;
    // An offset skips that many elements.
    curandGenerator_t skipped = generator(1234);
    ASSERT_EQ(curandSetGeneratorOffset(skipped, 100), CURAND_STATUS_SUCCESS);
    const auto tail = run(d, skipped, {900});
    // tail holds elements 100 to 999, so it is compared from byte 100 * element_size of the full
    // run, which is byte 400 for 4-byte types.
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), first.begin() + 100 * d.element_size))
        << d.name;
    // Setting the seed again restarts the sequence.
    curandGenerator_t reseeded = generator(1234);
    (void)run(d, reseeded, {10});
    // Without the restart, the next run would begin at element 10 and differ from first.
    ASSERT_EQ(curandSetPseudoRandomGeneratorSeed(reseeded, 1234), CURAND_STATUS_SUCCESS);
    EXPECT_EQ(run(d, reseeded, {1000}), first) << d.name;
    // A host generator gives the same numbers into host memory.
    EXPECT_EQ(run(d, generator(1234, true), {1000}, true), first) << d.name;
  }
}

TEST_F(Curand, DistributionParametersAreHonoured) {
  // Large enough for tight bounds: the standard error of the first mean is 0.5 / sqrt(100000),
  // about 0.0016, against a tolerance of 0.01. It is also even, as the normal functions require.
  constexpr size_t n = 100000;
  DeviceArray<float> normal(n), log_normal(n);
  DeviceArray<unsigned> poisson(n);
  // The fixed seed makes the statistics repeatable. The three calls share this generator, so they
  // use successive ranges of its sequence.
  curandGenerator_t g = generator(99);
  ASSERT_EQ(curandGenerateNormal(g, normal.data(), n, -3.0f, 0.5f), CURAND_STATUS_SUCCESS);
  ASSERT_EQ(curandGenerateLogNormal(g, log_normal.data(), n, 1.0f, 0.25f), CURAND_STATUS_SUCCESS);
  ASSERT_EQ(curandGeneratePoisson(g, poisson.data(), n, 250.0), CURAND_STATUS_SUCCESS);
  device_.synchronize();
  auto moments = [](const auto& values) {
    double mean = 0, square = 0;
    for (auto v : values) mean += v;
    mean /= values.size();
    for (auto v : values) square += (v - mean) * (v - mean);
    // Divides by n - 1, which gives the sample standard deviation.
    return std::pair{mean, std::sqrt(square / (values.size() - 1))};
  };
  auto [nm, ns] = moments(normal.values());
  EXPECT_NEAR(nm, -3.0, 0.01);
  EXPECT_NEAR(ns, 0.5, 0.01);
  auto [lm, ls] = moments(log_normal.values());
  // The mean of a log-normal is exp(mean + stddev^2 / 2); here 0.25^2 / 2 = 0.03125, giving about
  // 2.80.
  EXPECT_NEAR(lm, std::exp(1.0 + 0.03125), 0.02);
  auto [pm, ps] = moments(poisson.values());
  EXPECT_NEAR(pm, 250.0, 0.5);
  // The variance of a Poisson distribution equals its mean, so the deviation should be near 15.8.
  EXPECT_NEAR(ps, std::sqrt(250.0), 0.3);
}

TEST_F(Curand, GenerationIsQueuedOnTheGeneratorStream) {
  // The fill value -1 lies outside the uniform range, so an element that was not written can be
  // recognised.
  DeviceArray<float> out(64, -1.0f);
  curandGenerator_t g = generator(5);
  ASSERT_EQ(simdev_hold_stream(device_.stream()), 0);
  ASSERT_EQ(curandGenerateUniform(g, out.data(), 64), CURAND_STATUS_SUCCESS);
  // One generation call queues one piece of work, however many elements it produces.
  EXPECT_EQ(simdev_stream_pending(device_.stream()), 1);
  EXPECT_EQ(out.values(), std::vector<float>(64, -1.0f));
  ASSERT_EQ(simdev_release_stream(device_.stream()), 0);
  device_.synchronize();
  for (float v : out.values()) {
    // The uniform range leaves out 0 and includes 1.
    EXPECT_GT(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
}

TEST_F(Curand, RefusesBadGeneratorsParametersAndOutputs) {
  DeviceArray<float> out(10);
  std::vector<float> host(10);
  curandGenerator_t g = generator(1);
  curandGenerator_t destroyed = nullptr;
  ASSERT_EQ(curandCreateGenerator(&destroyed, CURAND_RNG_PSEUDO_PHILOX4_32_10),
            CURAND_STATUS_SUCCESS);
  // This generator is created without the fixture's helper, so TearDown does not try to destroy it
  // again.
  ASSERT_EQ(curandDestroyGenerator(destroyed), CURAND_STATUS_SUCCESS);
  curandGenerator_t quasi = nullptr;
  // unsigned and float are both 4 bytes wide, so the array can stand in as Poisson output; those
  // calls are refused before anything is written.
  unsigned* u32 = reinterpret_cast<unsigned*>(out.data());
  // The calls run in order as the array is built. The overrun case asks for 10 floats from element
  // 1, which ends at byte 44 of a 40-byte array.
  const struct {
    const char* what;
    curandStatus_t got, want;
  } cases[] = {
      {"quasi generator", curandCreateGenerator(&quasi, CURAND_RNG_QUASI_SOBOL32),
       CURAND_STATUS_TYPE_ERROR},
      {"destroyed generator", curandGenerateUniform(destroyed, out.data(), 10),
       CURAND_STATUS_NOT_INITIALIZED},
      {"destroyed twice", curandDestroyGenerator(destroyed), CURAND_STATUS_NOT_INITIALIZED},
      {"odd normal count", curandGenerateNormal(g, out.data(), 9, 0, 1),
       CURAND_STATUS_LENGTH_NOT_MULTIPLE},
      {"zero lambda", curandGeneratePoisson(g, u32, 10, 0.0), CURAND_STATUS_OUT_OF_RANGE},
      {"NaN lambda", curandGeneratePoisson(g, u32, 10, std::nan("")), CURAND_STATUS_OUT_OF_RANGE},
      {"overrun", curandGenerateUniform(g, out.data() + 1, 10), CURAND_STATUS_LAUNCH_FAILURE},
      {"host output", curandGenerateUniform(g, host.data(), 10), CURAND_STATUS_LAUNCH_FAILURE},
      {"nothing to do", curandGenerateUniform(g, nullptr, 0), CURAND_STATUS_SUCCESS},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // A refused kind must leave the caller's handle unwritten.
  EXPECT_EQ(quasi, nullptr);
  // The overrun and the host output are the two violations. The other refusals happen before the
  // output is checked, and so does the return for a count of zero.
  EXPECT_EQ(simdev::control::report().violations, 2u);

  int version = 0;
  ASSERT_EQ(curandGetVersion(&version), CURAND_STATUS_SUCCESS);
  EXPECT_GT(version, 10000);
}

}  // namespace
}  // namespace pelmo::gpu::curand::sys
