// The process-wide, fill-once cell that holds one library's entry-point table.
//
// States: not loaded -> loading -> loaded. One thread fills the table while the others wait on
// the state word; a fill that fails (a fatal failure, i.e. `pelmo::Panic`) puts the cell back to
// not loaded, so every waiting or later caller makes its own attempt. "Loaded" is published with
// a release store and read with an acquire load, so a thread that sees it sees every slot.
//
// The cell is constant-initialised (no constructor runs at load time), so wrappers may be called
// from any static initialiser.
#pragma once

#include <atomic>
#include <cstdint>

namespace pelmo::gpu::loader {

/// The fill-once cell of one library's entry-point table `Table` (see the file's description).
template <class Table>
class LibraryCell {
 public:
  using Loader = Table (*)();  ///< fills a table; raises a Panic when it cannot

  /// A cell that `load` fills on first use; constant-initialised.
  constexpr explicit LibraryCell(Loader load) noexcept : load_(load) {}
  LibraryCell(const LibraryCell&) = delete;
  LibraryCell& operator=(const LibraryCell&) = delete;

  // The filled table; fills it first on the very first call. The fast path is one acquire load
  // and a compare.
  [[gnu::always_inline]] const Table& get() {
    if (state_.load(std::memory_order_acquire) != kLoaded) [[unlikely]] {
      fill();
    }
    return table_;
  }

  /// Whether the table has been filled.
  [[nodiscard]] bool is_loaded() const noexcept {
    return state_.load(std::memory_order_acquire) == kLoaded;
  }

 private:
  static constexpr std::uint32_t kNotLoaded = 0;
  static constexpr std::uint32_t kLoading = 1;
  static constexpr std::uint32_t kLoaded = 2;

  [[gnu::noinline, gnu::cold]] void fill() {
    for (;;) {
      std::uint32_t state = state_.load(std::memory_order_acquire);
      if (state == kLoaded) return;
      if (state == kNotLoaded) {
        if (!state_.compare_exchange_weak(state, kLoading, std::memory_order_acquire)) continue;
        try {
          table_ = load_();
        } catch (...) {
          state_.store(kNotLoaded, std::memory_order_release);
          state_.notify_all();
          throw;
        }
        state_.store(kLoaded, std::memory_order_release);
        state_.notify_all();
        return;
      }
      state_.wait(kLoading, std::memory_order_acquire);
    }
  }

  std::atomic<std::uint32_t> state_{kNotLoaded};
  Loader load_;
  Table table_{};
};

}  // namespace pelmo::gpu::loader
