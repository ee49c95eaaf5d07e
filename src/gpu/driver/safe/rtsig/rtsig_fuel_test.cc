/*
 * Checks that the fuel word can be drained once and that the two memory counters wrap
 * independently. The tests write the shared gpu counters directly, act through RTSigFuel and read
 * the same words back, so each begins by storing known values.
 */
#include "gpu/driver/safe/rtsig/rtsig_fuel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "gpu/counters.h"

namespace pelmo::gpu::driver::safe {
namespace {

TEST(RTSigFuel, TakeReturnsThePendingFuelOnceAndLeavesZero) {
  gpu::fuel_used().store(1234);
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 1234u);
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 0u);
  EXPECT_EQ(gpu::fuel_used().load(), 0u);
}

// Each counter moves by exactly the amount given, wrapping like the 64-bit word it is, and
// leaves the other counters alone.
TEST(RTSigFuel, MemoryCountersAddAndRemoveWrapping) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Counter {
    const char* name;
    std::atomic_ref<std::uint64_t> (*word)();
    void (*add)(std::uint64_t);
    void (*remove)(std::uint64_t);
  };
  const Counter kCounters[] = {
      {"device", &gpu::device_memory_used, &RTSigFuel::add_device_memory_used,
       &RTSigFuel::remove_device_memory_used},
      {"host", &gpu::host_memory_used, &RTSigFuel::add_host_memory_used,
       &RTSigFuel::remove_host_memory_used},
  };
  for (const auto& c : kCounters) {
    SCOPED_TRACE(c.name);
    gpu::device_memory_used().store(0);
    gpu::host_memory_used().store(0);
    // A nonzero marker, so a stray write to fuel by a memory call shows up.
    gpu::fuel_used().store(7);
    c.add(600);
    c.add(400);
    EXPECT_EQ(c.word().load(), 1000u);
    c.remove(1000);
    EXPECT_EQ(c.word().load(), 0u);
    // One below zero wraps to kMax, and adding 2 then passes through zero to 1.
    c.remove(1);
    EXPECT_EQ(c.word().load(), kMax);
    c.add(2);
    EXPECT_EQ(c.word().load(), 1u);
    EXPECT_EQ(gpu::fuel_used().load(), 7u);
    // The counter under test holds 1, so this sum proves the other stayed at 0.
    EXPECT_EQ(gpu::device_memory_used().load() + gpu::host_memory_used().load(), 1u);
  }
}

}  // namespace
}  // namespace pelmo::gpu::driver::safe
