// The common shape of the error values of every library: one non-success status, compared by
// value, printed by the derived type's `to_string` (so the display and debug forms are one text).
#pragma once

#include <expected>
#include <ostream>
#include <source_location>
#include <string_view>
#include <utility>

namespace pelmo::gpu::driver::result::detail {

// Fatal: an error value was asked to hold the success status.
[[noreturn]] void panic_success_status(std::string_view type_name, std::source_location where);

template <class Derived, class Status>
class StatusError {
 public:
  using status_type = Status;

  [[nodiscard]] constexpr Status status() const noexcept { return status_; }
  [[nodiscard]] constexpr int code() const noexcept { return static_cast<int>(status_); }

  friend constexpr bool operator==(const Derived& a, const Derived& b) noexcept {
    return a.status_ == b.status_;
  }
  friend std::ostream& operator<<(std::ostream& out, const Derived& error) {
    return out << to_string(error);
  }

 protected:
  constexpr StatusError(Status status, std::source_location where) : status_(status) {
    if (static_cast<int>(status) == 0) panic_success_status(Derived::kTypeName, where);
  }

 private:
  Status status_;
};

// Status conversion: 0 is success, any other status is the error value holding it.
template <class Error>
[[nodiscard]] constexpr std::expected<void, Error> check_status(
    typename Error::status_type status) {
  if (static_cast<int>(status) == 0) return {};
  return std::unexpected(Error(status));
}

// Success carries what `make` builds from an entry point's out-values; `make` runs only after the
// status said success, so nothing that a failing entry point left unwritten is read.
template <class Error, class F>
[[nodiscard]] auto on_success(typename Error::status_type status, F&& make)
    -> std::expected<decltype(make()), Error> {
  if (static_cast<int>(status) != 0) return std::unexpected(Error(status));
  return std::forward<F>(make)();
}

template <class Error, class T>
[[nodiscard]] std::expected<T, Error> value_on_success(typename Error::status_type status,
                                                       const T& value) {
  return on_success<Error>(status, [&] { return value; });
}

}  // namespace pelmo::gpu::driver::result::detail
