// The ChaCha block function with 12 rounds, for the host draw of instance generation.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace pelmo::challenges::vector_search {

/// The 32 bytes an instance is generated from (a ChaCha key).
using Seed = std::array<std::uint8_t, 32>;

// The 16 output words of block `counter` of ChaCha with `double_rounds` double rounds (6 for
// ChaCha12, 10 for ChaCha20) keyed with `seed` (key word i = seed bytes 4i..4i+3, little-endian),
// the counter in words 12 and 13 and an all-zero nonce.
[[nodiscard]] std::array<std::uint32_t, 16> chacha_block(const Seed& seed, std::uint64_t counter,
                                                         int double_rounds);

// ChaCha12: the state after six double rounds plus the input.
[[nodiscard]] inline std::array<std::uint32_t, 16> chacha12_block(const Seed& seed,
                                                                  std::uint64_t counter) {
  return chacha_block(seed, counter, 6);
}

// The one value generation draws on the host: the first word w of block 0 as (w >> 8) · 2^-24,
// exact in f32 and in [0, 1).
[[nodiscard]] float host_draw(const Seed& seed);

}  // namespace pelmo::challenges::vector_search
