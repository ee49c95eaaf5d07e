// libFuzzer target over the hyperparameter reader. Beyond "no crash, no leak, no undefined
// behaviour" it checks the reader against the JSON library's own parser: an accepted text is a
// document that parser accepts too, with the same object and at most 127 levels; a refused text is
// one that parser refuses, or whose value is not an object, or that nests too deep, or that starts
// with a byte-order mark or carries a NUL byte (both of which that parser lets through).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>
#include <vector>

#include "plugin/hyperparameters.h"

namespace {

std::size_t nesting_of(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [value, level] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, level);
    for (const auto& child : *value) pending.emplace_back(&child, level + 1);
  }
  return deepest;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> text(data, size);
  auto ours = pelmo::plugin::parse_hyperparameters(text);
  const auto theirs = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (ours) {
    check(!theirs.is_discarded() && theirs.is_object());
    check(nlohmann::json(*ours) == theirs);
    check(nesting_of(theirs) <= pelmo::plugin::kMaxNesting);
  } else {
    check(ours.error().message.find("line ") != std::string::npos);
    const bool bom = size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0;
    const bool nul = size > 0 && std::memchr(data, 0, size) != nullptr;
    check(theirs.is_discarded() || !theirs.is_object() ||
          nesting_of(theirs) > pelmo::plugin::kMaxNesting || bom || nul);
  }
  return 0;
}
