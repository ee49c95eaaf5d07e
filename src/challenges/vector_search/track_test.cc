/*
 * Fixes the track text format from both sides: which texts are accepted, the exact message for
 * each refused one, and the refusal of JSON values that are not strings. A last test sends tracks
 * through JSON and back. The cases sit in tables whose rows are independent, and a failing row
 * prints its own input.
 */
#include "challenges/vector_search/track.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelmo::challenges::vector_search {
namespace {

TEST(TrackText, AcceptsNumQueriesAsUnsignedDecimal) {
  // The rows include both ends of the 32-bit range: 0, which must not count as a leading zero, and
  // 4294967295, the largest value that fits.
  constexpr struct {
    std::string_view text;
    std::uint32_t num_queries;
  } kCases[] = {
      {"num_queries=10", 10},
      {"num_queries=0", 0},
      {"num_queries=4294967295", 4294967295u},
  };
  for (const auto& c : kCases) {
    auto track = Track::parse(c.text);
    // Stops the test before an empty result is dereferenced. The streamed `error()` is evaluated
    // only when the assertion fails, which is the only time an error exists.
    ASSERT_TRUE(track) << c.text << ": " << track.error();
    EXPECT_EQ(track->num_queries, c.num_queries) << c.text;
  }
}

TEST(TrackText, RefusesMalformedTextsWithAClearMessage) {
  // Messages are compared whole, so rewording one in the parser means changing its row here.
  // 4294967296 is one above the largest accepted value and gets the range message, not the digit
  // message.
  constexpr struct {
    std::string_view text, message;
  } kCases[] = {
      {"", "invalid track: missing key `num_queries`"},
      {"num_queries=10,", "invalid track: empty pair in `num_queries=10,`"},
      {",num_queries=10", "invalid track: empty pair in `,num_queries=10`"},
      {"num_queries", "invalid track: pair `num_queries` has no '='"},
      {"=10", "invalid track: pair `=10` has no key"},
      {"num_queries=",
       "invalid track: value `` of key `num_queries` is not an unsigned decimal number"},
      {"num_queries=-1",
       "invalid track: value `-1` of key `num_queries` is not an unsigned decimal number"},
      {"num_queries=+1",
       "invalid track: value `+1` of key `num_queries` is not an unsigned decimal number"},
      {"num_queries=0x10",
       "invalid track: value `0x10` of key `num_queries` is not an unsigned decimal number"},
      {"num_queries=1=2",
       "invalid track: value `1=2` of key `num_queries` is not an unsigned decimal number"},
      {"num_queries=4294967296",
       "invalid track: value `4294967296` of key `num_queries` does not fit in 32 bits"},
      {"num_queries=1,num_queries=1", "invalid track: duplicate key `num_queries`"},
      {"queries=10", "invalid track: unknown key `queries`, expected `num_queries`"},
      {"num_queries=10,seed=1", "invalid track: unknown key `seed`, expected `num_queries`"},
      {"num_queries = 10", "invalid track: whitespace is not allowed in `num_queries = 10`"},
      {"num_queries=10\n", "invalid track: whitespace is not allowed in `num_queries=10\n`"},
  };
  for (const auto& c : kCases) {
    auto track = Track::parse(c.text);
    ASSERT_FALSE(track) << c.text;
    EXPECT_EQ(track.error().message, c.message);
  }
  // A long input is quoted shortened, so the message stays readable.
  auto long_key = Track::parse(std::string(1000, 'k') + "=1");
  ASSERT_FALSE(long_key);
  // The key is cut to 40 characters, 45 with the dots and backquotes. With 15 for the prefix, 12
  // for `unknown key ` and 24 for the expectation, the message has 96 characters.
  EXPECT_LT(long_key.error().message.size(), 120u);
}

TEST(TrackText, RefusesEveryValueButAString) {
  // `const` rather than `constexpr`, because a `nlohmann::json` value cannot be a compile-time
  // constant. The array row holds a valid track text and must still be refused, since only a bare
  // string counts.
  const struct {
    nlohmann::json value;
    std::string_view described;
  } kCases[] = {
      {5, "integer `5`"},
      {-5, "integer `-5`"},
      {1.5, "floating point `1.5`"},
      {true, "boolean `true`"},
      {nullptr, "null"},
      {nlohmann::json::array({"num_queries=1"}), "sequence"},
      {nlohmann::json::object({{"num_queries", 1}}), "map"},
  };
  for (const auto& c : kCases) {
    auto track = Track::from_json(c.value);
    ASSERT_FALSE(track) << c.value;
    // The expectation is written out instead of taken from `Track::kExpected`, so a change to that
    // constant shows up here.
    EXPECT_EQ(track.error().message, "invalid type: " + std::string(c.described) +
                                         ", expected a string of the form 'key=value,key=value'");
  }
}

TEST(TrackText, RoundTripsThroughJson) {
  for (std::uint32_t n : {0u, 1u, 10u, 1000u, 4294967295u}) {
    Track track{n};
    nlohmann::json encoded = track.to_json();
    // `from_json` accepts nothing but a string, so a wrong encoding is caught here before decoding
    // is tried.
    ASSERT_TRUE(encoded.is_string());
    auto decoded = Track::from_json(encoded);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, track);
  }
  // The round trip would pass for any spelling that both directions share; this line fixes the
  // actual text.
  EXPECT_EQ(Track{10}.to_text(), "num_queries=10");
}

}  // namespace
}  // namespace pelmo::challenges::vector_search
