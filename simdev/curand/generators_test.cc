/*
 * Checks the generators from the inside out: first the block function's sensitivity to its inputs,
 * then the independence of sequences from how they are split, then the shape of each distribution.
 * The distribution tests draw large samples and compare bit frequencies, means and variances with
 * theory. Seeds are fixed, so a statistical check gives the same outcome on each run of unchanged
 * code and does not fail by chance.
 */
#include "curand/generators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

namespace pelmo::simdev::rng {
namespace {

constexpr std::uint64_t kCount = 200000;

// Sums in double whatever T is, because the initial value is 0.0. The variance divides by n - 1,
// so v needs at least two elements.
template <class T>
std::pair<double, double> mean_and_variance(const std::vector<T>& v) {
  double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  double squares = 0;
  for (T x : v) squares += (static_cast<double>(x) - mean) * (static_cast<double>(x) - mean);
  return {mean, squares / static_cast<double>(v.size() - 1)};
}

// Each case flips one bit in one counter word or one half of the key. The closing equality shows
// that the calls in between left no state behind.
TEST(Philox, ChangesWithEveryCounterWordAndTheKey) {
  const auto base = philox4x32_10({0, 0, 0, 0}, 0);
  EXPECT_NE(base, philox4x32_10({1, 0, 0, 0}, 0));
  EXPECT_NE(base, philox4x32_10({0, 1, 0, 0}, 0));
  EXPECT_NE(base, philox4x32_10({0, 0, 1, 0}, 0));
  EXPECT_NE(base, philox4x32_10({0, 0, 0, 1}, 0));
  EXPECT_NE(base, philox4x32_10({0, 0, 0, 0}, 1));
  EXPECT_NE(base, philox4x32_10({0, 0, 0, 0}, std::uint64_t{1} << 32));
  EXPECT_EQ(base, philox4x32_10({0, 0, 0, 0}, 0));
}

TEST(Sequences, DependOnlyOnSeedAndElementIndex) {
  std::vector<float> whole(1000), again(1000), other_seed(1000), pieces(1000);
  uniform({42, 0}, whole.data(), 1000);
  uniform({42, 0}, again.data(), 1000);
  uniform({43, 0}, other_seed.data(), 1000);
  // The same run generated in two parts, the second starting at its element index.
  uniform({42, 0}, pieces.data(), 300);
  // Both the start index and the output pointer move by 300; the function writes from the start of
  // `out` whatever `first` is.
  uniform({42, 300}, pieces.data() + 300, 700);
  EXPECT_EQ(whole, again);
  EXPECT_EQ(whole, pieces);
  EXPECT_NE(whole, other_seed);

  std::vector<double> normal_whole(64), normal_skipped(60);
  normal({5, 0}, normal_whole.data(), 64, 1.0, 2.0);
  normal({5, 4}, normal_skipped.data(), 60, 1.0, 2.0);
  // Exact comparison is right here: both runs do the same arithmetic for elements 4 to 63.
  EXPECT_TRUE(std::equal(normal_skipped.begin(), normal_skipped.end(), normal_whole.begin() + 4));

  std::vector<std::uint32_t> p1(500), p2(500);
  // Lambda 300 takes the rejection path, where the number of attempts varies by element.
  poisson({9, 100}, p1.data(), 500, 300.0);
  poisson({9, 100}, p2.data(), 500, 300.0);
  EXPECT_EQ(p1, p2);
}

TEST(Distributions, UniformValuesLieInTheHalfOpenUnitInterval) {
  std::vector<float> f(kCount);
  std::vector<double> d(kCount);
  uniform({1, 0}, f.data(), kCount);
  uniform({1, 0}, d.data(), kCount);
  for (std::uint64_t i = 0; i < kCount; ++i) {
    // ASSERT stops at the first bad value instead of reporting up to 200000 of them.
    ASSERT_GT(f[i], 0.0f);
    ASSERT_LE(f[i], 1.0f);
    ASSERT_GT(d[i], 0.0);
    ASSERT_LE(d[i], 1.0);
  }
  for (const auto& [mean, variance] : {mean_and_variance(f), mean_and_variance(d)}) {
    EXPECT_NEAR(mean, 0.5, 0.005);
    EXPECT_NEAR(variance, 1.0 / 12.0, 0.002);
  }
}

TEST(Distributions, IntegerWordsUseAllBits) {
  std::vector<std::uint32_t> u(kCount);
  std::vector<std::uint64_t> l(kCount);
  uniform({3, 0}, u.data(), kCount);
  uniform({3, 0}, l.data(), kCount);
  // Each bit is set in about half of the values, the high word of the 64-bit values included.
  for (int bit = 0; bit < 64; ++bit) {
    std::uint64_t set32 = 0, set64 = 0;
    for (std::uint64_t i = 0; i < kCount; ++i) {
      // Shifting a 32-bit value by 32 or more is undefined, hence the guard.
      if (bit < 32) set32 += (u[i] >> bit) & 1;
      set64 += (l[i] >> bit) & 1;
    }
    if (bit < 32) EXPECT_NEAR(static_cast<double>(set32) / kCount, 0.5, 0.01) << bit;
    EXPECT_NEAR(static_cast<double>(set64) / kCount, 0.5, 0.01) << bit;
  }
}

TEST(Distributions, MomentsArePlausible) {
  // `tolerance` is the absolute bound on the mean only; the variance is held to 3 percent of its
  // expected value for every case.
  struct Case {
    const char* name;
    double mean, variance, tolerance;
    std::vector<double> values;
  };
  std::vector<Case> cases;
  {
    std::vector<float> v(kCount);
    normal({7, 0}, v.data(), kCount, 3.0f, 2.0f);
    cases.push_back({"normal f32", 3.0, 4.0, 0.03, {v.begin(), v.end()}});
  }
  {
    std::vector<double> v(kCount);
    normal({7, 0}, v.data(), kCount, -1.0, 0.5);
    cases.push_back({"normal f64", -1.0, 0.25, 0.01, v});
  }
  {
    std::vector<float> v(kCount);
    log_normal({8, 0}, v.data(), kCount, 0.0f, 0.5f);
    // s2 is the squared stddev: 0.5 gives 0.25, so the expected mean is about 1.133 and the
    // variance about 0.365.
    const double s2 = 0.25;
    cases.push_back({"log-normal f32",
                     std::exp(s2 / 2),
                     (std::exp(s2) - 1) * std::exp(s2),
                     0.01,
                     {v.begin(), v.end()}});
  }
  {
    std::vector<double> v(kCount);
    log_normal({8, 0}, v.data(), kCount, 1.0, 0.25);
    const double s2 = 0.0625;
    cases.push_back(
        {"log-normal f64", std::exp(1 + s2 / 2), (std::exp(s2) - 1) * std::exp(2 + s2), 0.05, v});
  }
  // 63 and 64 sit on either side of the switch from inversion to rejection.
  for (double lambda : {0.5, 4.0, 63.0, 64.0, 1000.0}) {
    std::vector<std::uint32_t> v(kCount);
    poisson({11, 0}, v.data(), kCount, lambda);
    // A Poisson mean and variance both equal lambda. The tolerance grows with the standard
    // deviation: lambda 1000 allows about 0.64.
    cases.push_back(
        {"poisson", lambda, lambda, 0.02 * std::sqrt(lambda) + 0.01, {v.begin(), v.end()}});
  }
  for (const Case& c : cases) {
    const auto [mean, variance] = mean_and_variance(c.values);
    EXPECT_NEAR(mean, c.mean, c.tolerance) << c.name << " mean " << c.mean;
    EXPECT_NEAR(variance / c.variance, 1.0, 0.03) << c.name << " variance " << c.variance;
  }
}

}  // namespace
}  // namespace pelmo::simdev::rng
