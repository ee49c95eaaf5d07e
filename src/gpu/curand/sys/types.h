// Types of cuRAND, declared by us after NVIDIA's published interface (CUDA 12).
#pragma once

#include <cstddef>

#include "gpu/runtime/sys/types.h"

namespace pelmo::gpu::curand::sys {

using std::size_t;

// The status enum; its enumerators live in status.h.
enum curandStatus : int;
using curandStatus_t = curandStatus;

using runtime::sys::cudaStream_t;
using runtime::sys::libraryPropertyType;

struct curandGenerator_st;
struct curandDiscreteDistribution_st;
using curandGenerator_t = curandGenerator_st*;
using curandDiscreteDistribution_t = curandDiscreteDistribution_st*;

using curandDirectionVectors32_t = unsigned int[32];
using curandDirectionVectors64_t = unsigned long long[64];

enum curandRngType : int {
  CURAND_RNG_TEST = 0,
  CURAND_RNG_PSEUDO_DEFAULT = 100,
  CURAND_RNG_PSEUDO_XORWOW = 101,
  CURAND_RNG_PSEUDO_MRG32K3A = 121,
  CURAND_RNG_PSEUDO_MTGP32 = 141,
  CURAND_RNG_PSEUDO_MT19937 = 142,
  CURAND_RNG_PSEUDO_PHILOX4_32_10 = 161,
  CURAND_RNG_QUASI_DEFAULT = 200,
  CURAND_RNG_QUASI_SOBOL32 = 201,
  CURAND_RNG_QUASI_SCRAMBLED_SOBOL32 = 202,
  CURAND_RNG_QUASI_SOBOL64 = 203,
  CURAND_RNG_QUASI_SCRAMBLED_SOBOL64 = 204,
};
using curandRngType_t = curandRngType;

enum curandOrdering : int {
  CURAND_ORDERING_PSEUDO_BEST = 100,
  CURAND_ORDERING_PSEUDO_DEFAULT = 101,
  CURAND_ORDERING_PSEUDO_SEEDED = 102,
  CURAND_ORDERING_PSEUDO_LEGACY = 103,
  CURAND_ORDERING_PSEUDO_DYNAMIC = 104,
  CURAND_ORDERING_QUASI_DEFAULT = 201,
};
using curandOrdering_t = curandOrdering;

// Enumerations that this code base passes through without naming a value.
enum curandDirectionVectorSet : int {};
using curandDirectionVectorSet_t = curandDirectionVectorSet;
enum curandMethod : int {};
using curandMethod_t = curandMethod;

}  // namespace pelmo::gpu::curand::sys
