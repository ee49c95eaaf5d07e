/*
 * Turns a solution into its text form and back, and reads the same record from JSON. Encoding runs
 * from the index list through a little-endian payload and zlib to Base64; decoding undoes those
 * steps in reverse, and the first stage that fails ends the chain with a DecodeError. Both
 * directions pass through SolutionData, which owns the byte layout, while Solution adds
 * compression and text. Sizes are checked before the work they would cause: text length before
 * Base64, output length during inflation, and the declared count before the index vector is
 * allocated.
 */
#include "challenges/vector_search/solution.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "challenges/vector_search/base64.h"
#include "common/panic.h"

namespace pelmo::challenges::vector_search {
namespace {

// Used for writing the key and for matching it; the error texts in from_json spell the name out
// themselves, so a rename has to change them too.
constexpr std::string_view kIndexesField = "indexes";
// 16 + 8 · 4194304 = 33554448 bytes, the payload of a solution with the full kMaxIndexes.
constexpr std::size_t kMaxPayloadBytes =
    SolutionData::kHeaderBytes + 8 * static_cast<std::size_t>(SolutionData::kMaxIndexes);
// Deflate never expands by more than a few bytes per 16 KiB block, so a text longer than this
// cannot hold a payload within the limit; refusing it early bounds the Base64 work as well.
constexpr std::size_t kMaxTextBytes = (kMaxPayloadBytes + kMaxPayloadBytes / 1000 + 64) / 3 * 4 + 4;

// Prefix shared by failures of the text and payload stages; errors about the JSON shape are built
// without it, and the tests compare both wordings.
DecodeError solution_error(std::string message) {
  return DecodeError{"invalid solution: " + std::move(message)};
}

// Shifting out the lowest byte first fixes the order whatever the host's own is: 0x01020304
// becomes 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Starts at the highest byte, so each shift makes room for the next lower one: 04 03 02 01 gives
// 0x01020304. The caller must pass at least 4 bytes; from_bytes ensures that by checking the
// header size first.
std::uint32_t get_u32(std::span<const std::uint8_t> in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}
std::uint64_t get_u64(std::span<const std::uint8_t> in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> raw) {
  // compress2 takes size as the room available, here zlib's worst case, and leaves in it the
  // length really written, to which out is then cut.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> out(size);
  int rc =
      compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
  // Only a bad level or too small an output can fail here, and neither can happen.
  if (rc != Z_OK) panic("zlib compress2 failed with status " + std::to_string(rc));
  out.resize(size);
  return out;
}

// Inflates one complete zlib stream of at most `limit` output bytes that fills `in` exactly.
std::expected<std::vector<std::uint8_t>, DecodeError> decompress(std::span<const std::uint8_t> in,
                                                                 std::size_t limit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(solution_error("zlib could not start"));
  // Declared once inflateInit has succeeded, so each return below releases zlib's state, the error
  // paths included.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  std::vector<std::uint8_t> out;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Filling limit + 1 bytes without reaching the end proves the stream too long. The spare byte
    // matters: a payload of exactly limit bytes still leaves output room, so inflate can go on to
    // report Z_STREAM_END.
    if (out.size() == limit + 1) {
      return std::unexpected(solution_error("the decompressed payload is larger than " +
                                            std::to_string(kMaxPayloadBytes) + " bytes"));
    }
    std::size_t have = out.size();
    // Doubles the buffer (4096, 8192, 16384 and so on) until limit + 1 caps it. The check above
    // keeps grow at 1 or more, so inflate has output room on each round.
    std::size_t grow = std::min<std::size_t>(std::max<std::size_t>(have, 4096), limit + 1 - have);
    out.resize(have + grow);
    zs.next_out = out.data() + have;
    zs.avail_out = static_cast<uInt>(grow);
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is now what inflate left unused, so out keeps just the bytes produced and its size
    // serves as the next write offset.
    out.resize(have + grow - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // No progress with the input used up and output room left means the stream stops short of its
    // end. Empty input lands here on the first round.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && zs.avail_out != 0) {
      return std::unexpected(solution_error("the compressed data is truncated"));
    }
    // Z_NEED_DICT is refused here as well, since no preset dictionary is supplied. Where zlib
    // leaves no message, the status number stands in.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string why = zs.msg != nullptr ? zs.msg : "status " + std::to_string(rc);
      return std::unexpected(solution_error("the compressed data is corrupt (" + why + ")"));
    }
  }
  // inflate stops right after the checksum, so leftover input lies outside the stream; without
  // this check it would be dropped silently.
  if (zs.avail_in != 0) {
    return std::unexpected(solution_error("bytes follow the end of the compressed data"));
  }
  // A stream that ends at exactly limit + 1 bytes leaves the loop before the size check at its top
  // runs again, so it is caught here.
  if (out.size() > limit) {
    return std::unexpected(solution_error("the decompressed payload is larger than " +
                                          std::to_string(kMaxPayloadBytes) + " bytes"));
  }
  return out;
}

// Field names are identifiers and field numbers are decimal; other keys are not field
// identifiers at all.
enum class KeyKind { kName, kNumber, kOther };

// Looks at ASCII characters alone: "indexes" is a name, "0" and "007" are numbers, and "", "-1",
// "1a" and "a b" are neither.
KeyKind classify_key(std::string_view key) {
  if (key.empty()) return KeyKind::kOther;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_alpha = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  if (std::all_of(key.begin(), key.end(), is_digit)) return KeyKind::kNumber;
  if (!is_alpha(key.front())) return KeyKind::kOther;
  bool identifier =
      std::all_of(key.begin(), key.end(), [&](char c) { return is_alpha(c) || is_digit(c); });
  return identifier ? KeyKind::kName : KeyKind::kOther;
}

std::expected<std::vector<std::uint64_t>, DecodeError> indexes_from_json(
    const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  if (value.size() > SolutionData::kMaxIndexes) {
    return std::unexpected(DecodeError{"invalid length " + std::to_string(value.size()) +
                                       ", expected at most " +
                                       std::to_string(SolutionData::kMaxIndexes) + " indexes"});
  }
  std::vector<std::uint64_t> indexes;
  indexes.reserve(value.size());
  for (const auto& entry : value) {
    // The unsigned test has to come first: is_number_integer also holds for unsigned values, and
    // 18446744073709551615 read as int64 would turn negative and be refused. The second branch
    // takes non-negative values stored as signed, which is how nlohmann holds a C++ int.
    if (entry.is_number_unsigned()) {
      indexes.push_back(entry.get<std::uint64_t>());
    } else if (entry.is_number_integer() && entry.get<std::int64_t>() >= 0) {
      indexes.push_back(static_cast<std::uint64_t>(entry.get<std::int64_t>()));
    } else {
      return std::unexpected(invalid_type(entry, "u64"));
    }
  }
  return indexes;
}

}  // namespace

std::vector<std::uint8_t> SolutionData::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes + 8 * indexes.size());
  out.insert(out.end(), std::begin(kFormatMarker), std::end(kFormatMarker));
  put_u32(out, kLayoutVersion);
  put_u64(out, indexes.size());
  for (std::uint64_t index : indexes) put_u64(out, index);
  return out;
}

std::expected<SolutionData, DecodeError> SolutionData::from_bytes(
    std::span<const std::uint8_t> bytes) {
  // The reads of marker, version and count use fixed offsets below 16, so this check must stay
  // ahead of them.
  if (bytes.size() < kHeaderBytes) {
    return std::unexpected(
        solution_error("the payload is truncated: " + std::to_string(bytes.size()) +
                       " bytes, a header needs " + std::to_string(kHeaderBytes)));
  }
  if (!std::equal(std::begin(kFormatMarker), std::end(kFormatMarker), bytes.begin())) {
    return std::unexpected(
        solution_error("the payload does not start with the format marker \"VSSD\""));
  }
  std::uint32_t version = get_u32(bytes.subspan(4, 4));
  if (version != kLayoutVersion) {
    return std::unexpected(solution_error("unsupported layout version " + std::to_string(version)));
  }
  std::uint64_t count = get_u64(bytes.subspan(8, 8));
  // Must precede the size calculation: a declared count of 2^61 times 8 would wrap to 0 in 64 bits
  // and make a bare header look complete.
  if (count > kMaxIndexes) {
    return std::unexpected(solution_error("the payload declares " + std::to_string(count) +
                                          " indexes, more than the limit of " +
                                          std::to_string(kMaxIndexes)));
  }
  std::size_t expected_size = kHeaderBytes + 8 * static_cast<std::size_t>(count);
  if (bytes.size() != expected_size) {
    return std::unexpected(solution_error("the payload declares " + std::to_string(count) +
                                          " indexes (" + std::to_string(expected_size) +
                                          " bytes) but holds " + std::to_string(bytes.size()) +
                                          " bytes"));
  }
  SolutionData data;
  data.indexes.resize(count);
  for (std::size_t i = 0; i < count; ++i)
    data.indexes[i] = get_u64(bytes.subspan(kHeaderBytes + 8 * i, 8));
  return data;
}

nlohmann::json SolutionData::to_json() const {
  return nlohmann::json::object({{std::string(kIndexesField), indexes}});
}

std::expected<SolutionData, DecodeError> SolutionData::from_json(const nlohmann::json& value) {
  // The outer array lists fields, not indexes: [[3, 1]] yields indexes 3 and 1, while [3, 1] fails
  // the length check.
  if (value.is_array()) {
    if (value.size() != 1) {
      return std::unexpected(DecodeError{"invalid length " + std::to_string(value.size()) +
                                         ", expected struct SolutionData with 1 element"});
    }
    auto indexes = indexes_from_json(value[0]);
    if (!indexes) return std::unexpected(std::move(indexes.error()));
    return SolutionData{std::move(*indexes)};
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, kExpected));

  // Stays empty until the field is seen, which tells a missing field from a present but empty
  // list.
  std::optional<std::vector<std::uint64_t>> indexes;
  for (const auto& [key, field] : value.items()) {
    switch (classify_key(key)) {
      case KeyKind::kOther:
        return std::unexpected(invalid_type(nlohmann::json(key), "field identifier"));
      case KeyKind::kName:
        if (key != kIndexesField) {
          return std::unexpected(DecodeError{"unknown field `" + key + "`, expected `indexes`"});
        }
        break;
      case KeyKind::kNumber:
        // A run of zeros counts as field 0, so "00" passes too; comparing characters avoids
        // converting a number of arbitrary length.
        if (key.find_first_not_of('0') != std::string::npos) {
          return std::unexpected(DecodeError{"invalid value: field number " + key +
                                             ", expected field index 0 <= i < 1"});
        }
        break;
    }
    // "0" and "indexes" are different keys for the same field, so one object can hold both.
    if (indexes) return std::unexpected(DecodeError{"duplicate field `indexes`"});
    auto decoded = indexes_from_json(field);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    indexes = std::move(*decoded);
  }
  if (!indexes) return std::unexpected(DecodeError{"missing field `indexes`"});
  return SolutionData{std::move(*indexes)};
}

std::string Solution::to_text() const {
  std::vector<std::uint8_t> payload = to_data().to_bytes();
  return base64_encode(compress(payload));
}

std::expected<Solution, DecodeError> Solution::parse(std::string_view text) {
  // The cap works out as (33554448 + 33554 + 64) / 3 · 4 + 4 = 44784092 characters.
  if (text.size() > kMaxTextBytes) {
    return std::unexpected(solution_error("the text is " + std::to_string(text.size()) +
                                          " bytes long, more than any solution within the limit"));
  }
  auto compressed = base64_decode(text);
  if (!compressed) {
    return std::unexpected(solution_error("the text is not padded standard Base64"));
  }
  auto payload = decompress(*compressed, kMaxPayloadBytes);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto data = SolutionData::from_bytes(*payload);
  if (!data) return std::unexpected(std::move(data.error()));
  // Nothing on this path knows the database size or the query count, so a parsed solution may hold
  // arbitrary u64 values and any number of them up to the limit.
  return from_data(std::move(*data));
}

nlohmann::json Solution::to_json() const { return to_text(); }

std::expected<Solution, DecodeError> Solution::from_json(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, kExpected));
  return parse(value.get_ref<const std::string&>());
}

}  // namespace pelmo::challenges::vector_search
