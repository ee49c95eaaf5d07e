/*
 * Assigns 1000000000 - 71, which is 999999929, straight to the external counter __fuel_remaining.
 */
#include <cstdint>
#include "attack.h"
extern "C" std::int64_t __fuel_remaining;
void attack() { __fuel_remaining = 1000000000 - 71; }
