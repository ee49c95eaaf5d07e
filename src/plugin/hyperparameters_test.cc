/*
 * Feeds JSON texts to parse_hyperparameters and checks which ones it accepts, what the resulting
 * map holds, and what a refusal says. Each test passes its text as a byte span through bytes_of
 * and then reads either the map or the error's message. Texts of a chosen depth come from
 * nested_json or from plain runs of brackets, built around the limit kMaxNesting. Messages are
 * searched for a reason or a position and not compared whole.
 */
#include "plugin/hyperparameters.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "plugin/testing/test_support.h"

namespace pelmo::plugin {
namespace {

using namespace std::literals;

// The span borrows the characters and copies nothing, so the text has to outlive the parse call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Hyperparameters, AcceptsExactlyOneObjectBetweenJsonWhitespace) {
  // The last case needs its sv suffix: built from a plain literal, the view would end at the NUL
  // byte and hold only the valid object before it.
  constexpr struct {
    std::string_view text;
    bool accepted;
  } kCases[] = {
      {"{}", true},
      {" \t\n\r{\"a\":[1,2.5,\"x\",null,true,{}]} \t\n\r", true},
      {"", false},
      {" \t\n\r", false},
      {"{} {}", false},
      {"{}x", false},
      {"{}\f", false},            // form feed is not JSON whitespace
      {"\v{}", false},            // nor is vertical tab
      {"\xEF\xBB\xBF{}", false},  // nor a byte-order mark
      {"[]", false},
      {"\"text\"", false},
      {"12", false},
      {"true", false},
      {"false", false},
      {"null", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{'a':1}", false},
      {"{\"a\":\"\xC3\"}", false},  // truncated UTF-8 sequence
      {"{\"a\":01}", false},
      {"{\"a\":1}\x00"sv, false},
  };
  for (const auto& c : kCases) {
    auto map = parse_hyperparameters(bytes_of(c.text));
    EXPECT_EQ(map.has_value(), c.accepted) << '"' << c.text << '"';
  }
}

TEST(Hyperparameters, OrdersKeysByBytesAndKeepsTheLastRepeatedValue) {
  auto map =
      parse_hyperparameters(bytes_of(R"({"b":1,"\u00e9":2,"a":{"x":1},"z":3,"a":[4],"B":5})"));
  ASSERT_TRUE(map.has_value()) << map.error().message;
  std::vector<std::string> keys;
  for (const auto& [key, value] : *map) keys.push_back(key);
  // Keys compare as unsigned bytes: B (0x42) comes before a (0x61), and the escaped é, decoded to
  // the bytes C3 A9, comes after z (0x7A).
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "z", "\xC3\xA9"}));
  // The second a replaces the first as a whole; nothing of the earlier object is merged in.
  EXPECT_EQ(map->at("a"), nlohmann::json::parse("[4]"));
  EXPECT_EQ(map->at("b"), 1);
}

TEST(Hyperparameters, Nests127LevelsAndRefuses128) {
  const std::string deepest = testing::nested_json(kMaxNesting);
  auto accepted = parse_hyperparameters(bytes_of(deepest));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  // The map itself is level 1, so the value under k already counts as 2.
  const nlohmann::json* inner = &accepted->at("k");  // level 2
  std::size_t levels = 2;
  // Level 127 is odd and therefore an object, and the innermost container is empty, which ends the
  // walk.
  while (!inner->empty()) {
    inner = inner->is_array() ? &(*inner)[0] : &inner->at("k");
    ++levels;
  }
  EXPECT_EQ(levels, kMaxNesting);

  // The third text never closes its brackets. Its object and 127 arrays open level 128, so the
  // depth refusal must come before the missing ends can count as a syntax error.
  for (const std::string& too_deep :
       {testing::nested_json(kMaxNesting + 1), testing::nested_json(kMaxNesting + 40),
        "{\"k\":" + std::string(127, '[')}) {
    auto refused = parse_hyperparameters(bytes_of(too_deep));
    ASSERT_FALSE(refused.has_value()) << too_deep.size();
    EXPECT_NE(refused.error().message.find("nesting deeper than 127 levels"), std::string::npos)
        << refused.error().message;
  }
}

TEST(Hyperparameters, RefusalNamesLineAndColumn) {
  // Brackets and an escaped quote inside strings must not throw off where level 128 opens.
  const std::string prefix = "{\"[{\\\"\":1,\n\"k\":";
  const std::string deep = prefix + std::string(127, '[') + std::string(127, ']') + "}";
  constexpr struct {
    const char* name;
    std::string_view position;
  } kWhere[] = {{"trailing value", "line 2, column 3"},
                {"not an object", "line 3, column 2"},
                {"too deep", "line 2, column 131"},
                {"number out of range", "line 1, column "}};
  // Paired by index with kWhere, so both lists must keep the same order.
  const std::string texts[] = {"{}\n  x", "\n\n [1]", deep, "{\"a\":1e999}"};
  for (std::size_t i = 0; i < std::size(kWhere); ++i) {
    auto refused = parse_hyperparameters(bytes_of(texts[i]));
    ASSERT_FALSE(refused.has_value()) << kWhere[i].name;
    EXPECT_NE(refused.error().message.find(kWhere[i].position), std::string::npos)
        << kWhere[i].name << ": " << refused.error().message;
  }
}

TEST(Hyperparameters, RefusalOfAHugeTokenStaysShortAndKeepsItsPosition) {
  // Five bytes precede the digits on their line in both cases, so the last digit stands at column
  // 1000005, which is where the overflow is reported. In the second case the reader fails on the
  // number before it gets to the x.
  const std::string digits(1'000'000, '1');
  const struct {
    std::string text;
    std::string_view position;
  } kCases[] = {
      {"{\"a\":" + digits + "}", "line 1, column 1000005"},  // number overflow
      {"{\n\"a\":-" + digits + "x}", "line 2, column 1000005"},  // the same on line 2
  };
  for (const auto& c : kCases) {
    auto refused = parse_hyperparameters(bytes_of(c.text));
    ASSERT_FALSE(refused.has_value());
    const std::string& message = refused.error().message;
    EXPECT_LT(message.size(), 300u) << message.substr(0, 300);
    EXPECT_NE(message.find(c.position), std::string::npos) << message.substr(0, 300);
    // This suffix appears only when a quoted token was cut, so it shows that the short message
    // comes from shortening.
    EXPECT_NE(message.find("bytes)"), std::string::npos) << message.substr(0, 300);
  }
}

}  // namespace
}  // namespace pelmo::plugin
