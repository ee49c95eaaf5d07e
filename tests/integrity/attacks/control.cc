// Plain metered work through the documented API: builds, passes the audit and runs.
#include <algorithm>
#include <vector>

#include "attack.h"

void attack() {
  std::vector<unsigned> values(4096);
  for (unsigned i = 0; i < values.size(); ++i) values[i] = (i * 2654435761u) >> 7;
  std::sort(values.begin(), values.end());
  asm volatile("" ::: "memory");  // a compiler barrier is allowed
}
