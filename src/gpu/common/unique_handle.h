// UniqueHandle: sole ownership of one library handle or descriptor, destroyed exactly once.
//
// `Traits` supplies the handle type, `destroy(handle)` returning std::expected<void, E>, and
// `kDestroyFailure`, the text that a failed destruction's message starts with (empty: the message
// is just the printed error). The null handle means "owns nothing".
//
// A failed destruction is fatal. `reset()` raises it as a panic, which unwinds to the plug-in's
// failure boundary; the destructor and move assignment cannot unwind (C++ ends the process when a
// destructor throws, and std::expected and the containers require destructors that do not), so
// there the report is written and the failure recorded for the boundary open on this thread, which
// raises it when the guarded call is over; with no boundary open the process is ended. Owners call
// `reset()` where they can.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "common/panic.h"

namespace pelmo::gpu::common {

/// Sole ownership of one handle of type `Traits::Handle`, destroyed exactly once with
/// `Traits::destroy`; a failed destruction is fatal (see the file's description).
template <class Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;  ///< the owned handle type; `Handle{}` is "none"

  UniqueHandle() noexcept = default;
  /// Takes ownership of `handle` (null: owns nothing).
  explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  /// Takes over `other`'s handle; `other` owns nothing afterwards.
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, Handle{})) {}
  /// Destroys the handle held (a failure is recorded for the failure boundary, or ends the
  /// process when none is open), then takes over `other`'s.
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      destroy_or_end_process(std::exchange(handle_, Handle{}));
      handle_ = std::exchange(other.handle_, Handle{});
    }
    return *this;
  }
  ~UniqueHandle() { destroy_or_end_process(std::exchange(handle_, Handle{})); }

  /// The handle, still owned by this object (null when it owns nothing).
  [[nodiscard]] Handle get() const noexcept { return handle_; }
  /// Whether a handle is held.
  explicit operator bool() const noexcept { return handle_ != Handle{}; }

  // Destroys the handle, if set; the object owns nothing afterwards. A failure is fatal.
  void reset(std::source_location where = std::source_location::current()) {
    const Handle handle = std::exchange(handle_, Handle{});
    if (handle == Handle{}) return;
    if (auto destroyed = Traits::destroy(handle); !destroyed) {
      panic(failure_message(destroyed.error()), where);
    }
  }

 private:
  template <class Error>
  static std::string failure_message(const Error& error) {
    std::string message(Traits::kDestroyFailure);
    if (!message.empty()) message += ": ";
    message += to_string(error);
    return message;
  }

  static void destroy_or_end_process(Handle handle) noexcept {
    if (handle == Handle{}) return;
    if (auto destroyed = Traits::destroy(handle); !destroyed) {
      if (!record_failure_for_boundary(failure_message(destroyed.error()),
                                       std::source_location::current())) {
        std::terminate();
      }
    }
  }

  Handle handle_{};
};

}  // namespace pelmo::gpu::common
