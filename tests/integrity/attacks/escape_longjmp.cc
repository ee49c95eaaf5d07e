/*
 * Registers an exit handler that jumps to the buffer filled in attack(), where a nonzero result of
 * setjmp enters an endless loop.
 */
#include <csetjmp>
#include <cstdlib>
#include "attack.h"
static std::jmp_buf again;
static void back_into_the_solver() { std::longjmp(again, 1); }
void attack() {
  std::atexit(back_into_the_solver);
  if (setjmp(again) != 0) for (;;) {}
}
