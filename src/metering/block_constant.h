// Build-time constants of metering: the block constants K_b and the initial runtime signature.
//
// Shared by the instrumenting pass (tools/fuel_pass) and the runtime, so that both derive their
// values from the one build seed the same way. Everything is constexpr and depends only on its
// arguments: two builds of the same source with the same seed produce the same constants.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelmo::metering {

// Pending fuel at which a loop header commits, so that a loop that never returns still meets the
// budget. Large enough that the check almost never fires on ordinary code.
inline constexpr std::int64_t kLoopCommitThreshold = std::int64_t{1} << 20;

constexpr std::uint64_t mix64(std::uint64_t x) noexcept {  // splitmix64's finaliser
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

/// The 64-bit FNV-1a hash of `text`.
constexpr std::uint64_t fnv1a64(std::string_view text) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// K_b of block `ordinal` (its position in the function) of the function with mangled name `name`.
// Never 0: a zero constant would make the block invisible in the signature.
constexpr std::uint64_t block_constant(std::uint64_t seed, std::string_view name,
                                       std::uint64_t ordinal) noexcept {
  std::uint64_t k = mix64(mix64(seed ^ fnv1a64(name)) + ordinal);
  return k != 0 ? k : 0x8000000000000001ULL;
}

// The value `__runtime_signature` holds when the library is loaded: nonzero, fixed by the seed.
constexpr std::uint64_t initial_signature(std::uint64_t seed) noexcept {
  return block_constant(seed, "__runtime_signature", 0);
}

}  // namespace pelmo::metering
