#include "threads.h"

#include <dlfcn.h>
#include <link.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

namespace pelmo::host {
namespace {

// The address ranges of one loaded object's segments.
struct Segments {
  std::uintptr_t base = 0;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;

  bool contains(const void* address) const {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    return std::ranges::any_of(ranges, [a](const auto& r) { return a >= r.first && a < r.second; });
  }
};

int add_segments_of(dl_phdr_info* info, std::size_t, void* data) {
  auto& segments = *static_cast<Segments*>(data);
  if (info->dlpi_addr != segments.base) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;  // code only
    const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
    segments.ranges.emplace_back(start, start + header.p_memsz);
  }
  return 1;
}

// One question at a time: the asked thread's signal handler looks at its own stack and answers.
const Segments* asked_object = nullptr;
std::atomic<bool> answer{false};
sem_t answered;

// Looks through the words of its own stack, from here to its top, for a return address into the
// asked object's code; the reads are system calls, so reaching the end of the stack's mapping ends
// the search instead of faulting.
void look_at_own_stack(int) {
  const int saved_errno = errno;
  constexpr std::size_t kChunk = 4096, kMaxStack = std::size_t{64} << 20;
  alignas(8) static thread_local std::uintptr_t words[kChunk / sizeof(std::uintptr_t)];
  volatile char here = 0;
  std::uintptr_t at = reinterpret_cast<std::uintptr_t>(&here) & ~std::uintptr_t{kChunk - 1};
  bool found = false;
  for (std::size_t scanned = 0; !found && scanned < kMaxStack; scanned += kChunk, at += kChunk) {
    iovec local{words, kChunk}, remote{reinterpret_cast<void*>(at), kChunk};
    if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(kChunk)) {
      if (scanned == 0) found = true;  // cannot look: counted
      break;
    }
    for (std::uintptr_t word : words) {
      if (asked_object->contains(reinterpret_cast<const void*>(word))) {
        found = true;
        break;
      }
    }
  }
  answer.store(found, std::memory_order_relaxed);
  ::sem_post(&answered);
  errno = saved_errno;
}

}  // namespace

std::vector<long> process_threads() {
  std::vector<long> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = entry.path().filename().string();
    long id = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (error == std::errc() && end == name.data() + name.size()) ids.push_back(id);
  }
  std::ranges::sort(ids);
  return ids;
}

std::size_t threads_left_running(const std::vector<long>& before, const std::vector<long>& after,
                                 const void* address_in_object) {
  std::vector<long> started;
  std::ranges::set_difference(after, before, std::back_inserter(started));
  if (started.empty()) return 0;
  Dl_info info{};
  Segments segments;
  if (::dladdr(address_in_object, &info) != 0) {
    segments.base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    // dli_fbase is where the object's lowest segment is mapped; dlpi_addr is its load bias, the
    // same for a shared object linked at address 0.
    ::dl_iterate_phdr(add_segments_of, &segments);
  }
  if (segments.ranges.empty()) return started.size();  // cannot tell: every new thread counts

  ::sem_init(&answered, 0, 0);
  asked_object = &segments;
  const int signal_number = SIGRTMIN + 4;
  struct sigaction action {}, previous {};
  action.sa_handler = look_at_own_stack;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal_number, &action, &previous);
  std::size_t count = 0;
  for (long thread : started) {
    if (::syscall(SYS_tgkill, ::getpid(), thread, signal_number) != 0) continue;  // has ended
    timespec deadline{};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 200'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1'000'000'000;
    }
    int waited;
    while ((waited = ::sem_timedwait(&answered, &deadline)) != 0 && errno == EINTR) {
    }
    if (waited != 0 || answer.load(std::memory_order_relaxed)) ++count;
  }
  // A late answer would post after the semaphore is gone: the handler stays installed (a signal
  // that arrives later finds it) and the semaphore is never destroyed.
  return count;
}

}  // namespace pelmo::host
