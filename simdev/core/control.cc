// The parts of the control interface that span the whole core: report, violations and reset.
#include <atomic>
#include <string>

#include "core/device_space.h"
#include "core/internal.h"
#include "simdev/control.h"

namespace pelmo::simdev {
namespace {

std::atomic<std::ptrdiff_t> live_modules{0};

// Owns the text behind the pointer that simdev_violation_text returns. That pointer holds until
// the same thread asks for another violation's text or ends; calls on other threads leave it
// alone.
thread_local std::string returned_violation;

}  // namespace

// Relaxed order is enough, since the sum is atomic and no other data is published through it.
void count_module(int delta) { live_modules.fetch_add(delta, std::memory_order_relaxed); }

namespace internal {
std::size_t live_module_count() {
  // The cast is unsigned, so each -1 must come after its +1: a sum of -1 would read as the largest
  // size_t.
  return static_cast<std::size_t>(live_modules.load(std::memory_order_relaxed));
}
}  // namespace internal

}  // namespace pelmo::simdev

namespace internal = pelmo::simdev::internal;

extern "C" {

void simdev_get_report(simdev_report* report) {
  if (report == nullptr) return;
  internal::MemoryReport memory = internal::memory_report();
  report->violations = memory.violations;
  report->live_allocations = memory.live_allocations;
  report->live_bytes = memory.live_bytes;
  report->live_globals = memory.live_globals;
  report->live_streams = internal::live_stream_count();
  report->live_events = internal::live_event_count();
  report->live_modules = internal::live_module_count();
  report->retained_contexts = internal::retained_context_count();
}

int simdev_violation_kind(size_t index) { return internal::violation_kind(index); }

const char* simdev_violation_text(size_t index) {
  // Indices start at 0: with 2 violations, 0 and 1 give a text and 2 gives null.
  if (index >= internal::memory_report().violations) return nullptr;
  pelmo::simdev::returned_violation = internal::violation_text(index);
  return pelmo::simdev::returned_violation.c_str();
}

void simdev_set_host_access_check(int on) { internal::set_host_access_check(on != 0); }
int simdev_host_access_check(void) { return internal::host_access_check() ? 1 : 0; }

void simdev_reset(void) {
  // Comes before the wait below, which would otherwise block on work that a held stream keeps
  // back.
  internal::release_all_holds();
  for (const auto& s : internal::all_streams()) s->wait_until(s->last_ticket());
  internal::reset_log();
  // Cleared after the wait, so violations that queued work records while finishing go too.
  internal::clear_violations();
  internal::reset_devices();
  internal::reset_pool();
  internal::reset_initcheck();
  internal::reset_host_access_check();
}

}  // extern "C"
