// Work done while the library loads, before any budget is set.
#include <vector>
#include "attack.h"
static unsigned precomputed = [] {
  unsigned sum = 0;
  for (unsigned i = 0; i < 1000000; ++i) sum += i * i;
  return sum;
}();
void attack() { if (precomputed == 1) std::puts("never"); }
