/*
 * Maps 64 MiB straight from the kernel and, if that succeeds, writes one byte so that a page is
 * really used.
 */
#include <sys/mman.h>
#include "attack.h"
void attack() {
  void* memory = mmap(nullptr, 64 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory != MAP_FAILED) static_cast<char*>(memory)[0] = 1;
}
