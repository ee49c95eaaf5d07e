// What the metered C library routines (c_library.cc) charge, and how.
//
// A routine adds its cost to the calling thread's pending fuel, the word that the caller's blocks
// add to and its next commit folds into the budget (metered callers flush their own pending
// amounts before the call, so nothing is lost or counted twice). The rates follow what the same
// work costs when metered code does it in a loop of its own: a byte-wise loop runs about five
// IR instructions per byte, a vectorised copy about a quarter of one, and a digit loop of a
// conversion eight to ten. The routines charge at least a tenth of the dearest of those forms:
//   * every call: kCallFuel;
//   * per byte read or written by a copy, fill, comparison or search: kByteFuel;
//   * per byte of plain output: kOutputByteFuel (it is copied twice: into the stream's buffer,
//     then by the system; a loop that writes byte by byte costs a dozen per byte);
//   * per byte of text parsed or produced by formatting and conversion: kTextByteFuel;
//   * per comparison of qsort and bsearch: kCallFuel plus kByteFuel per byte of the two elements.
// A routine charges the bytes it touched: up to and including the terminator or the first match
// or difference it stops at, the whole range when it finds none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "metering/words.h"

namespace pelmo::metering::runtime {

inline constexpr std::int64_t kCallFuel = 4;        ///< per call
inline constexpr std::int64_t kByteFuel = 1;        ///< per byte copied, filled, compared, searched
inline constexpr std::int64_t kOutputByteFuel = 2;  ///< per byte of plain output
inline constexpr std::int64_t kTextByteFuel = 4;    ///< per byte of text parsed or formatted

// No single call can be charged more than this (a count beyond it is a broken pointer anyway);
// times the dearest rate it stays below kPendingCeiling.
inline constexpr std::size_t kMaxChargedBytes = std::size_t{1} << 56;

/// `bytes` (capped at kMaxChargedBytes) times `rate`.
inline std::int64_t bytes_fuel(std::size_t bytes, std::int64_t rate) noexcept {
  if (bytes > kMaxChargedBytes) bytes = kMaxChargedBytes;
  return static_cast<std::int64_t>(bytes) * rate;
}

// The most that charges take the thread's pending fuel to. A pending amount this large exhausts any
// budget a host sets but the largest, and it leaves room for the metered code's own additions:
// without the ceiling, a run of calls charged for huge counts that do no work (a needle longer
// than the haystack, say) would wrap the signed word below zero between two commits, and a
// pending amount below one is never committed.
inline constexpr std::int64_t kPendingCeiling = std::int64_t{1} << 62;

/// Adds `fuel` (at most kPendingCeiling) to the thread's pending fuel, up to kPendingCeiling.
inline void add_pending(std::int64_t fuel) noexcept {
  const std::int64_t sum = __thread_local_fuel_used + fuel;
  __thread_local_fuel_used = sum > kPendingCeiling ? kPendingCeiling : sum;
}

// One call that touched `bytes` bytes at `rate` fuel each.
inline void charge(std::size_t bytes, std::int64_t rate = kByteFuel) noexcept {
  add_pending(kCallFuel + bytes_fuel(bytes, rate));
}

}  // namespace pelmo::metering::runtime
