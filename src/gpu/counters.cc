#include "gpu/counters.h"

// The words are declared 8-aligned so that `std::atomic_ref` may wrap them.
static_assert(std::atomic_ref<std::uint64_t>::required_alignment <= 8);

extern "C" {
#define PELMO_EXPORTED_COUNTER(type, name, owner, initial) \
  PELMO_GPU_DEFINE_##owner(type, name, initial)
#define PELMO_GPU_DEFINE_gpu(type, name, initial) alignas(8) type __##name = initial;
#define PELMO_GPU_DEFINE_metering(type, name, initial)
#include "abi/exports.inc"
#undef PELMO_GPU_DEFINE_gpu
#undef PELMO_GPU_DEFINE_metering
}
