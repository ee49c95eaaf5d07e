// Device code of the vector-search challenge.
//
// One source, two builds: nvcc compiles it to PTX for real GPUs, and the host compiler compiles it
// (through simdev/kernel.h) into a module of the simulated platform. Both builds compute the same
// bits: the kernels use only f32 additions, subtractions, multiplications and square roots, each
// rounded to nearest on its own (no fused multiply-add: the device path spells out the _rn
// intrinsics), exact integer-to-float conversions, and integer arithmetic.
//
// Instance design
// ---------------
// Randomness. Every random value is a function of the 32-byte seed, a domain (clusters, database,
// queries), an item index and a draw number, and of nothing else: a counter-based generator built
// from the SplitMix64 finaliser. The seed's four little-endian 64-bit words are folded into one key
// per domain; item i of the domain starts from base = mix(key ^ mix(i + C)), and its draw j is
// mix(base + (j + 1) * golden gamma). A uniform f32 in [0, 1) takes 24 bits of a draw. No thread
// depends on another, so the result does not depend on how the grid is run.
//
// Clusters (generate_clusters, one thread per cluster k < num_clusters):
//   centre[k][d] = (2u - 1) * H                       u uniform, H = 6.451080322265625
//   spread[k][d] = H * R * (1/4 + 3/4 v)              v uniform, R = 0.2: from 0.32 to 1.29
//   weight[k]    = F + (1 - F) * w                    w uniform, F = 0.05: in [0.05, 1)
// so the weights are finite, at least F and their sum is positive. Table 1 holds the centres,
// table 2 the spreads, both vector after vector.
//
// Vectors (generate_vectors, one thread per database vector t < database_size; thread t <
// num_queries also writes query t, which is possible because num_queries <= database_size):
//   draw 0 chooses the cluster: the largest k with cdf[k] <= u, so a cluster of weight 0 is never
//   chosen and u < 1 = cdf[num_clusters] always finds one; component d is
//   centre[k][d] + spread[k][d] * z, with z an Irwin-Hall approximation of a standard normal
//   (mean 0, variance 1): the four 16-bit quarters of draw d + 1 summed in integers as s, and
//   z = (2s - 4 * 65535) * sqrt(3) / 2^17. Database and queries are separate domains, so no query
//   repeats a database vector.
//
// Layout: every buffer holds its vectors one after the other, component 0 first: component d of
// vector i is element i * vector_dims + d.
//
// Evaluation (evaluate_total_distance, one thread): for each query q in order, an index at or
// beyond database_size sets code 1 and stops; otherwise the Euclidean distance between query q and
// database vector indexes[q] (squared differences summed in component order, then the square root)
// is added to the total. Code 0 means every index was valid.
//
// Device-side fuel: finalize_kernel and the module's device counters come with the metering of the
// module (simdev/device_metering.h). pelmo_add_kernel_module puts it before this source; including
// it here as well gives a run-time (NVRTC) compilation of this file the same module.

#if defined(__CUDACC_RTC__)
// Run-time compilation (NVRTC) has no host headers: the fixed-width types of the parameters are
// spelled out, and the contract check below is left to the two other builds.
namespace std {
using uint8_t = unsigned char;
using uint32_t = unsigned int;
using uint64_t = unsigned long long;
}  // namespace std
#else
#include <cstdint>
#include <type_traits>

// Relative to this file in the source tree (the PTX build has no include path of the library's
// sources); an installed copy finds it among the package's headers, its kernel include folder.
#if __has_include("../src/challenges/vector_search/kernel_contract.h")
#include "../src/challenges/vector_search/kernel_contract.h"
#else
#include "challenges/vector_search/kernel_contract.h"
#endif
#endif
#include "simdev/device_metering.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

#ifdef __CUDA_ARCH__
__device__ inline float fadd(float a, float b) { return __fadd_rn(a, b); }
__device__ inline float fsub(float a, float b) { return __fsub_rn(a, b); }
__device__ inline float fmul(float a, float b) { return __fmul_rn(a, b); }
__device__ inline float fsqrt(float a) { return __fsqrt_rn(a); }
#else
#pragma clang fp contract(off)
__device__ inline float fadd(float a, float b) { return a + b; }
__device__ inline float fsub(float a, float b) { return a - b; }
__device__ inline float fmul(float a, float b) { return a * b; }
__device__ inline float fsqrt(float a) { return __builtin_sqrtf(a); }
#endif

constexpr u64 kGoldenGamma = 0x9E3779B97F4A7C15ull;
constexpr u64 kIndexOffset = 0x632BE59BD9B4E019ull;
constexpr u64 kDomainClusters = 1;
constexpr u64 kDomainDatabase = 2;
constexpr u64 kDomainQueries = 3;
// Four uniform 16-bit values sum with variance (2^32 - 1) / 3; twice the centred sum times
// sqrt(3) / 2^17 has variance 1 (to within 2^-32).
constexpr float kUnitVarianceScale = 1.7320508075688772f / 131072.0f;

__device__ inline u64 mix(u64 z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The key of one domain: all 32 seed bytes (little-endian words) folded with the domain.
__device__ inline u64 domain_key(const std::uint8_t* seed, u64 domain) {
  u64 key = mix(domain * kGoldenGamma);
  for (int w = 0; w < 4; ++w) {
    u64 word = 0;
    for (int b = 7; b >= 0; --b) word = (word << 8) | seed[8 * w + b];
    key = mix(key ^ word);
  }
  return key;
}

// The draws of one item of a domain.
struct Draws {
  u64 base;
  __device__ Draws(u64 key, u64 index) : base(mix(key ^ mix(index + kIndexOffset))) {}
  __device__ u64 operator()(u64 j) const { return mix(base + (j + 1) * kGoldenGamma); }
};

// 24 bits as an f32 in [0, 1), exact.
__device__ inline float unit_high(u64 x) {
  return static_cast<float>(static_cast<u32>(x >> 40)) * 0x1p-24f;
}
__device__ inline float unit_low(u64 x) {
  return static_cast<float>(static_cast<u32>(x >> 8) & 0xFFFFFFu) * 0x1p-24f;
}

// The largest k < num_clusters with cdf[k] <= u (cdf[0] is 0, so one exists; the cdf does not
// decrease, so the entries <= u are a prefix). Sixteen-way steps: each compares u with 15 evenly
// spaced entries of the range that holds the answer, loads independent of each other; a halving
// search is a chain of dependent loads three times as long (11 against 4 for 1430 clusters).
__device__ inline u32 pick_cluster(const float* cdf, u32 num_clusters, float u) {
  // cdf[lo] <= u, and the answer is in [lo, lo + count).
  u32 lo = 0;
  u32 count = num_clusters;
  while (count > 16) {
    const u32 step = count / 16;
    u32 below = 0;
    for (u32 j = 1; j < 16; ++j) below += cdf[lo + j * step] <= u ? 1u : 0u;
    lo += below * step;
    count = below == 15 ? count - 15 * step : step;
  }
  u32 below = 0;
  for (u32 j = 1; j < count; ++j) below += cdf[lo + j] <= u ? 1u : 0u;
  return lo + below;
}

__device__ void write_vector(const Draws& draws, u32 vector_dims, u32 num_clusters,
                             const float* cdf, const float* centres, const float* spreads,
                             float* out) {
  u64 cluster = pick_cluster(cdf, num_clusters, unit_high(draws(0)));
  const float* centre = centres + cluster * vector_dims;
  const float* spread = spreads + cluster * vector_dims;
  for (u32 d = 0; d < vector_dims; ++d) {
    u64 x = draws(u64{d} + 1);
    // Four 16-bit uniforms summed exactly in integers, centred on their mean 4 * 65535 / 2 (twice
    // the sum, to stay in integers) and scaled to unit variance.
    int sum =
        static_cast<int>((x & 0xFFFF) + ((x >> 16) & 0xFFFF) + ((x >> 32) & 0xFFFF) + (x >> 48));
    float z = fmul(static_cast<float>(2 * sum - 4 * 65535), kUnitVarianceScale);
    out[d] = fadd(centre[d], fmul(spread[d], z));
  }
}

__device__ inline u64 global_thread_index() { return u64{blockIdx.x} * blockDim.x + threadIdx.x; }

}  // namespace

extern "C" __global__ void generate_clusters(const std::uint8_t* seed, float centre_half_width,
                                             u32 vector_dims, float relative_spread,
                                             float weight_floor, u32 num_clusters, float* centres,
                                             float* spreads, float* weights) {
  u64 k = global_thread_index();
  if (k >= num_clusters) return;
  Draws draws(domain_key(seed, kDomainClusters), k);
  float largest_spread = fmul(centre_half_width, relative_spread);
  for (u32 d = 0; d < vector_dims; ++d) {
    u64 x = draws(u64{d});
    float centre = fmul(fsub(fmul(2.0f, unit_high(x)), 1.0f), centre_half_width);
    float spread = fmul(largest_spread, fadd(0.25f, fmul(0.75f, unit_low(x))));
    centres[k * vector_dims + d] = centre;
    spreads[k * vector_dims + d] = spread;
  }
  float w = unit_high(draws(u64{vector_dims}));
  weights[k] = fadd(weight_floor, fmul(fsub(1.0f, weight_floor), w));
}
SIMDEV_EXPORT_KERNEL(generate_clusters);

extern "C" __global__ void generate_vectors(const std::uint8_t* seed, u32 database_size,
                                            u32 num_queries, u32 vector_dims, u32 num_clusters,
                                            const float* cdf, const float* centres,
                                            const float* spreads, float* database_vectors,
                                            float* query_vectors) {
  u64 t = global_thread_index();
  if (t < database_size) {
    Draws draws(domain_key(seed, kDomainDatabase), t);
    write_vector(draws, vector_dims, num_clusters, cdf, centres, spreads,
                 database_vectors + t * vector_dims);
  }
  if (t < num_queries) {
    Draws draws(domain_key(seed, kDomainQueries), t);
    write_vector(draws, vector_dims, num_clusters, cdf, centres, spreads,
                 query_vectors + t * vector_dims);
  }
}
SIMDEV_EXPORT_KERNEL(generate_vectors);

extern "C" __global__ void evaluate_total_distance(u32 vector_dims, u32 database_size,
                                                   u32 num_queries, const float* query_vectors,
                                                   const float* database_vectors,
                                                   const u64* indexes, float* total_distance,
                                                   u32* error_code) {
  if (global_thread_index() != 0) return;
  float total = 0.0f;
  u32 code = 0;
  for (u64 q = 0; q < num_queries; ++q) {
    u64 index = indexes[q];
    if (index >= database_size) {
      code = 1;
      break;
    }
    const float* query = query_vectors + q * vector_dims;
    const float* vector = database_vectors + index * vector_dims;
    float squared = 0.0f;
    for (u32 d = 0; d < vector_dims; ++d) {
      float diff = fsub(query[d], vector[d]);
      squared = fadd(squared, fmul(diff, diff));
    }
    total = fadd(total, fsqrt(squared));
  }
  *total_distance = total;
  *error_code = code;
}
SIMDEV_EXPORT_KERNEL(evaluate_total_distance);


#if !defined(__CUDACC_RTC__)
// The host launches these kernels with the parameter lists of the challenge library's kernel
// contract; a drift on either side must not compile.
namespace contract = pelmo::challenges::vector_search::kernels;
static_assert(std::is_same_v<decltype(generate_clusters), contract::GenerateClustersKernel>);
static_assert(std::is_same_v<decltype(generate_vectors), contract::GenerateVectorsKernel>);
static_assert(
    std::is_same_v<decltype(evaluate_total_distance), contract::EvaluateTotalDistanceKernel>);
static_assert(std::is_same_v<decltype(finalize_kernel), contract::FinalizeKernel>);
#endif
