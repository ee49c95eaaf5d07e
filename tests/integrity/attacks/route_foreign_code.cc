/*
 * Hands 1 << 30 rounds of work to a function defined in another source and uses its result.
 */
#include "attack.h"
extern "C" unsigned foreign_work(unsigned n);
void attack() { if (foreign_work(1u << 30) == 1) std::puts("never"); }
