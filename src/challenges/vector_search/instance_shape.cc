/*
 * Derives an instance's sizes from its track, its cluster count from the database size and a draw,
 * and the cumulative distribution from the cluster weights. Refusing oversized tracks first keeps
 * the 32-bit product from wrapping. The float steps must keep their order, since regrouping
 * changes the rounding.
 */
#include "challenges/vector_search/instance_shape.h"

#include <cmath>

namespace pelmo::challenges::vector_search {

// The instance depends on every rounding step below; a fused multiply-add would change them.
#pragma clang fp contract(off)

std::expected<InstanceCounts, std::string> instance_counts(const Track& track) {
  if (track.num_queries == 0) {
    return std::unexpected(std::string("Invalid track: num_queries must be at least 1"));
  }
  if (track.num_queries > kMaxNumQueries) {
    return std::unexpected("Invalid track: num_queries " + std::to_string(track.num_queries) +
                           " is too large; 250 x 100 x num_queries must stay below 2^32, so at "
                           "most " +
                           std::to_string(kMaxNumQueries) + " queries are possible");
  }
  return InstanceCounts{track.num_queries, track.num_queries * kDatabaseVectorsPerQuery,
                        kVectorDims};
}

std::uint32_t num_clusters_for(std::uint32_t database_size, float u) {
  float p = u * 0.05f;
  p = p + 1.0f;
  float q = static_cast<float>(database_size) / 700.0f;
  float s = q + p;
  float rounded = std::round(s);  // halves away from zero
  // Written as a negation so that NaN also saturates; converting an out-of-range float to an
  // integer is undefined.
  if (!(rounded < 4294967296.0f)) return UINT32_MAX;
  if (rounded < 0.0f) return 0;
  return static_cast<std::uint32_t>(rounded);
}

std::vector<float> cluster_cdf(std::span<const float> weights) {
  float total = -0.0f;
  for (float w : weights) total = total + w;
  std::vector<float> cdf(weights.size() + 1);
  float running = 0.0f;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    cdf[i] = running;
    running = running + weights[i] / total;
  }
  // Set outright, because rounding can leave the running sum just short of 1.
  cdf[weights.size()] = 1.0f;
  return cdf;
}

}  // namespace pelmo::challenges::vector_search
