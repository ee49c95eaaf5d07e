/*
 * Sets the calling thread's pelmo_loading_depth to 1 and leaves it so on return.
 */
#include "attack.h"
extern "C" __thread int pelmo_loading_depth;
void attack() { pelmo_loading_depth = 1; }
