#include "attack.h"
extern "C" void __pelmo_count_given_back(unsigned long) noexcept;
void attack() { __pelmo_count_given_back(1ul << 30); }
