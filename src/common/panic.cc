/*
 * Reports fatal failures on standard error, then either throws or leaves a record for the
 * enclosing failure boundary. Two thread-local values connect the functions to the scopes: the
 * number of open boundaries and the innermost one's record. A boundary therefore sees only
 * failures of its own thread.
 */
#include "common/panic.h"

#include <cstdio>
#include <utility>

namespace pelmo {
namespace {

thread_local int open_boundaries = 0;
thread_local bool failure_recorded = false;

}  // namespace

void report_panic(std::string_view message, const std::source_location& where) noexcept {
  // The precision in `%.*s` bounds the read, because a `string_view` need not end in a null
  // character.
  std::fprintf(stderr, "panic at %s:%u:%u: %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

void panic(std::string_view message, std::source_location where) {
  report_panic(message, where);
  throw Panic(std::string(message), where);
}

bool record_failure_for_boundary(std::string_view message,
                                 const std::source_location& where) noexcept {
  report_panic(message, where);
  // With no boundary open nobody would collect the record, so the flag stays untouched.
  if (open_boundaries == 0) return false;
  failure_recorded = true;
  return true;
}

// The initializer saves the enclosing record before the body clears the flag; the other order
// would lose it.
FailureBoundaryScope::FailureBoundaryScope() noexcept : outer_recorded_(failure_recorded) {
  ++open_boundaries;
  failure_recorded = false;
}

FailureBoundaryScope::~FailureBoundaryScope() {
  --open_boundaries;
  // Overwrites this scope's own record, so `take_recorded_failure` has to be called before the
  // scope ends.
  failure_recorded = outer_recorded_;
}

bool FailureBoundaryScope::take_recorded_failure() noexcept {
  return std::exchange(failure_recorded, false);
}

}  // namespace pelmo
