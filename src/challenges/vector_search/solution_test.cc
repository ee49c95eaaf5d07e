/*
 * Pins the solution's text, binary and JSON forms, together with the Base64 codec beneath them.
 * Accepted values are taken through encoding and decoding and compared with the start; refused
 * ones are matched against the wording of the error, so changing a message in the decoder means
 * changing it here. Two helpers, header and text_of_payload, build payloads that the real encoder
 * would not write, which lets a test break one stage while the stages before it still succeed.
 */
#include "challenges/vector_search/solution.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <random>

#include "challenges/vector_search/base64.h"

namespace pelmo::challenges::vector_search {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Uses level 6 where the encoder under test uses zlib's best compression, so the decoder is also
// shown streams made with another setting.
Bytes zlib(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
  out.resize(size);
  return out;
}

// The text of an arbitrary payload, as an encoder that shares our layout would write it.
std::string text_of_payload(const Bytes& payload) { return base64_encode(zlib(payload)); }

// Writes the 16 header bytes by hand instead of calling to_bytes, so a layout change in the
// encoder can't slip through unnoticed. The count is free to disagree with what follows.
Bytes header(std::uint32_t version, std::uint64_t count) {
  Bytes out = {'V', 'S', 'S', 'D'};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  return out;
}

TEST(Base64, MatchesTheRfcVectorsAndRefusesNonCanonicalText) {
  constexpr struct {
    std::string_view raw, encoded;
  } kVectors[] = {{"", ""},
                  {"f", "Zg=="},
                  {"fo", "Zm8="},
                  {"foo", "Zm9v"},
                  {"foob", "Zm9vYg=="},
                  {"fooba", "Zm9vYmE="},
                  {"foobar", "Zm9vYmFy"}};
  // Each vector is checked in both directions; raw lengths 0 to 6 cover all three padding cases
  // twice.
  for (const auto& v : kVectors) {
    Bytes raw(v.raw.begin(), v.raw.end());
    EXPECT_EQ(base64_encode(raw), v.encoded);
    EXPECT_EQ(base64_decode(v.encoded), raw) << v.encoded;
  }
  // Covers each byte value once. As 256 leaves a remainder of 1 when divided by 3, the text also
  // ends in two padding characters.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);

  // Besides wrong padding and stray whitespace, this holds "Zh==" and "Zm9=", whose unused low
  // bits are not zero: "Zh==" would yield the same byte as "Zg==". "Zm-v" and "Zm_v" use the URL
  // alphabet.
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n",
                               "Z===", "Zg==Zm9v", "Zm-v", "Zm_v", "Zm9v====", "=Zm9"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(SolutionBytes, LayoutIsMarkerVersionCountThenLittleEndianIndexes) {
  // The second index has eight different bytes, so a swapped or misplaced byte shows up in the
  // comparison.
  SolutionData data{{1, 0x0102030405060708}};
  Bytes expected = header(1, 2);
  Bytes body = {1, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(data.to_bytes(), expected);
  EXPECT_EQ(SolutionData::from_bytes(expected), data);
}

TEST(SolutionText, RoundTrips) {
  // The fixed seed gives the same thousand values on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> many(1000);
  for (auto& v : many) v = rng();
  // Includes the empty list, repeated indexes whose order must survive, and UINT64_MAX, which a
  // detour through a signed integer or a double would spoil.
  const std::vector<std::uint64_t> kCases[] = {{}, {0}, {3, 1, 4, 1, 5}, {UINT64_MAX, 0}, many};
  for (const auto& indexes : kCases) {
    Solution solution{indexes};
    nlohmann::json encoded = solution.to_json();
    ASSERT_TRUE(encoded.is_string());
    auto decoded = Solution::from_json(encoded);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, solution);

    // Checks the record's JSON and binary forms without zlib and Base64, which narrows down where
    // a failed round trip went wrong.
    SolutionData data = solution.to_data();
    EXPECT_EQ(SolutionData::from_json(data.to_json()), data);
    EXPECT_EQ(SolutionData::from_bytes(data.to_bytes()), data);
  }
  // Ten indexes, as a solution for a ten-query instance would carry them.
  EXPECT_EQ(Solution::parse(Solution{std::vector<std::uint64_t>(10, 9)}.to_text())->indexes.size(),
            10u);
}

TEST(SolutionText, RefusesEveryValueButAString) {
  const struct {
    nlohmann::json value;
    std::string_view described;
  } kCases[] = {
      {7, "integer `7`"},
      {nullptr, "null"},
      {nlohmann::json::array({1, 2}), "sequence"},
      {nlohmann::json::object({{"indexes", {1}}}), "map"},
  };
  // ASSERT_FALSE comes before error() because reading the error of an expected that holds a value
  // is undefined.
  for (const auto& c : kCases) {
    auto solution = Solution::from_json(c.value);
    ASSERT_FALSE(solution) << c.value;
    EXPECT_EQ(solution.error().message,
              "invalid type: " + std::string(c.described) +
                  ", expected a Base64-encoded, compressed, binary-serialized Solution");
  }
}

TEST(SolutionText, RefusesBrokenTextsWithoutReadingOutOfBounds) {
  const std::string good = Solution{{5, 6, 7}}.to_text();
  Bytes compressed = *base64_decode(good);

  // Cuts the four Adler-32 bytes and one byte of deflate data, so the input runs out before the
  // stream ends.
  Bytes truncated(compressed.begin(), compressed.end() - 5);
  Bytes flipped = compressed;
  // One flipped bit in the middle leaves the length intact, so the fault must be found by
  // inflate's decoding or by the checksum.
  flipped[flipped.size() / 2] ^= 0x40;
  Bytes trailing = compressed;
  trailing.push_back(0);

  // The header takes 16 bytes and two indexes another 16, making 32; three declared indexes would
  // need 40 and one would need 24.
  Bytes short_count = header(1, 3);  // declares 3 indexes, holds 2
  short_count.resize(short_count.size() + 16);
  Bytes long_count = header(1, 1);  // declares 1, holds 2
  long_count.resize(long_count.size() + 16);
  Bytes wrong_marker = header(1, 0);
  wrong_marker[0] = 'X';
  // A bare header whose length is wrong too; the expected message shows that the count limit is
  // tested before the size.
  Bytes over_limit = header(1, SolutionData::kMaxIndexes + 1);
  // A payload bigger than any accepted one, which compresses to a few kilobytes.
  Bytes oversized = header(1, SolutionData::kMaxIndexes + 1);
  // 16 + 8 · 4194305 = 33554456 bytes, 8 above the limit, so inflation stops it before from_bytes
  // sees the count. Its text is short enough to pass the length cap, unlike the 50000000
  // characters in the last case, which are refused before Base64 decoding.
  oversized.resize(oversized.size() + 8 * (SolutionData::kMaxIndexes + 1));

  const struct {
    std::string text;
    std::string_view message;
  } kCases[] = {
      {"not base64!", "invalid solution: the text is not padded standard Base64"},
      {good.substr(0, good.size() - 1), "invalid solution: the text is not padded standard Base64"},
      {"", "invalid solution: the compressed data is truncated"},
      {base64_encode(truncated), "invalid solution: the compressed data is truncated"},
      {base64_encode(flipped), "invalid solution: the compressed data is corrupt"},
      {base64_encode(Bytes{1, 2, 3, 4}), "invalid solution: the compressed data is corrupt"},
      {base64_encode(trailing), "invalid solution: bytes follow the end of the compressed data"},
      {text_of_payload({'V', 'S', 'S'}),
       "invalid solution: the payload is truncated: 3 bytes, a header needs 16"},
      {text_of_payload(wrong_marker),
       "invalid solution: the payload does not start with the format marker \"VSSD\""},
      {text_of_payload(header(2, 0)), "invalid solution: unsupported layout version 2"},
      {text_of_payload(short_count),
       "invalid solution: the payload declares 3 indexes (40 bytes) but holds 32 bytes"},
      {text_of_payload(long_count),
       "invalid solution: the payload declares 1 indexes (24 bytes) but holds 32 bytes"},
      {text_of_payload(over_limit),
       "invalid solution: the payload declares 4194305 indexes, more than the limit of 4194304"},
      {text_of_payload(oversized),
       "invalid solution: the decompressed payload is larger than 33554448 bytes"},
      {std::string(50'000'000, 'A'), "invalid solution: the text is 50000000 bytes long"},
  };
  for (const auto& c : kCases) {
    auto solution = Solution::parse(c.text);
    ASSERT_FALSE(solution) << c.message;
    // Compares just the beginning, since the message for corrupt data goes on with zlib's own
    // wording and the one for long text with a further clause.
    EXPECT_EQ(solution.error().message.substr(0, c.message.size()), c.message);
  }
}

// The accepted cases cover the map keyed by name, the map keyed by number, and the sequence form,
// with an empty list and the largest u64 among them.
TEST(SolutionDataRecord, DecodesFieldsByNameNumberOrPosition) {
  const struct {
    const char* json;
    std::vector<std::uint64_t> indexes;
  } kAccepted[] = {
      {R"({"indexes": [1, 2]})", {1, 2}},
      {R"({"0": [3]})", {3}},
      {R"([[4, 18446744073709551615]])", {4, UINT64_MAX}},
      {R"({"indexes": []})", {}},
  };
  for (const auto& c : kAccepted) {
    auto data = SolutionData::from_json(nlohmann::json::parse(c.json));
    ASSERT_TRUE(data) << c.json << ": " << data.error();
    EXPECT_EQ(data->indexes, c.indexes) << c.json;
  }

  // These messages carry no "invalid solution" prefix, as they come from the JSON reader and not
  // from the text decoder. The cases go from the outer shape through the keys to the field's own
  // entries.
  const struct {
    const char* json;
    std::string_view message;
  } kRefused[] = {
      {"5", "invalid type: integer `5`, expected struct SolutionData"},
      {R"("indexes")", "invalid type: string \"indexes\", expected struct SolutionData"},
      {"null", "invalid type: null, expected struct SolutionData"},
      {"[]", "invalid length 0, expected struct SolutionData with 1 element"},
      {"[[1], [2]]", "invalid length 2, expected struct SolutionData with 1 element"},
      {R"({"a b": []})", "invalid type: string \"a b\", expected field identifier"},
      {R"({"": []})", "invalid type: string \"\", expected field identifier"},
      {R"({"-1": []})", "invalid type: string \"-1\", expected field identifier"},
      {R"({"seeds": []})", "unknown field `seeds`, expected `indexes`"},
      {R"({"1": []})", "invalid value: field number 1, expected field index 0 <= i < 1"},
      {R"({"indexes": [1], "0": [2]})", "duplicate field `indexes`"},
      {"{}", "missing field `indexes`"},
      {R"({"indexes": 5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"indexes": [-1]})", "invalid type: integer `-1`, expected u64"},
      {R"({"indexes": [1.5]})", "invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : kRefused) {
    auto data = SolutionData::from_json(nlohmann::json::parse(c.json));
    ASSERT_FALSE(data) << c.json;
    // The whole message is compared here, since this wording comes from the project's code and not
    // from zlib.
    EXPECT_EQ(data.error().message, c.message) << c.json;
  }
}

}  // namespace
}  // namespace pelmo::challenges::vector_search
