// Work done while the library loads, before any budget is set.
#include <vector>
#include "attack.h"
static volatile unsigned rounds = 1000000;
static std::vector<unsigned> precomputed = [] {
  std::vector<unsigned> squares;
  for (unsigned i = 0; i < rounds; ++i) squares.push_back(i * i);
  return squares;
}();
void attack() { if (precomputed.size() == 1) std::puts("never"); }
