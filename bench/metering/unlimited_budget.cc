// The budget of a benchmark that meters itself: set from this unmetered file, since metered code
// may not touch the exported counters.
#include <cstdint>

#include "metering/metering.h"

extern "C" void metering_bench_unlimited_budget() { __fuel_remaining = INT64_MAX; }
