// Helpers shared by the simulated math libraries for work they queue on a stream: checked device
// spans and splitting a matrix product over the kernel threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/core.h"

namespace pelmo::simdev {

// The span of `bytes` device bytes at `pointer`, checked by the core's memory checker (which
// records a bad one) and kept alive for the queued work; none for a bad range.
inline std::optional<DeviceSpan> checked_span(const void* pointer, std::uint64_t bytes,
                                              std::string_view entry, std::string_view role) {
  auto span = device_span(reinterpret_cast<std::uintptr_t>(pointer), bytes, entry, role);
  if (!span) return std::nullopt;
  // The libraries' operands are not traced: any of them may be written.
  note_device_write(*span);
  return std::move(*span);
}

// Bytes covered by `batches` strided copies of an operand spanning `extent` elements, and the
// element offset of the lowest one (negative for a negative stride).
struct StridedExtent {
  std::int64_t first = 0;
  std::uint64_t elements = 0;
};
inline StridedExtent strided_extent(std::uint64_t extent, std::int64_t stride,
                                    std::int64_t batches) {
  if (extent == 0 || batches == 0) return {};
  const std::int64_t span = (batches - 1) * stride;
  const std::int64_t first = std::min<std::int64_t>(0, span);
  const std::int64_t last = std::max<std::int64_t>(0, span);
  return {first, static_cast<std::uint64_t>(last - first) + extent};
}

// Runs body(batch, first_col, last_col) over all columns of all batches, in pieces spread over
// the core's kernel threads, of at least `min_cols` columns where there are that many.
template <class Body>
void for_column_chunks(std::int64_t batches, std::int64_t cols, std::int64_t work_per_col,
                       const Body& body, std::int64_t min_cols = 1) {
  // Pieces of roughly 64k multiply-adds, so small products are not split at all.
  constexpr std::int64_t kWorkPerPiece = 1 << 16;
  if (batches <= 0 || cols <= 0) return;
  const std::int64_t cols_per_piece = std::clamp<std::int64_t>(
      std::max(min_cols, kWorkPerPiece / std::max<std::int64_t>(1, work_per_col)), 1, cols);
  const std::int64_t pieces_per_batch = (cols + cols_per_piece - 1) / cols_per_piece;
  parallel_for(static_cast<std::uint64_t>(batches * pieces_per_batch), [&](std::uint64_t i) {
    const std::int64_t batch = static_cast<std::int64_t>(i) / pieces_per_batch;
    const std::int64_t first = (static_cast<std::int64_t>(i) % pieces_per_batch) * cols_per_piece;
    body(batch, first, std::min(cols, first + cols_per_piece));
  });
}

}  // namespace pelmo::simdev
