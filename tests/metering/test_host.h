// The test host's side of the plug-in interface: allocation primitives that record what they are
// asked for, a loaded metered test library, and child processes for the tests that end one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace pelmo::metering::testing {

// Requests of at least this size are refused by pelmo_host_alloc and pelmo_host_resize.
inline constexpr std::size_t kRefusedSize = std::size_t{1} << 40;
// Exit status of the failure handler, after it printed "alloc failed SIZE ALIGN" and the
// counters of the library set with `report_counters_of`.
inline constexpr int kAllocFailedStatus = 42;

struct HostCalls {
  std::atomic<int> allocs{0};
  std::atomic<int> releases{0};
  std::atomic<int> resizes{0};
  // Size and alignment of the latest request of each kind.
  std::atomic<std::size_t> alloc_size{0}, alloc_align{0};
  std::atomic<std::size_t> release_size{0}, release_align{0};
  std::atomic<std::size_t> resize_old{0}, resize_new{0}, resize_align{0};
};
HostCalls& host_calls();

// The counters that metering owns, in the order of abi/exports.inc.
struct Counters {
  std::int64_t* fuel;
  std::uint64_t* signature;
  std::int64_t* current;
  std::int64_t* peak;
  std::int64_t* total;
};

class Library {
 public:
  explicit Library(const std::string& path);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  template <class F>
  F* function(const char* name) const {
    return reinterpret_cast<F*>(symbol(name));
  }
  const Counters& words() const { return words_; }
  // The words as they were right after loading.
  struct Values {
    std::int64_t fuel;
    std::uint64_t signature;
    std::int64_t current, peak, total;
  };
  const Values& initial() const { return initial_; }
  std::uint64_t initial_signature() const { return initial_.signature; }
  void reset_memory() const { *words_.current = *words_.peak = *words_.total = 0; }

 private:
  void* symbol(const char* name) const;
  void* handle_;
  Counters words_;
  Values initial_;
};

struct ChildResult {
  int status;  // exit status, or minus the signal that ended the child
  std::string out;
};
// Runs `body` in a forked child with standard output captured; the child exits with 0 if `body`
// returns.
ChildResult run_in_child(const std::function<void()>& body);

// Names of the symbols `file` defines, read with `nm_tool` (`dynamic`: only its dynamic symbol
// table). Empty, with a test failure, if the tool does not run.
std::set<std::string> defined_symbols(const char* nm_tool, const std::string& file, bool dynamic);

// The failure handler prints these counters.
void report_counters_of(const Library& library);

}  // namespace pelmo::metering::testing
