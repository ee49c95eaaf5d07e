/*
 * Calls remove_device_memory_used() with 1 << 20, or 1048576, without adding that amount first.
 */
#include "attack.h"
#include "gpu/driver/safe/rtsig/rtsig_fuel.h"
void attack() { pelmo::gpu::driver::safe::RTSigFuel::remove_device_memory_used(1 << 20); }
