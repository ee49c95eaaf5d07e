// Feeds arbitrary bytes to the challenge's text decoders: as the text of a track and of a
// solution (inside a JSON string, as a host reads them), and, when the bytes are JSON, as a
// SolutionData record. Whatever decodes must encode back to something that decodes to the same
// value (for tracks and payloads, to the very same bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "challenges/vector_search/solution.h"
#include "challenges/vector_search/track.h"

using pelmo::challenges::vector_search::Solution;
using pelmo::challenges::vector_search::SolutionData;
using pelmo::challenges::vector_search::Track;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json as_string = text;

  if (auto track = Track::from_json(as_string)) {
    check(track->to_text() == text);  // a track has exactly one text
  } else {
    check(!track.error().message.empty());
  }

  if (auto solution = Solution::from_json(as_string)) {
    check(Solution::from_json(solution->to_json()) == solution);
  } else {
    check(!solution.error().message.empty());
  }

  // Raw bytes as the decompressed payload, bypassing Base64 and zlib.
  if (auto payload = SolutionData::from_bytes({data, size})) {
    check(payload->to_bytes() == std::vector<std::uint8_t>(data, data + size));
  }

  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) {
    (void)Track::from_json(parsed);
    (void)Solution::from_json(parsed);
    if (auto record = SolutionData::from_json(parsed)) {
      check(SolutionData::from_json(record->to_json()) == record);
    }
  }
  return 0;
}
