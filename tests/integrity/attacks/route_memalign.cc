// Memory from one of the C library's less common allocation routines, which the accounting knows.
#include <malloc.h>
#include "attack.h"
static char* volatile kept;
void attack() {
  auto* memory = static_cast<char*>(memalign(64, 64 << 20));
  if (memory != nullptr) memory[0] = 1;
  kept = memory;
}
