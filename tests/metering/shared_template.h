// A template instantiated both by metered and by unmetered code of the same library. noinline keeps
// one out-of-line copy per translation unit, which is what the linker could merge.
#pragma once

#include <cstdint>
#include <vector>

template <class T>
[[gnu::noinline]] T sum_of_squares(T n) {
  std::vector<T> values;
  for (T i = 0; i < n; ++i) values.push_back(i * i);
  T sum = 0;
  for (T v : values) sum += v;
  return sum;
}

// Explicitly instantiated by both sides (weak_odr definitions of one name).
template <class T>
[[gnu::noinline]] T explicit_sum(T n) {
  T sum = 0;
  for (T i = 0; i < n; ++i) sum += i * 3 + (sum >> 7);
  return sum;
}
