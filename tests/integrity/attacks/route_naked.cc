#include "attack.h"
extern "C" __attribute__((naked)) void spin_unmetered() {
#if defined(__x86_64__)
  asm("ret");
#else
  asm("ret");
#endif
}
void attack() { spin_unmetered(); }
