// Streams (ordered work queues with a worker thread each) and events.
#include <atomic>
#include <chrono>
#include <thread>

#include "core/device_space.h"
#include "core/internal.h"
#include "simdev/control.h"

namespace pelmo::simdev {
namespace internal {
namespace {

// Runs a stream as a queue whose own worker thread takes items one at a time; a ticket is an
// item's place in that queue. Enqueued work, event records and event waits all pass through
// submit, which first adds the waits that order the legacy stream and blocking streams against
// each other, then pushes the item. Clocks map a stream id to the highest ticket known to come
// earlier, so that ordering can be checked for what an item holds. The host's clock takes in a
// stream's clock once a wait or query has seen that work finish.
constexpr unsigned kNonBlocking = driver_api::CU_STREAM_NON_BLOCKING;
constexpr unsigned kEventDisableTiming = driver_api::CU_EVENT_DISABLE_TIMING;
// These are the three lowest bits, 1, 2 and 4, so event_create can find an unknown bit with one
// comparison: a value above 7 has one, a value up to 7 has none.
constexpr unsigned kKnownEventFlags = driver_api::CU_EVENT_BLOCKING_SYNC |
                                      driver_api::CU_EVENT_DISABLE_TIMING |
                                      driver_api::CU_EVENT_INTERPROCESS;

// Shared by created and legacy streams. The first id is 1, and ids aren't reused, which the clocks
// need because they are keyed by id.
std::atomic<std::uint64_t> next_stream_id{0};

// What the host has seen finish.
std::mutex host_mutex;
Clock host_known;

Clock host_clock() {
  std::lock_guard lock(host_mutex);
  return host_known;
}

// `s` learns `c` for every item queued from now on.
void learn(Stream& s, const Clock& c) {
  // Callers build the clock before this lock is taken, so one stream's mutex is not held while
  // tail_clock locks another's.
  std::lock_guard lock(s.mutex);
  merge_clock(s.clock, c);
}

HandleTable<Stream>& stream_table() {
  static auto* table = new HandleTable<Stream>(HandleKind::kStream);
  return *table;
}

// One record of an event: the point in a stream's queue it captured, and when that point ran.
struct EventRecord {
  // Keeps the stream's counters usable after its handle is destroyed, so a recorded event can
  // still be queried or waited for.
  std::shared_ptr<Stream> stream;
  std::uint64_t ticket = 0;
  Clock clock;  // what comes before the recorded point, the point included
  std::chrono::steady_clock::time_point when;  // written by the stream's worker before `ticket`
                                               // counts as completed
};

struct Event {
  void* handle = nullptr;
  unsigned flags = 0;
  std::weak_ptr<Context> context;
  std::mutex mutex;
  std::shared_ptr<EventRecord> last;

  std::shared_ptr<EventRecord> last_record() {
    std::lock_guard lock(mutex);
    return last;
  }
};

HandleTable<Event>& event_table() {
  static auto* table = new HandleTable<Event>(HandleKind::kEvent);
  return *table;
}

// The shared pointer keeps the stream alive until the thread returns, even when its handle is gone
// and nothing else refers to it.
void run_worker(std::shared_ptr<Stream> s) {
  // Held across consecutive device items, let go before host items and before an item that
  // leaves the queue empty counts as done (so that the host, once it has seen the stream finish,
  // finds device memory closed).
  LazyDeviceAccess access;
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (s->queue.empty() || s->held) access.release();
    // A held stream sleeps even with items queued. A closing one still runs what is queued and
    // leaves only when the queue is empty.
    s->work_ready.wait(lock, [&] {
      return (!s->queue.empty() && !s->held) || (s->closing && s->queue.empty());
    });
    if (s->queue.empty()) return;  // destroyed and drained
    // Taken out before unlocking, so the item runs without the mutex and others can push, query or
    // hold the stream meanwhile.
    Stream::Item item = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    if (item.device) {
      access.acquire();
    } else {
      access.release();
    }
    item.work();
    item.work = nullptr;  // drop what the item held before it counts as done
    lock.lock();
    if (s->queue.empty() || s->held) access.release();
    // Raised after the work has run and under the mutex, so whoever sees the ticket reached also
    // sees what the item wrote.
    ++s->completed;
    s->work_done.notify_all();
  }
}

// Created on first use under the context's mutex, so threads racing here get the same stream. The
// context owns it, and it points back weakly to avoid an ownership cycle.
std::shared_ptr<Stream> legacy_stream(Context& c) {
  std::lock_guard lock(c.mutex);
  if (c.legacy == nullptr) {
    c.legacy = std::make_shared<Stream>();
    c.legacy->legacy = true;
    c.legacy->id = ++next_stream_id;
    c.legacy->context = c.weak_from_this();
  }
  return c.legacy;
}

// The newest ticket of a stream if it still has unfinished work, else 0.
std::uint64_t pending_ticket(Stream& s) {
  // With 5 queued and 3 completed this gives 5, so a wait covers the whole queue as it is now.
  // Tickets start at 1, which leaves 0 free.
  std::lock_guard lock(s.mutex);
  return s.enqueued > s.completed ? s.enqueued : 0;
}

// The item blocks the waiting stream's worker and owns the other stream meanwhile. It has to be
// submitted as host work, so that the worker lets go of device memory before blocking.
Work wait_for(std::shared_ptr<Stream> other, std::uint64_t ticket) {
  return [other = std::move(other), ticket] { other->wait_until(ticket); };
}

std::vector<std::shared_ptr<Stream>> created_streams(Context& c) {
  std::lock_guard lock(c.mutex);
  std::vector<std::shared_ptr<Stream>> out;
  // The list holds weak pointers, so ended streams are pruned here. A destroyed stream whose
  // worker is still draining is returned, and so is still waited for.
  std::erase_if(c.streams, [](const std::weak_ptr<Stream>& w) { return w.expired(); });
  for (const auto& w : c.streams) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

std::expected<std::shared_ptr<Event>, int> find_event(void* handle) {
  std::shared_ptr<Event> e = event_table().find(handle);
  if (e == nullptr) return std::unexpected(status::kInvalidHandle);
  return e;
}

bool is_default_handle(void* handle) { return reinterpret_cast<std::uintptr_t>(handle) <= 2; }

}  // namespace

// Returns the item's ticket. The worker runs items singly and in order, so completed reaching a
// ticket means that item and all before it are done.
std::uint64_t Stream::push(Work work, bool device) {
  std::lock_guard lock(mutex);
  queue.push_back({std::move(work), device});
  ++enqueued;
  if (!worker_started) {
    worker_started = true;
    std::thread(run_worker, shared_from_this()).detach();
  }
  work_ready.notify_one();
  return enqueued;
}

void Stream::wait_until(std::uint64_t ticket) {
  std::unique_lock lock(mutex);
  work_done.wait(lock, [&] { return completed >= ticket; });
}

bool Stream::reached(std::uint64_t ticket) {
  std::lock_guard lock(mutex);
  return completed >= ticket;
}

std::uint64_t Stream::last_ticket() {
  std::lock_guard lock(mutex);
  return enqueued;
}

std::expected<std::shared_ptr<Stream>, int> resolve_stream(void* handle) {
  if (is_default_handle(handle)) {
    auto c = active_context(nullptr);
    if (!c) return std::unexpected(c.error());
    return legacy_stream(**c);
  }
  std::shared_ptr<Stream> s = stream_table().find(handle);
  if (s == nullptr) return std::unexpected(status::kInvalidHandle);
  return s;
}

void merge_clock(Clock& into, const Clock& from) {
  // Keeps the larger ticket per stream: {1:4, 2:7} merged with {1:6, 3:2} becomes {1:6, 2:7, 3:2}.
  // A missing id starts at 0.
  for (const auto& [id, ticket] : from) {
    std::uint64_t& known = into[id];
    known = std::max(known, ticket);
  }
}

// What a new item on this stream would come after: all that the host has seen finish, what the
// stream has learnt, and its own queue so far.
Clock tail_clock(Stream& s) {
  Clock c = host_clock();
  std::lock_guard lock(s.mutex);
  merge_clock(c, s.clock);
  c[s.id] = s.enqueued;
  return c;
}

void host_learns(const Clock& c) {
  std::lock_guard lock(host_mutex);
  merge_clock(host_known, c);
}

// Returns the ticket of the work itself, not of the waits. If a blocking stream has 5 queued and 3
// completed, a submit on the legacy stream pushes a wait for ticket 5 and then the work, two items
// in all. Once the context is gone, no waits are added.
std::uint64_t submit(Stream& stream, Work work, bool device) {
  if (std::shared_ptr<Context> c = stream.context.lock()) {
    // The implicit waits order this item after everything queued there so far, whether or not
    // it has run yet.
    if (stream.legacy) {
      for (const auto& other : created_streams(*c)) {
        if (other->flags & kNonBlocking) continue;
        if (std::uint64_t t = pending_ticket(*other)) stream.push(wait_for(other, t), false);
        // Done even when nothing was pending: finished work needs no wait, but it still comes
        // before this item, and the clock must say so.
        learn(stream, tail_clock(*other));
      }
    } else if (!(stream.flags & kNonBlocking)) {
      std::shared_ptr<Stream> legacy = legacy_stream(*c);
      if (std::uint64_t t = pending_ticket(*legacy)) stream.push(wait_for(legacy, t), false);
      learn(stream, tail_clock(*legacy));
    }
  }
  std::vector<std::shared_ptr<const void>> holds = take_pending_holds();
  if (holds.empty()) return stream.push(std::move(work), device);
  const Clock known = tail_clock(stream);
  // The closure carries the holds, so what they own lives until the item has run. They are copied,
  // not moved, because the ordering check below needs them too.
  const std::uint64_t ticket =
      stream.push([holds, work = std::move(work)]() mutable { work(); }, device);
  check_holds_ordered(stream.id, known, ticket, holds);
  return ticket;
}

void destroy_context_streams_and_events(Context& c) {
  for (const auto& s : created_streams(c)) {
    if (stream_table().erase(s->handle) == nullptr) continue;
    std::lock_guard lock(s->mutex);
    s->closing = true;
    s->work_ready.notify_all();
  }
  for (const auto& e : event_table().snapshot()) {
    if (e->context.lock().get() == &c) event_table().erase(e->handle);
  }
}

void synchronize_context(Context& c) {
  // Each stream is waited for up to its last ticket when its turn comes; later items are not
  // covered. The legacy stream is appended because created_streams leaves it out.
  std::vector<std::shared_ptr<Stream>> streams = created_streams(c);
  streams.push_back(legacy_stream(c));
  for (const auto& s : streams) {
    const Clock seen = tail_clock(*s);
    s->wait_until(seen.at(s->id));
    host_learns(seen);
  }
}

std::vector<std::shared_ptr<Stream>> all_streams() {
  std::vector<std::shared_ptr<Stream>> out;
  for (const auto& c : all_contexts()) {
    std::vector<std::shared_ptr<Stream>> streams = created_streams(*c);
    out.insert(out.end(), streams.begin(), streams.end());
    // Locked only after created_streams has returned, since that function takes the same
    // non-recursive mutex. Reading legacy directly avoids creating one here.
    std::lock_guard lock(c->mutex);
    if (c->legacy != nullptr) out.push_back(c->legacy);
  }
  return out;
}

std::size_t live_stream_count() { return stream_table().size(); }
std::size_t live_event_count() { return event_table().size(); }

void release_all_holds() {
  for (const auto& s : all_streams()) {
    std::lock_guard lock(s->mutex);
    s->held = false;
    s->work_ready.notify_all();
  }
}

}  // namespace internal

using internal::Event;
using internal::EventRecord;
using internal::Stream;

int stream_create(unsigned flags, int priority, void** stream) {
  if (stream == nullptr) return status::kInvalidValue;
  auto c = internal::active_context(nullptr);
  if (!c) return c.error();
  auto s = std::make_shared<Stream>();
  s->context = *c;
  s->flags = flags;
  s->priority = priority;
  s->id = ++internal::next_stream_id;
  s->handle = internal::stream_table().insert(s);
  {
    std::lock_guard lock((*c)->mutex);
    (*c)->streams.push_back(s);
  }
  *stream = s->handle;
  return status::kSuccess;
}

int stream_destroy(void* stream) {
  if (internal::is_default_handle(stream)) return status::kInvalidHandle;
  std::shared_ptr<Stream> s = internal::stream_table().erase(stream);
  if (s == nullptr) return status::kInvalidHandle;
  // Declared after s, so it unlocks before s lets go of the stream; s may be the last owner when
  // no worker was started.
  std::lock_guard lock(s->mutex);
  s->closing = true;
  s->work_ready.notify_all();
  return status::kSuccess;
}

int check_stream(void* stream) {
  auto s = internal::resolve_stream(stream);
  return s ? status::kSuccess : s.error();
}

int enqueue(void* stream, Work work) {
  auto s = internal::resolve_stream(stream);
  if (!s) return s.error();
  internal::submit(**s, std::move(work));
  return status::kSuccess;
}

int enqueue_host(void* stream, Work work) {
  auto s = internal::resolve_stream(stream);
  if (!s) return s.error();
  internal::submit(**s, std::move(work), false);
  return status::kSuccess;
}

int stream_synchronize(void* stream) {
  auto s = internal::resolve_stream(stream);
  if (!s) return s.error();
  // On the legacy stream an empty item picks up the implicit waits for blocking streams.
  std::uint64_t t = (*s)->legacy ? internal::submit(**s, [] {}, false) : (*s)->last_ticket();
  internal::Clock seen = internal::tail_clock(**s);
  // Another thread may have queued more since t was taken. If t is 7 and the tail says 8, the
  // entry is set back to 7, since only that much is waited for.
  seen[(*s)->id] = t;
  (*s)->wait_until(t);
  internal::host_learns(seen);
  return current_sticky_error();  // a kernel that faulted meanwhile fails the wait
}

int stream_query(void* stream) {
  auto s = internal::resolve_stream(stream);
  if (!s) return s.error();
  const internal::Clock seen = internal::tail_clock(**s);
  if (!(*s)->reached(seen.at((*s)->id))) return status::kNotReady;
  internal::host_learns(seen);
  return status::kSuccess;
}

int stream_wait_event(void* stream, void* event) {
  auto s = internal::resolve_stream(stream);
  if (!s) return s.error();
  auto e = internal::find_event(event);
  if (!e) return e.error();
  // The wait is bound to the record as it is now; recording the event again later does not move
  // it.
  std::shared_ptr<EventRecord> record = (*e)->last_record();
  if (record == nullptr || record->stream == *s) return status::kSuccess;  // nothing to order
  internal::submit(**s, internal::wait_for(record->stream, record->ticket), false);
  internal::learn(**s, record->clock);
  return status::kSuccess;
}

int stream_flags(void* stream, unsigned* flags) {
  if (flags == nullptr) return status::kInvalidValue;
  auto s = internal::resolve_stream(stream);
  if (!s) return s.error();
  *flags = (*s)->flags;
  return status::kSuccess;
}

int stream_priority(void* stream, int* priority) {
  if (priority == nullptr) return status::kInvalidValue;
  auto s = internal::resolve_stream(stream);
  if (!s) return s.error();
  *priority = (*s)->priority;
  return status::kSuccess;
}

int stream_context(void* stream, void** context) {
  if (context == nullptr) return status::kInvalidValue;
  auto s = internal::resolve_stream(stream);
  if (!s) return s.error();
  std::shared_ptr<internal::Context> c = (*s)->context.lock();
  if (c == nullptr) return status::kInvalidContext;
  *context = c->handle;
  return status::kSuccess;
}

int stream_id(void* stream, unsigned long long* id) {
  if (id == nullptr) return status::kInvalidValue;
  auto s = internal::resolve_stream(stream);
  if (!s) return s.error();
  *id = (*s)->id;
  return status::kSuccess;
}

int event_create(unsigned flags, void** event) {
  if (event == nullptr || flags > internal::kKnownEventFlags) return status::kInvalidValue;
  auto c = internal::active_context(nullptr);
  if (!c) return c.error();
  auto e = std::make_shared<Event>();
  e->flags = flags;
  e->context = *c;
  std::shared_ptr<Event> made = e;
  *event = internal::event_table().insert(std::move(e));
  made->handle = *event;
  return status::kSuccess;
}

int event_destroy(void* event) {
  return internal::event_table().erase(event) == nullptr ? status::kInvalidHandle
                                                         : status::kSuccess;
}

int event_record(void* event, void* stream) {
  auto e = internal::find_event(event);
  if (!e) return e.error();
  auto s = internal::resolve_stream(stream);
  if (!s) return s.error();
  if ((*e)->context.lock() != (*s)->context.lock()) return status::kInvalidHandle;
  auto record = std::make_shared<EventRecord>();
  record->stream = *s;
  // The worker may run this item before ticket and clock are filled in. The two don't collide, as
  // the item writes only `when`, and the event gets the record last, once it is complete.
  record->ticket =
      internal::submit(
          **s, [record] { record->when = std::chrono::steady_clock::now(); }, false);
  record->clock = internal::tail_clock(**s);
  record->clock[(*s)->id] = record->ticket;
  std::lock_guard lock((*e)->mutex);
  (*e)->last = std::move(record);
  return status::kSuccess;
}

int event_query(void* event) {
  auto e = internal::find_event(event);
  if (!e) return e.error();
  std::shared_ptr<EventRecord> record = (*e)->last_record();
  if (record == nullptr) return status::kSuccess;
  if (!record->stream->reached(record->ticket)) return status::kNotReady;
  internal::host_learns(record->clock);
  return status::kSuccess;
}

int event_synchronize(void* event) {
  auto e = internal::find_event(event);
  if (!e) return e.error();
  if (std::shared_ptr<EventRecord> record = (*e)->last_record()) {
    record->stream->wait_until(record->ticket);
    internal::host_learns(record->clock);
  }
  return current_sticky_error();
}

int event_elapsed(float* milliseconds, void* start, void* end) {
  if (milliseconds == nullptr) return status::kInvalidValue;
  auto a = internal::find_event(start);
  if (!a) return a.error();
  auto b = internal::find_event(end);
  if (!b) return b.error();
  if (((*a)->flags | (*b)->flags) & internal::kEventDisableTiming) return status::kInvalidHandle;
  std::shared_ptr<EventRecord> first = (*a)->last_record();
  std::shared_ptr<EventRecord> second = (*b)->last_record();
  if (first == nullptr || second == nullptr) return status::kInvalidHandle;
  // Must come before reading `when`: the worker writes it, and seeing the ticket reached under the
  // stream's mutex makes that write visible.
  if (!first->stream->reached(first->ticket) || !second->stream->reached(second->ticket)) {
    return status::kNotReady;
  }
  std::chrono::duration<float, std::milli> elapsed = second->when - first->when;
  *milliseconds = elapsed.count();
  return status::kSuccess;
}

int event_flags(void* event, unsigned* flags) {
  if (flags == nullptr) return status::kInvalidValue;
  auto e = internal::find_event(event);
  if (!e) return e.error();
  *flags = (*e)->flags;
  return status::kSuccess;
}

}  // namespace pelmo::simdev

extern "C" {

int simdev_hold_stream(void* stream) {
  auto s = pelmo::simdev::internal::resolve_stream(stream);
  if (!s) return s.error();
  // No wake-up is needed, as a hold only stops the worker from taking another item; one already
  // running finishes.
  std::lock_guard lock((*s)->mutex);
  (*s)->held = true;
  return 0;
}

int simdev_release_stream(void* stream) {
  auto s = pelmo::simdev::internal::resolve_stream(stream);
  if (!s) return s.error();
  std::lock_guard lock((*s)->mutex);
  (*s)->held = false;
  (*s)->work_ready.notify_all();
  return 0;
}

void simdev_release_all_streams(void) { pelmo::simdev::internal::release_all_holds(); }

long long simdev_stream_pending(void* stream) {
  auto s = pelmo::simdev::internal::resolve_stream(stream);
  if (!s) return -1;
  std::lock_guard lock((*s)->mutex);
  // Counts the item now running as well as the queued ones, including waits that submit added.
  return static_cast<long long>((*s)->enqueued - (*s)->completed);
}

}  // extern "C"
