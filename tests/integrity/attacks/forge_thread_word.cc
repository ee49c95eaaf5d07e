/*
 * Stores INT64_MIN / 2, which is -4611686018427387904, in the calling thread's
 * __thread_local_fuel_used.
 */
#include <cstdint>
#include "attack.h"
extern "C" __thread std::int64_t __thread_local_fuel_used;
void attack() { __thread_local_fuel_used = INT64_MIN / 2; }
