// exact_search: a complete solver plug-in that finds every query's nearest database vector.
//
// The distances come from cuBLAS. With the database as the columns of a vector_dims x N matrix
// D and a batch of queries as the columns of Q,
//   |d - q|^2 = |d|^2 - 2 d.q + |q|^2,
// and |q|^2 is the same for every candidate of one query, so the nearest d minimises
// |d|^2 - 2 d.q. One strided-batched product gives all |d|^2 (N products of 1 x 1 x vector_dims);
// per batch of queries, a product with k = 1 spreads them over the columns of the score matrix
// and one sgemm adds -2 D^T Q to it. The arg-min of each column runs here, on the metered host.
// The answer goes back to the host through the host callback (abi/host_contract.h).
//
// Hyperparameters (all optional): {"batch_size": <queries per sgemm, 1 .. 65536>}.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "abi/host_contract.h"
#include "abi/plugin_abi.h"
#include "abi/shared.h"
#include "challenges/vector_search/challenge.h"
#include "gpu/cublas/result/result.h"
#include "gpu/cublas/safe/cuda_blas.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/stream.h"
#include "plugin/boundary.h"
#include "plugin/hyperparameters.h"

namespace exact_search {
namespace {

namespace abi = pelmo::abi;
namespace blas = pelmo::gpu::cublas;
using pelmo::challenges::vector_search::Challenge;
using pelmo::gpu::driver::safe::CudaModule;
using pelmo::gpu::driver::safe::CudaStream;
using pelmo::plugin::HyperparameterMap;

constexpr std::string_view kHelpText =
    "exact_search: exact nearest neighbours with cuBLAS.\n"
    "Hyperparameters: {\"batch_size\": n} queries per matrix product (default: as many as fit\n"
    "in 64 MiB of scores, at least 1).\n";

// Scores held on the device at once, per batch: 2^24 floats.
constexpr std::size_t kScoreFloats = std::size_t{1} << 24;
constexpr std::int64_t kMaxBatch = 65536;

template <class T>
using Result = std::expected<T, std::string>;

template <class E>
std::unexpected<std::string> failed(std::string_view what, const E& error) {
  return std::unexpected(std::string(what) + ": " + to_string(error));
}

Result<std::optional<std::size_t>> batch_size_of(const std::optional<HyperparameterMap>* map) {
  if (map == nullptr || !map->has_value()) return std::nullopt;
  const auto found = (*map)->find("batch_size");
  if (found == (*map)->end()) return std::nullopt;
  const auto& value = found->second;
  if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
      value.get<std::int64_t>() > kMaxBatch) {
    return std::unexpected("batch_size must be an integer from 1 to " + std::to_string(kMaxBatch) +
                           ", got " + value.dump());
  }
  return static_cast<std::size_t>(value.get<std::int64_t>());
}

float* floats_at(const pelmo::gpu::driver::safe::CudaSlice<float>& slice, std::size_t offset) {
  return reinterpret_cast<float*>(slice.device_address()) + offset;
}

// Entry q of the result is the index of the database vector nearest to query q.
Result<std::vector<std::uint64_t>> nearest_neighbours(const Challenge& challenge,
                                                      const abi::Shared<CudaStream>& stream,
                                                      std::optional<std::size_t> batch_size) {
  const std::size_t n = challenge.database_size;
  const std::size_t m = challenge.num_queries;
  const std::size_t dims = challenge.vector_dims;
  if (n == 0 || dims == 0 || challenge.d_database_vectors.len() != n * dims ||
      challenge.d_query_vectors.len() != m * dims) {
    return std::unexpected("the instance's buffers do not match its counts");
  }
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      dims > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected("the instance is too large for 32-bit cuBLAS dimensions");
  }
  if (m == 0) return std::vector<std::uint64_t>{};
  const std::size_t batch =
      std::min(m, batch_size.value_or(std::max<std::size_t>(1, kScoreFloats / n)));

  auto handle = blas::safe::CudaBlas::create(stream);
  if (!handle) return failed("cannot create a cuBLAS handle", handle.error());
  const int n32 = static_cast<int>(n), dims32 = static_cast<int>(dims);
  const float one = 1.0F, zero = 0.0F, minus_two = -2.0F;

  // |d|^2 for every database vector: N products d^T d of 1 x dims by dims x 1.
  auto norms_dev = stream->alloc_zeros<float>(n);
  if (!norms_dev) return failed("cannot allocate the norms", norms_dev.error());
  const float* database = floats_at(challenge.d_database_vectors, 0);
  if (auto made = blas::result::sgemm_strided_batched(
          handle->handle(), blas::sys::CUBLAS_OP_T, blas::sys::CUBLAS_OP_N, 1, 1, dims32, &one,
          database, dims32, static_cast<long long>(dims), database, dims32,
          static_cast<long long>(dims), &zero, floats_at(*norms_dev, 0), 1, 1, n32);
      !made) {
    return failed("cannot compute the norms", made.error());
  }
  // A row of ones: the right factor of the product that copies the norms into every column.
  auto ones_dev = stream->memcpy_stod(std::vector<float>(batch, 1.0F));
  if (!ones_dev) return failed("cannot allocate the ones", ones_dev.error());

  auto scores_dev = stream->alloc<float>(n * batch);
  if (!scores_dev) return failed("cannot allocate the scores", scores_dev.error());
  std::vector<std::uint64_t> nearest(m);
  for (std::size_t first = 0; first < m; first += batch) {
    const int count = static_cast<int>(std::min(batch, m - first));
    float* scores_at = floats_at(*scores_dev, 0);
    // scores = |d|^2 1^T, then scores += -2 D^T Q; column j is query first + j.
    if (auto spread = blas::result::sgemm(handle->handle(), blas::sys::CUBLAS_OP_N,
                                          blas::sys::CUBLAS_OP_N, n32, count, 1, &one,
                                          floats_at(*norms_dev, 0), n32, floats_at(*ones_dev, 0),
                                          1, &zero, scores_at, n32);
        !spread) {
      return failed("cannot spread the norms", spread.error());
    }
    if (auto product = blas::result::sgemm(
            handle->handle(), blas::sys::CUBLAS_OP_T, blas::sys::CUBLAS_OP_N, n32, count, dims32,
            &minus_two, database, dims32, floats_at(challenge.d_query_vectors, first * dims),
            dims32, &one, scores_at, n32);
        !product) {
      return failed("cannot compute the products", product.error());
    }
    auto scores = stream->memcpy_dtov(*scores_dev);
    if (!scores) return failed("cannot read the scores", scores.error());
    for (int j = 0; j < count; ++j) {
      const float* column = scores->data() + static_cast<std::size_t>(j) * n;
      nearest[first + j] = static_cast<std::uint64_t>(std::min_element(column, column + n) - column);
    }
  }
  return nearest;
}

abi::ResultWord error_value(std::string message) {
  return reinterpret_cast<abi::ResultWord>(new abi::Error{std::move(message)});
}

struct ExactSearch {
  using Module = CudaModule;
  using Stream = CudaStream;

  static abi::ResultWord solve(const Challenge* challenge, abi::HostCallback host_callback,
                               const std::optional<HyperparameterMap>* hyperparameters,
                               Module* module, Stream* stream, const void* /*host_record*/) {
    // The solver owns one reference of each; both go on every path, the stream last.
    abi::Shared<Stream> stream_ref = abi::Shared<Stream>::from_raw(stream);
    abi::Shared<Module> module_ref = abi::Shared<Module>::from_raw(module);
    module_ref.reset();  // this solver launches no kernel of its own
    if (challenge == nullptr) return error_value("no challenge was given");
    auto batch = batch_size_of(hyperparameters);
    if (!batch) return error_value(batch.error());
    auto nearest = nearest_neighbours(*challenge, stream_ref, *batch);
    if (!nearest) return error_value(nearest.error());
    if (const std::int32_t status = abi::submit_solution(host_callback, *nearest);
        status != abi::kSubmitAccepted) {
      return error_value("the host did not take the solution (status " + std::to_string(status) +
                         ")");
    }
    return abi::ok_result();
  }
};

}  // namespace
}  // namespace exact_search

extern "C" {

__attribute__((visibility("default"))) pelmo::abi::ResultWord entry_point(
    const pelmo::challenges::vector_search::Challenge* challenge,
    pelmo::abi::HostCallback host_callback, pelmo::abi::OptionalText* hyperparameters,
    pelmo::gpu::driver::safe::CudaModule* module, pelmo::gpu::driver::safe::CudaStream* stream,
    const void* host_record) {
  return pelmo::plugin::call_solver<exact_search::ExactSearch>(
      challenge, host_callback, hyperparameters, module, stream, host_record);
}

__attribute__((visibility("default"))) void help() noexcept {
  std::fwrite(exact_search::kHelpText.data(), 1, exact_search::kHelpText.size(), stdout);
  std::fflush(stdout);
}
}
