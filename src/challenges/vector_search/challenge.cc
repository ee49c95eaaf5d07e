/*
 * Generates an instance on the device and scores solutions against it. Generation runs two kernels
 * with a host step between them: the first writes cluster tables and weights, the host turns the
 * weights into a cumulative table, and the second draws the vectors from it. Scoring checks the
 * sizes on the host, runs one kernel and reads back a total and a status code. Each launch is
 * followed by a wait for the stream, and the first failure ends the operation and is returned as a
 * ChallengeError.
 */
#include "challenges/vector_search/challenge.h"

#include <cmath>
#include <string>
#include <vector>

#include "challenges/vector_search/instance_shape.h"
#include "challenges/vector_search/kernel_contract.h"
#include "gpu/driver/safe/launch/launch.h"

namespace pelmo::challenges::vector_search {

using gpu::driver::result::DriverError;
using gpu::driver::safe::CudaModule;
using gpu::driver::safe::CudaStream;
using gpu::driver::safe::Dim3;
using gpu::driver::safe::LaunchArgs;
using gpu::driver::safe::LaunchConfig;

// Keeps the error beside its printed form, so a caller can still inspect the driver's failure
// after the text is made.
ChallengeError ChallengeError::from_driver(const DriverError& error) {
  return ChallengeError{to_string(error), error};
}

namespace {

std::unexpected<ChallengeError> failed(const DriverError& error) {
  return std::unexpected(ChallengeError::from_driver(error));
}
// For failures found by the host's own checks; the driver member stays empty, which tells them
// apart from the overload above.
std::unexpected<ChallengeError> failed(std::string message) {
  return std::unexpected(ChallengeError::with_message(std::move(message)));
}

// Launches a one-dimensional grid without dynamic shared memory, then waits for the stream.
std::expected<void, DriverError> launch_and_wait(LaunchArgs& args, const CudaStream& stream,
                                                 std::uint32_t blocks,
                                                 std::uint32_t threads_per_block) {
  auto launched = args.launch(LaunchConfig{Dim3{blocks, 1, 1}, Dim3{threads_per_block, 1, 1}, 0});
  if (!launched) return std::unexpected(launched.error());
  // A launch only queues the kernel, so a failure while it runs can first show up here. Waiting
  // also keeps the buffers passed as arguments alive until the kernel has finished with them.
  return stream.synchronize();
}

// The kernel promises finite, non-negative weights with a positive sum; a module that breaks the
// promise would otherwise yield a distribution of NaNs.
bool weights_usable(const std::vector<float>& weights) {
  // Negative zero is the exact identity of float addition, so the start value leaves the sum
  // unchanged. With no weights the total stays at zero and the final test refuses it.
  float total = -0.0f;
  for (float w : weights) {
    if (!std::isfinite(w) || w < 0.0f) return false;
    total = total + w;
  }
  // Finite weights can still add up to infinity, so the sum needs its own check.
  return std::isfinite(total) && total > 0.0f;
}

// Intermediate buffers are locals of this function, so an early return drops whatever was
// allocated up to that point. Only the two vector buffers are moved out, into the Challenge.
std::expected<Challenge, ChallengeError> generate(const Seed& seed, const Track& track,
                                                  CudaModule& module, CudaStream& stream) {
  // The counts are checked first because every buffer size and grid size below is computed from
  // them.
  auto counts = instance_counts(track);
  if (!counts) return failed(std::move(counts.error()));
  const std::uint32_t num_queries = counts->num_queries;
  const std::uint32_t database_size = counts->database_size;
  const std::uint32_t vector_dims = counts->vector_dims;
  // The number of clusters depends on the seed as well as the track, so it must be drawn on the
  // host before the cluster buffers can be sized.
  const std::uint32_t num_clusters = num_clusters_for(database_size, host_draw(seed));

  // Both kernels are looked up before anything is allocated, so a module lacking one of them fails
  // early.
  auto generate_clusters = module.load_function(kernels::kGenerateClusters);
  if (!generate_clusters) return failed(generate_clusters.error());
  auto generate_vectors = module.load_function(kernels::kGenerateVectors);
  if (!generate_vectors) return failed(generate_vectors.error());

  auto d_seed = stream.memcpy_stod(std::span<const std::uint8_t>(seed));
  if (!d_seed) return failed(d_seed.error());
  auto d_cluster_table_1 = stream.alloc_zeros<float>(vector_dims * num_clusters);
  if (!d_cluster_table_1) return failed(d_cluster_table_1.error());
  auto d_cluster_weights = stream.alloc_zeros<float>(num_clusters);
  if (!d_cluster_weights) return failed(d_cluster_weights.error());
  auto d_cluster_table_2 = stream.alloc_zeros<float>(vector_dims * num_clusters);
  if (!d_cluster_table_2) return failed(d_cluster_table_2.error());

  {
    const float centre_half_width = kernels::kCentreHalfWidth;
    const float relative_spread = kernels::kRelativeSpread;
    const float weight_floor = kernels::kWeightFloor;
    // Kernel arguments are matched by position, not by name: the order and the types of these
    // calls must agree with the kernel's parameter list. The same holds for the other launches
    // here.
    auto args = stream.begin_launch(*generate_clusters);
    args.add_read_arg(*d_seed);
    args.add_value_arg(centre_half_width);
    args.add_value_arg(vector_dims);
    args.add_value_arg(relative_spread);
    args.add_value_arg(weight_floor);
    args.add_value_arg(num_clusters);
    args.add_write_arg(*d_cluster_table_1);
    args.add_write_arg(*d_cluster_table_2);
    args.add_write_arg(*d_cluster_weights);
    auto done = launch_and_wait(args, stream, blocks_for(num_clusters), kThreadsPerBlock);
    if (!done) return failed(done.error());
  }

  // The weights come back to the host because the cumulative table is built there; the wait above
  // guarantees that the kernel has finished writing them.
  auto weights = stream.memcpy_dtov(*d_cluster_weights);
  if (!weights) return failed(weights.error());
  if (!weights_usable(*weights)) {
    return failed(std::string(kernels::kGenerateClusters) +
                  " produced cluster weights that are not finite and non-negative with a positive "
                  "sum");
  }
  const std::vector<float> cluster_cdf_values = cluster_cdf(*weights);
  auto d_cluster_cdf = stream.memcpy_stod(std::span<const float>(cluster_cdf_values));
  if (!d_cluster_cdf) return failed(d_cluster_cdf.error());

  auto d_database_vectors = stream.alloc_zeros<float>(vector_dims * database_size);
  if (!d_database_vectors) return failed(d_database_vectors.error());
  auto d_query_vectors = stream.alloc_zeros<float>(vector_dims * num_queries);
  if (!d_query_vectors) return failed(d_query_vectors.error());

  {
    // Reuses the seed buffer and both cluster tables from the first launch, so they must stay
    // alive until this one is done. The weights themselves are not passed, only the cumulative
    // table made from them.
    auto args = stream.begin_launch(*generate_vectors);
    args.add_read_arg(*d_seed);
    args.add_value_arg(database_size);
    args.add_value_arg(num_queries);
    args.add_value_arg(vector_dims);
    args.add_value_arg(num_clusters);
    args.add_read_arg(*d_cluster_cdf);
    args.add_read_arg(*d_cluster_table_1);
    args.add_read_arg(*d_cluster_table_2);
    args.add_write_arg(*d_database_vectors);
    args.add_write_arg(*d_query_vectors);
    auto done = launch_and_wait(args, stream, blocks_for(database_size), kThreadsPerBlock);
    if (!done) return failed(done.error());
  }

  // The three counts share one type, so swapping two of them here would still compile; the order
  // must follow the members of Challenge.
  return Challenge{seed,
                   num_queries,
                   vector_dims,
                   database_size,
                   std::move(*d_database_vectors),
                   std::move(*d_query_vectors)};
}

std::expected<float, ChallengeError> evaluate(const Challenge& challenge, const Solution& solution,
                                              CudaModule& module, CudaStream& stream) {
  // Widened to 64 bits so that the products below cannot wrap: 65536 dimensions times 65536
  // queries would be 0 in 32 bits and would match an empty buffer.
  const std::uint64_t num_queries = challenge.num_queries;
  if (solution.indexes.size() != num_queries) {
    return failed("Invalid number of indexes. Expected: " + std::to_string(num_queries) +
                  ", Actual: " + std::to_string(solution.indexes.size()));
  }
  // An empty solution passes the length check when there are no queries, and the average at the
  // end would then divide by zero.
  if (num_queries == 0) return failed(std::string("Invalid challenge: it has no queries"));
  // The kernel reads as far as these counts say; buffers that hold less would be read past their
  // end.
  const std::uint64_t dims = challenge.vector_dims;
  if (dims == 0 || challenge.d_query_vectors.len() != dims * num_queries ||
      challenge.d_database_vectors.len() != dims * challenge.database_size) {
    return failed(std::string(
        "Invalid challenge: its buffers do not hold vector_dims x num_queries and vector_dims x "
        "database_size floats"));
  }

  auto evaluate_total_distance = module.load_function(kernels::kEvaluateTotalDistance);
  if (!evaluate_total_distance) return failed(evaluate_total_distance.error());

  // The indexes go to the device unchecked by the host; one the kernel rejects comes back as
  // kCodeInvalidIndex.
  auto d_indexes = stream.memcpy_stod(std::span<const std::uint64_t>(solution.indexes));
  if (!d_indexes) return failed(d_indexes.error());
  auto d_total_distance = stream.alloc_zeros<float>(1);
  if (!d_total_distance) return failed(d_total_distance.error());
  auto d_error_code = stream.alloc_zeros<std::uint32_t>(1);
  if (!d_error_code) return failed(d_error_code.error());

  {
    auto args = stream.begin_launch(*evaluate_total_distance);
    args.add_value_arg(challenge.vector_dims);
    args.add_value_arg(challenge.database_size);
    args.add_value_arg(challenge.num_queries);
    args.add_read_arg(challenge.d_query_vectors);
    args.add_read_arg(challenge.d_database_vectors);
    args.add_read_arg(*d_indexes);
    args.add_write_arg(*d_total_distance);
    args.add_write_arg(*d_error_code);
    // One block of one thread: a single device thread handles all the queries, so the one-element
    // outputs have no concurrent writers.
    auto done = launch_and_wait(args, stream, 1, 1);
    if (!done) return failed(done.error());
  }

  auto total = stream.memcpy_dtov(*d_total_distance);
  if (!total) return failed(total.error());
  auto code = stream.memcpy_dtov(*d_error_code);
  if (!code) return failed(code.error());

  // The total counts only once the code says it is valid. An unknown code, for instance from a
  // module that does not match this host code, becomes an error and never a score.
  switch (const std::uint32_t c = code->at(0); c) {
    case kernels::kCodeValid:
      // A total of 12.0 over 4 queries gives 3.0.
      return total->at(0) / static_cast<float>(challenge.num_queries);
    case kernels::kCodeInvalidIndex:
      return failed(std::string("Invalid index in solution"));
    default:
      return failed("Unknown error code: " + std::to_string(c));
  }
}

}  // namespace

// The shares are held in locals of these frames, so they are given up before the caller sees the
// result, on every path, after the operation's own buffers are released.
std::expected<Challenge, ChallengeError> Challenge::generate_instance(
    const Seed& seed, const Track& track, abi::Shared<CudaModule> module,
    abi::Shared<CudaStream> stream) {
  // A by-value parameter may live until the end of the caller's full expression, whereas a local
  // is destroyed before control returns; hence the move. Locals go in reverse order, so the
  // stream's share is given up before the module's. Neither handle may be empty, as both are
  // dereferenced below.
  abi::Shared<CudaModule> held_module = std::move(module);
  abi::Shared<CudaStream> held_stream = std::move(stream);
  return generate(seed, track, *held_module, *held_stream);
}

std::expected<float, ChallengeError> Challenge::evaluate_average_distance(
    const Solution& solution, abi::Shared<CudaModule> module,
    abi::Shared<CudaStream> stream) const {
  abi::Shared<CudaModule> held_module = std::move(module);
  abi::Shared<CudaStream> held_stream = std::move(stream);
  // The buffers made for scoring are locals of the inner call and are gone before the two shares
  // are released. The challenge is only read, so it can be scored again with another solution.
  return evaluate(*this, solution, *held_module, *held_stream);
}

}  // namespace pelmo::challenges::vector_search
