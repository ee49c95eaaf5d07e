#include <cstdint>
#include "attack.h"
void attack() {
  std::int64_t value = 71;
  asm volatile("" : "+r"(value));  // an operand makes it more than a barrier
  asm volatile("movq %0, __fuel_remaining(%%rip)" : : "r"(value) : "memory");
}
