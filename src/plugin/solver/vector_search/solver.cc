#include "plugin/solver/vector_search/solver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/panic.h"

namespace pelmo::plugin::solver::vector_search {

void help() {
  // The text ends in a line feed, so it leaves the buffer now; a write that only fails at flush
  // time (a full disk, a closed pipe) is a failure too.
  if (std::fwrite(kHelpText.data(), 1, kHelpText.size(), stdout) != kHelpText.size() ||
      std::fflush(stdout) != 0) {
    panic(std::string("failed printing to stdout: ") + std::strerror(errno));
  }
}

SeededHasherKeys seeded_hasher(std::span<const std::uint8_t, 32> seed) noexcept {
  std::array<std::uint64_t, 4> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::uint64_t word = 0;
    for (std::size_t b = 0; b < 8; ++b) word = (word << 8) | seed[8 * i + b];
    keys[i] = word ^ kSeedMasks[i];
  }
  return {keys[0], keys[1], keys[2], keys[3]};
}

}  // namespace pelmo::plugin::solver::vector_search
