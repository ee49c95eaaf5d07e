// The host side of the call contract: what `host_callback` and `host_record` of entry_point carry.
//
// Both are plain C layouts of fixed-width words, so a host and a solver built apart (by other
// compilers, against other releases of this header) agree on them. Each starts with a version and
// its own size in bytes:
//   * `version` changes only when a field changes meaning; a reader refuses a version it does
//     not know.
//   * A later release only appends fields and raises `size`. A reader uses a field only when the
//     record is long enough to hold it (`has_field`), so an old record read by a new solver, or a
//     new one read by an old solver, is still understood.
//
// host_callback = {data, call_table}: `call_table` points at a HostCallTable, `data` is the host's
// own and goes back as the first argument of every call. A host that offers no callback passes
// {nullptr, nullptr}; a host that offers no record passes a null `host_record`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "abi/plugin_abi.h"

namespace pelmo::abi {

// What submit_solution answers.
enum SubmitStatus : std::int32_t {
  kSubmitAccepted = 0,  // the host copied the indexes; a later submission replaces them
  kSubmitInvalid = 1,   // a null `indexes` with a non-zero count, or more than kMaxSubmittedIndexes
  kSubmitNoMemory = 2,  // the host could not store the copy; an earlier submission is kept
  kSubmitUnsupported = 3,  // no callback, or a call table this header does not know
  kSubmitClosed = 4,  // entry_point has returned: the run is over and the submission is ignored
};

// Bounds what a solver can make the host store (well above the largest instance).
inline constexpr std::uint64_t kMaxSubmittedIndexes = std::uint64_t{1} << 22;

// The call table behind HostCallback::call_table.
struct HostCallTable {
  static constexpr std::uint32_t kVersion = 1;  ///< the layout this header describes

  std::uint32_t version;  // kVersion
  std::uint32_t size;     // sizeof the table as the host built it
  // Hands the solver's solution to the host: `count` database indexes, entry q for query q. The
  // host copies them before it returns, so the solver's storage may go at once. Safe to call from
  // any thread and any number of times during the call of entry_point; the last accepted
  // submission is the one scored. A call after entry_point returned (from a thread the solver left
  // running) answers kSubmitClosed and changes nothing. Never throws.
  std::int32_t (*submit_solution)(void* data, const std::uint64_t* indexes,
                                  std::uint64_t count) noexcept;
};

// What the host tells a solver about its run. Read-only for the solver, valid for the call.
struct HostRecord {
  static constexpr std::uint32_t kVersion = 1;  ///< the layout this header describes

  std::uint32_t version;  // kVersion
  std::uint32_t size;     // sizeof the record as the host built it
  std::uint8_t seed[32];  // the instance's seed
  std::uint32_t num_queries;  // the track: num_queries=<num_queries>
  std::uint32_t reserved;     // zero
  std::int64_t fuel_budget;   // __fuel_remaining as the host set it before the call
  // Device-memory limit of the context in bytes; 0 when none is enforced.
  std::uint64_t device_memory_limit;
};
static_assert(sizeof(HostRecord) == 64);
static_assert(offsetof(HostRecord, fuel_budget) == 48);

// Whether `record`, as long as it states, reaches `end` bytes: a field is present when its end
// (offsetof + sizeof) is reached.
inline bool has_field(const HostRecord& record, std::size_t end) noexcept {
  return record.size >= end;
}

// The record behind entry_point's `host_record`, or null when the host passed none or one whose
// version this header does not know, or one too short for its version's fields.
inline const HostRecord* host_record_of(const void* host_record) noexcept {
  const auto* record = static_cast<const HostRecord*>(host_record);
  if (record == nullptr || record->version != HostRecord::kVersion) return nullptr;
  if (!has_field(*record, offsetof(HostRecord, device_memory_limit) + sizeof(std::uint64_t)))
    return nullptr;
  return record;
}

// Submits `indexes` through `callback`; kSubmitUnsupported when the host offers no callback.
inline std::int32_t submit_solution(HostCallback callback,
                                    std::span<const std::uint64_t> indexes) noexcept {
  const auto* table = static_cast<const HostCallTable*>(callback.call_table);
  if (table == nullptr || table->version != HostCallTable::kVersion ||
      table->size < offsetof(HostCallTable, submit_solution) + sizeof table->submit_solution ||
      table->submit_solution == nullptr) {
    return kSubmitUnsupported;
  }
  return table->submit_solution(callback.data, indexes.data(), indexes.size());
}

}  // namespace pelmo::abi
