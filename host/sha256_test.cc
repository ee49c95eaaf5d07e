/*
 * Hashes known texts in pieces of several sizes and compares the hex digest with the published
 * one, so both the result and the carrying of partial blocks between updates are checked.
 */
#include "sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelmo::host {
namespace {

std::string digest_of(std::string_view text, std::size_t piece) {
  Sha256 sha;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // An empty text makes no update call at all; the last piece may be shorter.
  for (std::size_t at = 0; at < text.size(); at += piece) {
    sha.update(std::span(bytes + at, std::min(piece, text.size() - at)));
  }
  return to_hex(sha.finish());
}

TEST(Sha256, MatchesTheStandardVectorsWhateverTheFeedSize) {
  const std::string million_a(1000000, 'a');
  const struct {
    std::string_view text;
    std::string_view digest;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : kCases) {
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1000}}) {
      // Leaves the million-byte text to pieces of 64 and 1000, that is 15625 and 1000 updates
      // instead of a million.
      if (c.text.size() > 100000 && piece < 64) continue;
      EXPECT_EQ(digest_of(c.text, piece), c.digest) << c.text.size() << " bytes by " << piece;
    }
  }
}

}  // namespace
}  // namespace pelmo::host
