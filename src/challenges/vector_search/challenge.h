// One vector-search instance: its counts and its vectors in device memory, and the two operations
// on it, generation from a seed and a track, and the scoring of a solution.
#pragma once

#include <cstdint>
#include <expected>

#include "abi/shared.h"
#include "challenges/vector_search/chacha.h"
#include "challenges/vector_search/challenge_error.h"
#include "challenges/vector_search/solution.h"
#include "challenges/vector_search/track.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/slice.h"
#include "gpu/driver/safe/core/stream.h"

namespace pelmo::challenges::vector_search {

/// One instance of the challenge: its seed, its counts and its vectors in device memory.
// Crosses the host/plug-in boundary by address: both sides compile this one definition.
struct Challenge {
  Seed seed{};                      ///< the seed the instance was generated from
  std::uint32_t num_queries = 0;    ///< query vectors
  std::uint32_t vector_dims = 0;    ///< floats per vector
  std::uint32_t database_size = 0;  ///< database vectors
  // vector_dims · database_size and vector_dims · num_queries floats; vector i occupies elements
  // [i · vector_dims, (i + 1) · vector_dims).
  gpu::driver::safe::CudaSlice<float> d_database_vectors;
  gpu::driver::safe::CudaSlice<float> d_query_vectors;  ///< the queries, laid out likewise

  // Builds the instance of (seed, track) with the kernels generate_clusters and generate_vectors
  // of `module`, all work on `stream`, which is idle when this returns. Tracks with num_queries 0
  // or above kMaxNumQueries are refused before any device work. The shares of `module` and
  // `stream` are given up before this returns; on failure nothing stays allocated.
  [[nodiscard]] static std::expected<Challenge, ChallengeError> generate_instance(
      const Seed& seed, const Track& track, abi::Shared<gpu::driver::safe::CudaModule> module,
      abi::Shared<gpu::driver::safe::CudaStream> stream);

  // The summed Euclidean distance between each query and the database vector the solution names
  // for it, divided by num_queries, computed by the kernel evaluate_total_distance. A solution of
  // the wrong length, and any solution for an instance without queries or whose buffer
  // lengths do not match its counts, is refused before any device work.
  [[nodiscard]] std::expected<float, ChallengeError> evaluate_average_distance(
      const Solution& solution, abi::Shared<gpu::driver::safe::CudaModule> module,
      abi::Shared<gpu::driver::safe::CudaStream> stream) const;
};

}  // namespace pelmo::challenges::vector_search
