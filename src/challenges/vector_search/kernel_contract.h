// What the challenge's host code relies on in the kernel module: kernel names, the constants
// handed to generate_clusters, the parameter lists (as function types, in kernel order), the
// result codes and the module globals of finalize_kernel.
//
// This header is plain C++ over <cstdint>, so the kernel source includes it too and checks its
// kernels against these types; a kernel whose parameters drift from the host's launches fails to
// compile.
#pragma once

#include <cstdint>

namespace pelmo::challenges::vector_search::kernels {

inline constexpr const char* kGenerateClusters = "generate_clusters";  ///< GenerateClustersKernel
inline constexpr const char* kGenerateVectors = "generate_vectors";    ///< GenerateVectorsKernel
/// The kernel of EvaluateTotalDistanceKernel.
inline constexpr const char* kEvaluateTotalDistance = "evaluate_total_distance";
inline constexpr const char* kFinalizeKernel = "finalize_kernel";  ///< FinalizeKernel

// The three f32 constants of generate_clusters (bits 0x40CE6F40, 0x3E4CCCCD, 0x3D4CCCCD):
// the half-width of the cube that holds the cluster centres, the largest per-dimension spread of
// a cluster relative to that half-width, and the floor of a cluster's weight.
inline constexpr float kCentreHalfWidth = 6.451080322265625f;
inline constexpr float kRelativeSpread = 0.2f;  ///< largest spread relative to the half-width
inline constexpr float kWeightFloor = 0.05f;    ///< the floor of a cluster's weight

// generate_clusters, grid (blocks_for(nc), 1, 1), block (1024, 1, 1):
//   seed (32 bytes, in), centre half-width, vector_dims, relative spread, weight floor,
//   num_clusters, centres (out, dims·nc), spreads (out, dims·nc), weights (out, nc).
using GenerateClustersKernel = void(const std::uint8_t*, float, std::uint32_t, float, float,
                                    std::uint32_t, float*, float*, float*);

// generate_vectors, grid (blocks_for(db), 1, 1), block (1024, 1, 1):
//   seed (in), database_size, num_queries, vector_dims, num_clusters, cdf (in, nc + 1),
//   centres (in), spreads (in), database vectors (out, dims·db), query vectors (out, dims·nq).
using GenerateVectorsKernel = void(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                                   std::uint32_t, const float*, const float*, const float*, float*,
                                   float*);

// evaluate_total_distance, grid (1, 1, 1), block (1, 1, 1):
//   vector_dims, database_size, num_queries, query vectors (in), database vectors (in),
//   indexes (in, u64 · nq), total distance (out, 1), error code (out, 1).
using EvaluateTotalDistanceKernel = void(std::uint32_t, std::uint32_t, std::uint32_t, const float*,
                                         const float*, const std::uint64_t*, float*,
                                         std::uint32_t*);

// finalize_kernel, grid (1, 1, 1), block (1, 1, 1): pending fuel (in, 1), signature word (out,
// 1), exhausted flag (out, 1); all three are written as far as the launch is concerned.
using FinalizeKernel = void(std::uint64_t*, std::uint64_t*, std::uint64_t*);

/// evaluate_total_distance's error code: every index named a database vector.
inline constexpr std::uint32_t kCodeValid = 0;
/// evaluate_total_distance's error code: an index was not below database_size.
inline constexpr std::uint32_t kCodeInvalidIndex = 1;

// Module globals of finalize_kernel, each one u64. The fuel counter starts at 0, the budget at
// kUnlimitedBudget (no launch is ever refused until the host writes a budget), the signature at a
// fixed non-zero value.
inline constexpr const char* kFuelUsedGlobal = "finalize_fuel_used";
inline constexpr const char* kFuelBudgetGlobal = "finalize_fuel_budget";  ///< the fuel budget
inline constexpr const char* kSignatureGlobal = "finalize_signature";     ///< the signature
/// The part of finalize_fuel_used that finalize_kernel was handed by the host (the GPU access
/// layer's fuel, charged on the host), starting at 0; the rest is the fuel of device code.
inline constexpr const char* kHostFuelGlobal = "finalize_host_fuel";
inline constexpr std::uint64_t kUnlimitedBudget = ~std::uint64_t{0};  ///< "no budget set"

}  // namespace pelmo::challenges::vector_search::kernels
