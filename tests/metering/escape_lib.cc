// The metered part of the escape test library: a solver that works until the budget is spent.

#include <cstdint>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
volatile std::int64_t sink;
}  // namespace

// Works `rounds` times through a loop whose header commits once enough fuel is pending.
EXPORT std::int64_t solve(std::int64_t rounds) {
  std::int64_t total = 0;
#pragma clang loop unroll(disable)
  for (std::int64_t i = 0; i < rounds; ++i) {
    sink = i;
    total += sink;
  }
  return total;
}
