// The project's one way to raise a fatal failure.
//
// A fatal failure is an unrecoverable condition (a library that cannot be found, a missing entry
// point, a failing release of a library handle, ...). `panic` first writes a report naming the
// source location and the message to standard error, then throws `Panic`, which unwinds to the
// failure boundary of the plug-in's entry point.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace pelmo {

/// The exception `panic` throws: a fatal failure on its way to the failure boundary.
class Panic : public std::exception {
 public:
  /// A failure described by `message`, raised at `where`.
  Panic(std::string message, std::source_location where)
      : message_(std::move(message)), where_(where) {}

  /// The message (valid as long as the exception).
  const char* what() const noexcept override { return message_.c_str(); }
  /// The message.
  const std::string& message() const noexcept { return message_; }
  /// Where the failure was raised.
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Writes "panic at FILE:LINE:COLUMN: MESSAGE" to standard error, then throws `Panic`.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Writes the report of `panic` without throwing (for callers that must not unwind).
void report_panic(std::string_view message, const std::source_location& where) noexcept;

// A fatal failure where nothing can unwind (a failed release in a destructor): reported, then, when
// a failure boundary is open on this thread, recorded for the boundary to raise once the call it
// guards is over. Returns false when no boundary is open: the caller ends the process.
[[nodiscard]] bool record_failure_for_boundary(std::string_view message,
                                               const std::source_location& where) noexcept;

// Opens a failure boundary on this thread for its lifetime (boundaries nest).
class FailureBoundaryScope {
 public:
  FailureBoundaryScope() noexcept;
  ~FailureBoundaryScope();
  FailureBoundaryScope(const FailureBoundaryScope&) = delete;
  FailureBoundaryScope& operator=(const FailureBoundaryScope&) = delete;

  // Whether a failure was recorded on this thread since the scope opened; clears the record.
  [[nodiscard]] bool take_recorded_failure() noexcept;

 private:
  bool outer_recorded_;  // the enclosing boundary's record, kept for it
};

}  // namespace pelmo
