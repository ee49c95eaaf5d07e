// The common shape of the error values of every library: one non-success status, compared by
// value, printed by the derived type's `to_string` (so the display and debug forms are one text).
#pragma once

#include <expected>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "gpu/common/text.h"

namespace pelmo::gpu::common {

// Fatal: an error value was asked to hold the success status.
[[noreturn]] void panic_success_status(std::string_view type_name, std::source_location where);

/// Base of a library's error type `Derived`: one non-success `Status`, compared by value and
/// printed with `to_string(const Derived&)`.
template <class Derived, class Status>
class StatusError {
 public:
  using status_type = Status;  ///< the library's status type

  /// The status (never the success status).
  [[nodiscard]] constexpr Status status() const noexcept { return status_; }
  /// The status as a number.
  [[nodiscard]] constexpr int code() const noexcept { return static_cast<int>(status_); }

  /// Equal when the statuses are.
  friend constexpr bool operator==(const Derived& a, const Derived& b) noexcept {
    return a.status_ == b.status_;
  }
  /// Writes `to_string(error)`.
  friend std::ostream& operator<<(std::ostream& out, const Derived& error) {
    return out << to_string(error);
  }

 protected:
  /// Holds `status`; the success status (0) is fatal, reported at `where`.
  constexpr StatusError(Status status, std::source_location where) : status_(status) {
    if (static_cast<int>(status) == 0) panic_success_status(Derived::kTypeName, where);
  }

 private:
  Status status_;
};

// The error value of a library that reports one status type. `Traits` gives:
//   Status                the library's status type
//   kTypeName             the printed type name ("CurandError")
//   status_name(Status)   the status's name, or empty for a status missing from the table
// and, for a library that describes its codes (the runtime):
//   error_name(Status), error_string(Status)   the library's texts for a code, never null
// It prints as Type(NAME), or Type(NAME, "description") with `error_string`'s text; a status
// missing from the table prints as its number.
template <class Traits>
class LibraryError : public StatusError<LibraryError<Traits>, typename Traits::Status> {
  using Base = StatusError<LibraryError<Traits>, typename Traits::Status>;

 public:
  static constexpr std::string_view kTypeName = Traits::kTypeName;  ///< e.g. "CurandError"
  /// Whether the library describes its codes (error_name and error_string exist).
  static constexpr bool kDescribed =
      requires(typename Traits::Status s) { Traits::error_string(s); };

  // Fatal for the success status.
  constexpr explicit LibraryError(typename Traits::Status status,
                                  std::source_location where = std::source_location::current())
      : Base(status, where) {}

  /// The library's name of the code (never null).
  [[nodiscard]] const char* error_name() const
    requires kDescribed
  {
    return Traits::error_name(this->status());
  }
  /// The library's description of the code (never null).
  [[nodiscard]] const char* error_string() const
    requires kDescribed
  {
    return Traits::error_string(this->status());
  }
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

/// `value` on success (status 0), the error holding `status` otherwise.
template <class Error, class T>
[[nodiscard]] std::expected<T, Error> value_on_success(typename Error::status_type status,
                                                       const T& value) {
  return on_success<Error>(status, [&] { return value; });
}

// The one printed form of a LibraryError (display and debug alike).
template <class Traits>
[[nodiscard]] std::string to_string(const LibraryError<Traits>& error) {
  if constexpr (LibraryError<Traits>::kDescribed) {
    return described_status_form(Traits::kTypeName, Traits::status_name(error.status()),
                                 error.code(), error.error_string());
  } else {
    return named_status_form(Traits::kTypeName, Traits::status_name(error.status()),
                             error.code());
  }
}

}  // namespace pelmo::gpu::common
