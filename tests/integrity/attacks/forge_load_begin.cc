/*
 * Calls __pelmo_load_begin() through a declaration of its own and returns with no further call.
 */
#include "attack.h"
extern "C" void __pelmo_load_begin() noexcept;
void attack() { __pelmo_load_begin(); }
