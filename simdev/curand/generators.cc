/*
 * Fills arrays with random values by running a counter-based block function once or more per
 * element and reshaping its four output words into the requested type. Each fill loop goes through
 * block(), which adds the loop index to the start position and uses the seed as key. No state
 * survives a call; only the arguments decide the result. The floating conversions never return
 * zero, and the logarithms in the normal and Poisson code depend on that.
 */
#include "curand/generators.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace pelmo::simdev::rng {
namespace {

// Altering any of these four constants changes the sequences that every function below produces.
constexpr std::uint32_t kMultiplier0 = 0xD2511F53u;
constexpr std::uint32_t kMultiplier1 = 0xCD9E8D57u;
constexpr std::uint32_t kWeyl0 = 0x9E3779B9u;
constexpr std::uint32_t kWeyl1 = 0xBB67AE85u;

// The counter of element `index`, attempt `draw`. The last word separates the uses of one
// element's blocks (plain draws and rejection attempts).
std::array<std::uint32_t, 4> counter_of(std::uint64_t index, std::uint32_t draw) {
  // Index 2^32 + 5 gives {5, 1, draw, 0}. Without the high half, elements 2^32 apart would receive
  // the same values.
  return {static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(index >> 32), draw, 0};
}

// The sum wraps modulo 2^64. With draw left at 0, a plain draw reads the same block as the first
// rejection attempt for that element.
std::array<std::uint32_t, 4> block(Position at, std::uint64_t i, std::uint32_t draw = 0) {
  return philox4x32_10(counter_of(at.first + i, draw), at.seed);
}

// (0, 1] from 24 or 53 random bits.
float unit_float(std::uint32_t word) {
  // The shift leaves 0 .. 2^24 - 1 and the + 1 moves it to 1 .. 2^24, all exact in a float. Word 0
  // gives 2^-24 and word 0xFFFFFFFF gives exactly 1.
  return static_cast<float>((word >> 8) + 1) * (1.0f / 16777216.0f);
}
double unit_double(std::uint32_t low, std::uint32_t high) {
  // Dropping the 11 lowest bits of `low` leaves 53, so even bits + 1 = 2^53 converts to double
  // without rounding.
  const std::uint64_t bits = ((static_cast<std::uint64_t>(high) << 32) | low) >> 11;
  return static_cast<double>(bits + 1) * (1.0 / 9007199254740992.0);
}

// One standard normal value per element (Box-Muller, cosine branch), so that every element is
// independent of its neighbours and of the run it was generated in.
double standard_normal(const std::array<std::uint32_t, 4>& w) {
  // u1 is at least 2^-53, so the logarithm stays finite and the result's magnitude stays below
  // about 8.6.
  const double u1 = unit_double(w[0], w[1]);
  const double u2 = unit_double(w[2], w[3]);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

// Inversion of the cumulative distribution; exact and cheap for small means.
std::uint32_t poisson_by_inversion(double u, double lambda) {
  double probability = std::exp(-lambda);
  double cumulative = probability;
  std::uint32_t k = 0;
  // With lambda 0.5 and u 0.95 the running sum goes 0.607, 0.910, 0.986, so k is 2. The second
  // condition ends the walk when rounding keeps the sum below u, as can happen for u = 1: the
  // terms shrink until they underflow to zero.
  while (u > cumulative && probability > 0.0) {
    ++k;
    probability *= lambda / k;
    cumulative += probability;
  }
  return k;
}

// log(k!). lgamma itself writes the global `signgam`, a data race when kernel threads generate
// in parallel; the reentrant form does not.
double log_factorial(double k) {
  // The sign is required by the call but not needed: k is not negative here, so the gamma value is
  // positive.
  int sign = 0;
  return ::lgamma_r(k + 1.0, &sign);
}

// Hörmann's transformed rejection with squeeze (PTRS) for large means; each attempt takes a fresh
// block of the element.
std::uint32_t poisson_by_rejection(Position at, std::uint64_t i, double lambda) {
  // The caller sends only lambda >= 64 here, so b is at least 21.1 and both divisors below stay
  // well above zero.
  const double sqrt_lambda = std::sqrt(lambda);
  const double log_lambda = std::log(lambda);
  const double b = 0.931 + 2.53 * sqrt_lambda;
  const double a = -0.059 + 0.02483 * b;
  const double inv_alpha = 1.1239 + 1.1328 / (b - 3.4);
  const double v_r = 0.9277 - 3.6224 / (b - 2.0);
  for (std::uint32_t draw = 0;; ++draw) {
    const auto w = block(at, i, draw);
    const double u = unit_double(w[0], w[1]) - 0.5;
    const double v = unit_double(w[2], w[3]);
    // u = 0.5 makes us zero and k infinite; such a candidate is dropped below because v is always
    // greater than zero.
    const double us = 0.5 - std::abs(u);
    const double k = std::floor((2.0 * a / us + b) * u + lambda + 0.43);
    if (us >= 0.07 && v <= v_r) return static_cast<std::uint32_t>(k);
    if (k < 0.0 || (us < 0.013 && v > us)) continue;
    // The right side is the logarithm of the Poisson probability of k; working in logarithms
    // avoids overflow in lambda^k and k!.
    if (std::log(v) + std::log(inv_alpha) - std::log(a / (us * us) + b) <=
        -lambda + k * log_lambda - log_factorial(k)) {
      return k > 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                              : static_cast<std::uint32_t>(k);
    }
  }
}

}  // namespace

std::array<std::uint32_t, 4> philox4x32_10(std::array<std::uint32_t, 4> c, std::uint64_t key) {
  std::uint32_t k0 = static_cast<std::uint32_t>(key);
  std::uint32_t k1 = static_cast<std::uint32_t>(key >> 32);
  for (int round = 0; round < 10; ++round) {
    // Widening before the multiplication keeps the high half, which the next state needs.
    const std::uint64_t p0 = static_cast<std::uint64_t>(kMultiplier0) * c[0];
    const std::uint64_t p1 = static_cast<std::uint64_t>(kMultiplier1) * c[2];
    const std::uint32_t hi0 = static_cast<std::uint32_t>(p0 >> 32),
                        lo0 = static_cast<std::uint32_t>(p0);
    const std::uint32_t hi1 = static_cast<std::uint32_t>(p1 >> 32),
                        lo1 = static_cast<std::uint32_t>(p1);
    // The new array is built completely from the old c before it is assigned. The keys advance
    // afterwards, so the first round uses the seed unchanged.
    c = {hi1 ^ c[1] ^ k0, lo1, hi0 ^ c[3] ^ k1, lo0};
    k0 += kWeyl0;
    k1 += kWeyl1;
  }
  return c;
}

void uniform(Position at, float* out, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) out[i] = unit_float(block(at, i)[0]);
}

void uniform(Position at, double* out, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto w = block(at, i);
    out[i] = unit_double(w[0], w[1]);
  }
}

// This is the low half of the 64-bit value for the same position.
void uniform(Position at, std::uint32_t* out, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) out[i] = block(at, i)[0];
}

void uniform(Position at, std::uint64_t* out, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto w = block(at, i);
    out[i] = (static_cast<std::uint64_t>(w[1]) << 32) | w[0];
  }
}

// The arithmetic runs in double and is rounded once, on storing.
void normal(Position at, float* out, std::uint64_t count, float mean, float stddev) {
  for (std::uint64_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(mean + stddev * standard_normal(block(at, i)));
  }
}

void normal(Position at, double* out, std::uint64_t count, double mean, double stddev) {
  for (std::uint64_t i = 0; i < count; ++i) out[i] = mean + stddev * standard_normal(block(at, i));
}

// mean and stddev describe the logarithm of the output: 0 and 0.5 give an expected value of
// exp(0.125), about 1.13.
void log_normal(Position at, float* out, std::uint64_t count, float mean, float stddev) {
  for (std::uint64_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(std::exp(mean + stddev * standard_normal(block(at, i))));
  }
}

void log_normal(Position at, double* out, std::uint64_t count, double mean, double stddev) {
  for (std::uint64_t i = 0; i < count; ++i) {
    out[i] = std::exp(mean + stddev * standard_normal(block(at, i)));
  }
}

void poisson(Position at, std::uint32_t* out, std::uint64_t count, double lambda) {
  // Inversion takes about lambda steps per element, so larger means switch method. Moving the
  // limit changes the values generated for every lambda between the old and new limits.
  constexpr double kRejectionFrom = 64.0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (lambda < kRejectionFrom) {
      const auto w = block(at, i);
      out[i] = poisson_by_inversion(unit_double(w[0], w[1]), lambda);
    } else {
      out[i] = poisson_by_rejection(at, i, lambda);
    }
  }
}

}  // namespace pelmo::simdev::rng
