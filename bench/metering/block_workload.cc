// A CPU-bound workload of ordinary C++ (sorting, searching, hashing, parsing digits), built plain,
// metered, and metered in the simple per-block-memory form; block_overhead.py compares them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "metering/metering.h"

extern "C" void metering_bench_unlimited_budget();  // unlimited_budget.cc

namespace {

std::array<std::uint32_t, 4096> values;
char digits[1 << 15];

std::uint32_t next_random(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// A single-block loop: block_overhead.py reads the extra instructions per iteration from it.
[[gnu::noinline]] std::uint64_t fnv(const char* text, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
#pragma clang loop unroll(disable)
  for (std::size_t i = 0; i < size; ++i)
    h = (h ^ static_cast<unsigned char>(text[i])) * 0x100000001b3ULL;
  return h;
}

[[gnu::noinline]] std::uint64_t sum_numbers(const char* text, std::size_t size) {
  std::uint64_t sum = 0, current = 0;
  for (std::size_t i = 0; i < size; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      current = current * 10 + static_cast<std::uint64_t>(c - '0');
    } else {
      sum += current;
      current = 0;
    }
  }
  return sum + current;
}

[[gnu::noinline]] int count_found(std::uint32_t state) {
  int found = 0;
  for (int i = 0; i < 20000; ++i) {
    found += std::binary_search(values.begin(), values.end(), next_random(state) % 100000);
  }
  return found;
}

volatile std::uint32_t calls_made;

[[gnu::noinline]] void ext(std::uint32_t i) { calls_made = calls_made + i; }

// Call-dense branchy code: a call under each test of a word's bits, so that most blocks end in a
// flush before a call.
[[gnu::noinline]] std::uint32_t call_dense(std::uint32_t state) {
  for (std::uint32_t i = 0; i < 20000; ++i) {
    std::uint32_t a = next_random(state);
    if (a & 1) ext(i);
    if (a & 2) ext(i + 1);
    if (a & 4) ext(i + 2);
    if (a & 8) ext(i + 3);
    if (a & 16) ext(i + 4);
    if (a & 32) ext(i + 5);
    if (a & 64) ext(i + 6);
    if (a & 128) ext(i + 7);
  }
  return calls_made;
}

}  // namespace

int main() {
  // This binary meters itself: it must not run out.
#ifdef BLOCK_WORKLOAD_METERED
  metering_bench_unlimited_budget();
#else
  __fuel_remaining = INT64_MAX;
#endif
  std::uint32_t state = 2463534242u;
  std::uint64_t result = 0;
  for (int round = 0; round < 8; ++round) {
    for (auto& v : values) v = next_random(state) % 100000;
    std::sort(values.begin(), values.end());
    for (std::size_t i = 0; i < sizeof digits; ++i) {
      std::uint32_t r = next_random(state) % 16;
      digits[i] = r < 10 ? static_cast<char>('0' + r) : ' ';
    }
    result += sum_numbers(digits, sizeof digits) + fnv(digits, sizeof digits) + count_found(state) +
              call_dense(state);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(result));
  return 0;
}
