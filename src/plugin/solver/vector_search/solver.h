// The retired vector-search solver: it does no work and answers every call with one error, but
// still gives back the module and stream references it is handed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "abi/plugin_abi.h"
#include "abi/shared.h"
#include "plugin/hyperparameters.h"

namespace pelmo::plugin::solver::vector_search {

inline constexpr const char* kRetiredMessage = "This algorithm is no longer compatible.";
inline constexpr std::string_view kHelpText = "No help information available.\n";

// Takes over one reference each of `module` and `stream` and releases both, the stream first,
// on every path (also while a failure passes through). A template over the handle types so the
// release protocol can be checked without a GPU; the plug-in uses CudaModule and CudaStream.
template <class Module, class Stream>
abi::ResultWord solve_challenge(const challenges::vector_search::Challenge* /*challenge*/,
                                abi::HostCallback /*host_callback*/,
                                const std::optional<HyperparameterMap>* /*hyperparameters*/,
                                Module* module, Stream* stream, const void* /*host_record*/) {
  // Declared module first, so unwinding releases the stream first as well.
  abi::Shared<Module> module_ref = abi::Shared<Module>::from_raw(module);
  abi::Shared<Stream> stream_ref = abi::Shared<Stream>::from_raw(stream);
  auto* error = new abi::Error{std::string(kRetiredMessage)};
  stream_ref.reset();
  module_ref.reset();
  return reinterpret_cast<abi::ResultWord>(error);
}

// Writes the help text to standard output and flushes it; a failed write raises a failure.
void help();

// The four keys of a seeded hasher.
struct SeededHasherKeys {
  std::uint64_t k0;
  std::uint64_t k1;
  std::uint64_t k2;
  std::uint64_t k3;

  friend bool operator==(const SeededHasherKeys&, const SeededHasherKeys&) = default;
};

// Key i is seed bytes 8i..8i+7 read big-endian, exclusive-or the i-th 64-bit word that follows
// the first 256 bits of pi's fractional part.
[[nodiscard]] SeededHasherKeys seeded_hasher(std::span<const std::uint8_t, 32> seed) noexcept;

inline constexpr std::array<std::uint64_t, 4> kSeedMasks = {0x452821E638D01377, 0xBE5466CF34E90C6C,
                                                            0xC0AC29B7C97C50DD, 0x3F84D5B5B5470917};

}  // namespace pelmo::plugin::solver::vector_search
