// The host arithmetic of instance generation: counts, cluster count, cumulative distribution and
// launch grids. Everything here is exact and fixed, so that every host derives the same instance.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "challenges/vector_search/track.h"

namespace pelmo::challenges::vector_search {

inline constexpr std::uint32_t kVectorDims = 250;               ///< floats per vector
inline constexpr std::uint32_t kDatabaseVectorsPerQuery = 100;  ///< database_size / num_queries
// The largest num_queries for which 250 · 100 · num_queries stays below 2^32, so that no buffer
// length computed in 32 bits wraps.
inline constexpr std::uint32_t kMaxNumQueries = 171'798;
inline constexpr std::uint32_t kThreadsPerBlock = 1024;  ///< block width of the generation kernels

/// The sizes of an instance, as a track fixes them.
struct InstanceCounts {
  std::uint32_t num_queries;    ///< query vectors
  std::uint32_t database_size;  // 100 · num_queries
  std::uint32_t vector_dims;    // 250

  /// Count by count.
  friend bool operator==(const InstanceCounts&, const InstanceCounts&) = default;
};

// The counts of a track, or the reason it is refused: num_queries 0 (zero-length buffers) and
// every num_queries above kMaxNumQueries (wrapping 32-bit buffer lengths).
[[nodiscard]] std::expected<InstanceCounts, std::string> instance_counts(const Track& track);

// round_half_away(f32(database_size) / 700 + (u · 0.05 + 1)), all in f32 and in this order,
// saturated to u32. At least 1 for every u in [0, 1).
[[nodiscard]] std::uint32_t num_clusters_for(std::uint32_t database_size, float u);

// cdf[i] = w[0]/T + ... + w[i-1]/T summed one f32 addition at a time, T the f32 sum of all weights
// from -0.0 in index order, and cdf[n] exactly 1.0. Returns n + 1 entries.
[[nodiscard]] std::vector<float> cluster_cdf(std::span<const float> weights);

// (threads + 1023) / 1024 in 32-bit unsigned arithmetic: the grid width of a 1024-thread block
// launch covering `threads` threads.
[[nodiscard]] constexpr std::uint32_t blocks_for(std::uint32_t threads) {
  return (threads + (kThreadsPerBlock - 1)) / kThreadsPerBlock;
}

}  // namespace pelmo::challenges::vector_search
