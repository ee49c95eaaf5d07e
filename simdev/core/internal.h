// Internal pieces of the simulated platform's core, shared between its translation units.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core.h"
#include "core/handle_table.h"

namespace pelmo::simdev::internal {

// Handles are tagged serial numbers: kind in bits 40..47, serial number from bit 4 up. They never
// repeat, so a stale handle cannot name a newer object.
enum class HandleKind : std::uint64_t {
  kContext = 0xC1,
  kStream = 0x5E,
  kEvent = 0xE7,
  kModule = 0x3D,    // the simulated driver's modules
  kFunction = 0xF0,  // and their functions
  kExternalMemory = 0xEE,
};

// The core's tables put the kind into bits 40..47.
template <class T>
class HandleTable : public simdev::HandleTable<T> {
 public:
  explicit HandleTable(HandleKind kind)
      : simdev::HandleTable<T>(static_cast<std::uint64_t>(kind), 40) {}
};

struct Stream;

// A device's primary context. Lives for the whole process; `retains` says whether it is active.
struct Context : std::enable_shared_from_this<Context> {
  int ordinal = 0;
  void* handle = nullptr;
  std::mutex mutex;
  int retains = 0;
  unsigned flags = 0;
  std::atomic<int> sticky_error{0};  // cleared when the last retain goes
  std::shared_ptr<Stream> legacy;                 // created on first use
  std::vector<std::weak_ptr<Stream>> streams;     // every created stream, for synchronisation
};

// The context for `handle` (null: the calling thread's current one) if it is active, else
// kInvalidContext.
[[nodiscard]] std::expected<std::shared_ptr<Context>, int> active_context(void* handle);

// One stream: an ordered queue of work run by a worker thread of its own. `enqueued` counts every
// item ever queued, `completed` every item that has run; item n (1-based) is done once
// completed >= n.
// What is known to happen before a point of the work queues, independent of timing: for each
// stream (by id), the number of its items that come before. Orderings are learnt as the driver
// makes them: the order of one stream, event waits, the legacy stream's implicit waits, and what
// the host has seen finish (synchronisations, successful queries, synchronous copies), which
// orders everything the host queues afterwards.
using Clock = std::map<std::uint64_t, std::uint64_t>;
void merge_clock(Clock& into, const Clock& from);

struct Stream : std::enable_shared_from_this<Stream> {
  void* handle = nullptr;  // null for a legacy default stream
  std::weak_ptr<Context> context;
  unsigned flags = 0;
  int priority = 0;
  bool legacy = false;
  std::uint64_t id = 0;

  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable work_done;
  // An item, and whether it touches device memory (kernels, copies, fills, library routines) or
  // is host code or bookkeeping (host functions, waits, event records), which runs with the
  // device space closed unless other device work is running.
  struct Item {
    Work work;
    bool device = true;
  };
  std::deque<Item> queue;
  std::uint64_t enqueued = 0;
  std::uint64_t completed = 0;
  bool held = false;
  bool closing = false;
  bool worker_started = false;
  Clock clock;  // what comes before the next item queued (other streams only)

  // Queues one item and returns its number. Starts the worker on first use.
  std::uint64_t push(Work work, bool device = true);
  void wait_until(std::uint64_t ticket);
  bool reached(std::uint64_t ticket);
  std::uint64_t last_ticket();
};

// The stream for a handle (0, 1 and 2 mean the current context's legacy stream).
[[nodiscard]] std::expected<std::shared_ptr<Stream>, int> resolve_stream(void* handle);
// Queues work on a stream, first ordering it after the legacy stream (for blocking streams) or
// after every blocking stream (for the legacy stream), as the driver does. Returns the ticket.
// `device`: the work touches device memory (see Stream::Item).
std::uint64_t submit(Stream& stream, Work work, bool device = true);
// What comes before the next item of `s`: its clock, the host's, and its own items so far.
Clock tail_clock(Stream& s);
// The host has seen everything of `c` finish.
void host_learns(const Clock& c);
// What resetting a primary context destroys, as the driver does: the streams and events made in it
// (their handles become unknown), and the allocations of its device (device, managed and
// page-locked memory; later uses of them are uses after a free by `by`). Module globals stay
// with their modules.
void destroy_context_streams_and_events(Context& context);
void destroy_context_memory(int ordinal, std::string_view by);
// Waits for all work queued so far on every stream of a context (legacy included).
void synchronize_context(Context& context);
// Every context made so far (active or not).
std::vector<std::shared_ptr<Context>> all_contexts();
// Every stream of every context, legacy ones included (for reset and the report).
std::vector<std::shared_ptr<Stream>> all_streams();
std::size_t live_stream_count();
std::size_t live_event_count();
// Number of retains of all primary contexts.
std::size_t retained_context_count();

// Memory-check report pieces and reset hooks (memory.cc).
struct MemoryReport {
  std::size_t violations = 0;
  std::size_t live_allocations = 0;
  unsigned long long live_bytes = 0;
  std::size_t live_globals = 0;
};
MemoryReport memory_report();
void clear_violations();
int violation_kind(std::size_t index);
std::string violation_text(std::size_t index);

// Spans (device_span) made on the calling thread since its last call, taken by `submit` for the
// work it queues, and the check that work makes when it starts: every span's memory must have
// been reached by its stream-ordered allocation.
std::vector<std::shared_ptr<const void>> take_pending_holds();
// The check of work queued as item `ticket` of stream `stream_id`, `known` being what comes
// before it: every span of a stream-ordered allocation must be ordered after the allocation.
// Records the use for the check of a later stream-ordered free.
void check_holds_ordered(std::uint64_t stream_id, const Clock& known, std::uint64_t ticket,
                         const std::vector<std::shared_ptr<const void>>& holds);

// Reset hooks of the other parts.
void reset_log();
void reset_devices();
void reset_pool();
void reset_initcheck();  // back to the environment's default
void release_all_holds();

// Device settings (devices.cc), for memory accounting.
std::uint64_t total_memory_of(int ordinal);

std::size_t live_module_count();

}  // namespace pelmo::simdev::internal
