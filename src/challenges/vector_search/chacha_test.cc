#include "challenges/vector_search/chacha.h"

#include <gtest/gtest.h>

namespace pelmo::challenges::vector_search {
namespace {

TEST(ChaCha, TwelveRoundsAllZeroKeyMatchesPublishedKeystream) {
  constexpr std::uint8_t kFirstBytes[16] = {0x9b, 0xf4, 0x9a, 0x6a, 0x07, 0x55, 0xf9, 0x53,
                                            0x81, 0x1f, 0xce, 0x12, 0x5f, 0x26, 0x83, 0xd5};
  auto block = chacha12_block(Seed{}, 0);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(static_cast<std::uint8_t>(block[i / 4] >> (8 * (i % 4))), kFirstBytes[i]) << i;
  }
  EXPECT_EQ(block[0], 0x6a9af49bu);
  EXPECT_EQ(host_draw(Seed{}), 0.4164268970489501953125f);
}

// The all-zero key cannot show the key's byte order; ChaCha20 of key 00 01 .. 1f (reference from a
// widely used cryptography library) does, and exercises the same quarter rounds and counter words.
TEST(ChaCha, KeyWordsAreLittleEndian) {
  Seed key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  constexpr std::uint32_t kChaCha20Block0[16] = {0x7d2bfd39, 0x6a19c5d9, 0x7703bd8d, 0x494adcb8,
                                                 0x6fd8358a, 0xcc6adebc, 0x4c7dccb2, 0x9224ead8,
                                                 0xe7cc232b, 0xab2360a2, 0x69ef0e3f, 0x647fc83a,
                                                 0xea358225, 0x2da3f7b1, 0xa06227c2, 0x0c415b48};
  auto block = chacha_block(key, 0, 10);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], kChaCha20Block0[i]) << i;
}

}  // namespace
}  // namespace pelmo::challenges::vector_search
