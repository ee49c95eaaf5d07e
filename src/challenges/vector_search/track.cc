/*
 * Reads a track from its text form and writes it back, accepting only the spelling the writer
 * itself would produce. `from_json` checks the JSON type and hands the string to `parse`, which
 * cuts the text into pairs, checks each key and leaves the number to `parse_u32`. Failures travel
 * as returned values: `track_error` gives text failures their common prefix, while a wrong JSON
 * type is described by `invalid_type`.
 */
#include "challenges/vector_search/track.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace pelmo::challenges::vector_search {
namespace {

// Used for both reading and writing, so the two agree on the key. The messages in `parse` spell
// the key out and have to be changed along with it.
constexpr std::string_view kNumQueries = "num_queries";

// Quotes a piece of the input for a message, shortened so a huge input gives a short message.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string out = "`";
  // `substr` stops at the end of the text, so a short piece is copied whole.
  out.append(text.substr(0, kShown));
  if (text.size() > kShown) out.append("...");
  out.append("`");
  return out;
}

DecodeError track_error(std::string message) { return DecodeError{"invalid track: " + message}; }

std::expected<std::uint32_t, DecodeError> parse_u32(std::string_view key, std::string_view value) {
  // Starting from the emptiness test makes `num_queries=` fail here. Signs and prefixes such as
  // `0x` fail too, so the later conversion can only fail on range.
  bool digits_only = !value.empty();
  for (char c : value) digits_only = digits_only && c >= '0' && c <= '9';
  if (!digits_only) {
    return std::unexpected(track_error("value " + quoted(value) + " of key " + quoted(key) +
                                       " is not an unsigned decimal number"));
  }
  // The size test lets a lone `0` through. `010` is refused because it would name the same track
  // as `10`.
  if (value.size() > 1 && value.front() == '0') {
    return std::unexpected(
        track_error("value " + quoted(value) + " of key " + quoted(key) + " has a leading zero"));
  }
  std::uint32_t parsed = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec != std::errc{} || end != value.data() + value.size()) {
    return std::unexpected(track_error("value " + quoted(value) + " of key " + quoted(key) +
                                       " does not fit in 32 bits"));
  }
  return parsed;
}

}  // namespace

std::expected<Track, DecodeError> Track::parse(std::string_view text) {
  // Runs over the whole text before any splitting, so `num_queries = 10` is reported as whitespace
  // and not as an unknown key with a trailing space.
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      return std::unexpected(track_error("whitespace is not allowed in " + quoted(text)));
    }
  }
  Track track;
  bool seen_num_queries = false;
  std::size_t start = 0;
  // `<=` gives a trailing comma one more round. `num_queries=10,` has 15 characters, so `start`
  // becomes 15 and the empty tail is refused; without the comma `start` is 15 against a size of 14
  // and the loop ends.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view pair = text.substr(start, comma - start);
    start = comma + 1;
    if (pair.empty()) {
      if (text.empty()) break;  // reported below as the missing key
      return std::unexpected(track_error("empty pair in " + quoted(text)));
    }
    // Splits at the first '='; a second one stays in the value, so `1=2` fails the digit check.
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(track_error("pair " + quoted(pair) + " has no '='"));
    }
    std::string_view key = pair.substr(0, eq);
    std::string_view value = pair.substr(eq + 1);
    if (key.empty()) return std::unexpected(track_error("pair " + quoted(pair) + " has no key"));
    if (key != kNumQueries) {
      return std::unexpected(
          track_error("unknown key " + quoted(key) + ", expected `num_queries`"));
    }
    // Comes before the value is read, so a repeated key is refused even when both values are
    // equal.
    if (seen_num_queries) {
      return std::unexpected(track_error("duplicate key `num_queries`"));
    }
    auto parsed = parse_u32(key, value);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    track.num_queries = *parsed;
    seen_num_queries = true;
  }
  if (!seen_num_queries) return std::unexpected(track_error("missing key `num_queries`"));
  return track;
}

std::expected<Track, DecodeError> Track::from_json(const nlohmann::json& value) {
  // Must come before `get_ref`, which throws on a type mismatch instead of returning an error.
  if (!value.is_string()) return std::unexpected(invalid_type(value, kExpected));
  return parse(value.get_ref<const std::string&>());
}

std::string Track::to_text() const {
  return std::string(kNumQueries) + "=" + std::to_string(num_queries);
}

nlohmann::json Track::to_json() const { return to_text(); }

}  // namespace pelmo::challenges::vector_search
