// The call log and fault injection.
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/internal.h"
#include "simdev/control.h"

namespace pelmo::simdev {
namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using CountMap = std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>>;

struct Record {
  std::string entry;
  std::string args;
};

struct Injection {
  std::string entry;
  std::uint64_t first = 0;  // absolute call number (see CallLog::lifetime_calls)
  std::uint64_t times = 0;  // 0 = no end
  int status = 0;
};

struct CallLog {
  std::mutex mutex;
  // std::deque keeps references stable on push_back, and is only read under the mutex.
  std::deque<Record> records;
  std::size_t dropped = 0;
  // Generation of the log: clearing starts a new one, so annotations cannot reach old records.
  std::uint64_t generation = 1;
  CountMap counts;          // since the last clear
  CountMap lifetime_calls;  // never cleared: injections count from the moment they are made
  std::vector<Injection> injections;
};

CallLog& call_log() {
  static CallLog* log = new CallLog;  // never destroyed: worker threads may log at exit
  return *log;
}

struct LastRecord {
  std::uint64_t generation = 0;
  std::size_t index = 0;
};
thread_local LastRecord last_record;

std::uint64_t& counter(CountMap& map, std::string_view entry) {
  auto it = map.find(entry);
  if (it == map.end()) it = map.emplace(std::string(entry), 0).first;
  return it->second;
}

// Copies returned through the C interface; valid until the thread's next call.
thread_local std::string returned_entry;
thread_local std::string returned_args;

}  // namespace

std::string Arg::format_hex(std::uint64_t v) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, v);
  return buffer;
}

std::string args(std::initializer_list<Arg> items) {
  std::string out;
  for (const Arg& item : items) {
    if (!out.empty()) out += ' ';
    out.append(item.key);
    out += '=';
    out += item.value;
  }
  return out;
}

namespace {

// Driver entry points ("cu" then a capital) that still work in a context with a sticky error:
// those that only name devices, versions and error texts, switch the current context or release
// the primary context (the way out of the error).
bool fails_when_sticky(std::string_view entry) {
  if (entry.size() < 3 || !entry.starts_with("cu") || entry[2] < 'A' || entry[2] > 'Z') {
    return false;
  }
  constexpr std::string_view kWorking[] = {
      "cuInit",        "cuDriverGetVersion", "cuDevice",       "cuCtxGetCurrent",
      "cuCtxSetCurrent", "cuCtxPushCurrent", "cuCtxPopCurrent", "cuGetErrorName",
      "cuGetErrorString", "cuGetProcAddress", "cuCtxGetDevice",
  };
  for (std::string_view w : kWorking) {
    if (entry.starts_with(w)) return false;
  }
  return true;
}

}  // namespace

int enter(const char* entry, std::string arguments) {
  const int sticky = fails_when_sticky(entry) ? current_sticky_error() : 0;
  CallLog& log = call_log();
  std::lock_guard lock(log.mutex);
  ++counter(log.counts, entry);
  std::uint64_t call = ++counter(log.lifetime_calls, entry);
  int injected = 0;
  for (auto it = log.injections.begin(); it != log.injections.end(); ++it) {
    if (it->entry != entry || call < it->first) continue;
    if (it->times != 0 && call >= it->first + it->times) continue;
    injected = it->status;
    if (it->times != 0 && call + 1 >= it->first + it->times) log.injections.erase(it);
    break;
  }
  if (injected != 0) {
    if (!arguments.empty()) arguments += ' ';
    arguments += "injected=" + std::to_string(injected);
  } else if (sticky != 0) {
    if (!arguments.empty()) arguments += ' ';
    arguments += "sticky=" + std::to_string(sticky);
    injected = sticky;
  }
  if (log.records.size() < SIMDEV_LOG_CAPACITY) {
    log.records.push_back(Record{entry, std::move(arguments)});
    last_record = {log.generation, log.records.size() - 1};
  } else {
    ++log.dropped;
    last_record = {};
  }
  return injected;
}

void annotate(std::string_view text) {
  CallLog& log = call_log();
  std::lock_guard lock(log.mutex);
  if (last_record.generation != log.generation || last_record.index >= log.records.size()) return;
  std::string& a = log.records[last_record.index].args;
  if (!a.empty()) a += ' ';
  a.append(text);
}

void diagnose(std::string_view message) {
  std::fprintf(stderr, "simdev: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

namespace internal {

void reset_log() {
  simdev_log_clear();
  simdev_clear_injections();
}

}  // namespace internal
}  // namespace pelmo::simdev

using pelmo::simdev::call_log;

extern "C" {

size_t simdev_log_size(void) {
  auto& log = pelmo::simdev::call_log();
  std::lock_guard lock(log.mutex);
  return log.records.size();
}

const char* simdev_log_entry(size_t index) {
  auto& log = pelmo::simdev::call_log();
  std::lock_guard lock(log.mutex);
  if (index >= log.records.size()) return nullptr;
  pelmo::simdev::returned_entry = log.records[index].entry;
  return pelmo::simdev::returned_entry.c_str();
}

const char* simdev_log_args(size_t index) {
  auto& log = pelmo::simdev::call_log();
  std::lock_guard lock(log.mutex);
  if (index >= log.records.size()) return nullptr;
  pelmo::simdev::returned_args = log.records[index].args;
  return pelmo::simdev::returned_args.c_str();
}

size_t simdev_log_count(const char* entry) {
  if (entry == nullptr) return 0;
  auto& log = pelmo::simdev::call_log();
  std::lock_guard lock(log.mutex);
  auto it = log.counts.find(std::string_view(entry));
  return it == log.counts.end() ? 0 : it->second;
}

size_t simdev_log_dropped(void) {
  auto& log = pelmo::simdev::call_log();
  std::lock_guard lock(log.mutex);
  return log.dropped;
}

void simdev_log_clear(void) {
  auto& log = pelmo::simdev::call_log();
  std::lock_guard lock(log.mutex);
  log.records.clear();
  log.dropped = 0;
  ++log.generation;
  log.counts.clear();
}

void simdev_inject_failure(const char* entry, unsigned long long nth, int status,
                           unsigned long long times) {
  if (entry == nullptr || nth == 0 || status == 0) return;
  auto& log = pelmo::simdev::call_log();
  std::lock_guard lock(log.mutex);
  std::uint64_t made = pelmo::simdev::counter(log.lifetime_calls, entry);
  log.injections.push_back({entry, made + nth, times, status});
}

void simdev_clear_injections(void) {
  auto& log = pelmo::simdev::call_log();
  std::lock_guard lock(log.mutex);
  log.injections.clear();
}

}  // extern "C"
