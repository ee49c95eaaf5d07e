// Deterministic random numbers for the simulated cuRAND.
//
// Every output element is a pure function of (seed, element index): element e draws from the
// Philox4x32-10 counter-based generator with the key taken from the seed and the counter built
// from e (and an attempt number for rejection sampling). So a sequence can be produced in any
// order, split over threads, and skipped ahead by an offset without generating what lies before
// it; a generator only has to remember how many elements it has handed out.
//
// The sequences are this simulation's own; they are not NVIDIA's.
#pragma once

#include <array>
#include <cstdint>

namespace pelmo::simdev::rng {

// One Philox4x32-10 block for the 128-bit counter and 64-bit key.
[[nodiscard]] std::array<std::uint32_t, 4> philox4x32_10(std::array<std::uint32_t, 4> counter,
                                                         std::uint64_t key);

// Where a run of elements starts in a generator's sequence.
struct Position {
  std::uint64_t seed = 0;
  std::uint64_t first = 0;  // index of the first element to write
};

// Each function writes `count` elements to `out`, elements first .. first + count - 1.
// Uniform floating-point values lie in (0, 1], as cuRAND's do.
void uniform(Position at, float* out, std::uint64_t count);
void uniform(Position at, double* out, std::uint64_t count);
void uniform(Position at, std::uint32_t* out, std::uint64_t count);
void uniform(Position at, std::uint64_t* out, std::uint64_t count);
void normal(Position at, float* out, std::uint64_t count, float mean, float stddev);
void normal(Position at, double* out, std::uint64_t count, double mean, double stddev);
void log_normal(Position at, float* out, std::uint64_t count, float mean, float stddev);
void log_normal(Position at, double* out, std::uint64_t count, double mean, double stddev);
// `lambda` must be positive and finite (the caller checks).
void poisson(Position at, std::uint32_t* out, std::uint64_t count, double lambda);

}  // namespace pelmo::simdev::rng
