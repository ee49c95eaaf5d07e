// The cluster search of generate_vectors (the largest k < num_clusters with cdf[k] <= u, in
// sixteen-way steps) against a halving search, over cluster counts around its step boundaries
// and draws at, between and beyond the table's entries. The kernel source is compiled here as
// host code, as the simulated platform's module build compiles it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "simdev/device_metering.h"
#include "vector_search.cu"

namespace {

std::uint32_t halving_search(const float* cdf, std::uint32_t num_clusters, float u) {
  std::uint32_t lo = 0;
  std::uint32_t hi = num_clusters - 1;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo + 1) / 2;
    if (cdf[mid] <= u) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

TEST(ClusterSearch, FindsWhatAHalvingSearchFinds) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> weight(0.05f, 1.0f);
  for (std::uint32_t n : {1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 255u, 256u, 257u, 271u, 1430u,
                          4097u}) {
    // The table as the challenge builds it: cdf[0] = 0, running sums of positive weights over
    // their total, and 1 at num_clusters; every tenth weight is tiny, so that entries tie.
    std::vector<float> weights(n);
    for (std::uint32_t k = 0; k < n; ++k) weights[k] = (k % 10 == 9) ? 1e-12f : weight(rng);
    float total = 0.0f;
    for (float w : weights) total += w;
    std::vector<float> cdf(n + 1, 0.0f);
    float sum = 0.0f;
    for (std::uint32_t k = 1; k < n; ++k) {
      sum += weights[k - 1];
      cdf[k] = sum / total;
    }
    cdf[n] = 1.0f;
    std::vector<float> draws = {0.0f, 0x1p-24f, 0.5f, 1.0f - 0x1p-24f};
    for (std::uint32_t k = 0; k < n; ++k) {
      draws.push_back(cdf[k]);
      draws.push_back(std::nextafter(cdf[k], 0.0f));
      draws.push_back(std::nextafter(cdf[k], 1.0f));
    }
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < 1000; ++i) draws.push_back(unit(rng));
    for (float u : draws) {
      ASSERT_EQ(pick_cluster(cdf.data(), n, u), halving_search(cdf.data(), n, u))
          << n << " clusters, u = " << u;
    }
  }
}

}  // namespace
