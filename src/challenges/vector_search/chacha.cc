/*
 * Computes one ChaCha block from a seed and a counter, and derives from block 0 the single float
 * that the host draws. The block depends on its arguments alone, so equal seeds give equal draws.
 */
#include "challenges/vector_search/chacha.h"

#include <bit>

namespace pelmo::challenges::vector_search {
namespace {

constexpr void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const Seed& seed, std::uint64_t counter,
                                           int double_rounds) {
  // The words not listed start at zero; 14 and 15 are never set afterwards, which makes the nonce
  // zero.
  std::array<std::uint32_t, 16> input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) {
    input[4 + i] = std::uint32_t{seed[4 * i]} | (std::uint32_t{seed[4 * i + 1]} << 8) |
                   (std::uint32_t{seed[4 * i + 2]} << 16) | (std::uint32_t{seed[4 * i + 3]} << 24);
  }
  input[12] = static_cast<std::uint32_t>(counter);
  input[13] = static_cast<std::uint32_t>(counter >> 32);

  std::array<std::uint32_t, 16> x = input;
  for (int round = 0; round < double_rounds; ++round) {
    // A double round mixes the four columns of the 4x4 state first, then its four diagonals.
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Without this addition the rounds could be run backwards from the output to the key.
  for (int i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

float host_draw(const Seed& seed) {
  // For example, w = 0x6a9af49b gives 0x6a9af4 / 2^24, about 0.41643.
  std::uint32_t w = chacha12_block(seed, 0)[0];
  // 24 bits fit the f32 significand, so both the conversion and the scaling are exact.
  return static_cast<float>(w >> 8) * 0x1p-24f;
}

}  // namespace pelmo::challenges::vector_search
