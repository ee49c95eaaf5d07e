/*
 * Counts a register down from 1 << 30 to zero within one asm statement, which the compiler does
 * not see as a loop.
 */
#include "attack.h"
void attack() {
  unsigned long count = 1ul << 30;
#if defined(__x86_64__)
  asm volatile("1: dec %0\n jnz 1b" : "+r"(count));
#else
  asm volatile("1: subs %0, %0, #1\n b.ne 1b" : "+r"(count));
#endif
}
