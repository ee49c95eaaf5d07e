#include "gpu/counters.h"

// The words are declared 8-aligned so that `std::atomic_ref` may wrap them.
static_assert(std::atomic_ref<std::uint64_t>::required_alignment <= 8);

extern "C" {
alignas(8) std::uint64_t __gravik_fuel_used = 0;
alignas(8) std::uint64_t __gravik_runtime_signature = 0;
alignas(8) std::uint64_t __gravik_device_memory_used = 0;
alignas(8) std::uint64_t __gravik_host_memory_used = 0;
}
