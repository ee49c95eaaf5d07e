#include "threads.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

namespace pelmo::host {
namespace {

using Range = std::pair<std::uintptr_t, std::uintptr_t>;

// What one thread is asked: whether its stack holds a return address into `code`. The stack is
// read from the handler's own frame up to the thread's record. A question is
// never freed: a thread that answers after the host stopped waiting still finds it, and an answer
// for an earlier question (another thread) is told apart by `thread`.
struct Question {
  std::vector<Range> code;      // the object's executable segments
  std::vector<Range> writable;  // the process's writable mappings, thread stacks among them
  std::atomic<long> thread{0};  // the thread asked now
  std::atomic<bool> answer{false};
  sem_t answered;
};
std::atomic<Question*> question{nullptr};

int add_code_of(dl_phdr_info* info, std::size_t, void* data) {
  auto& q = *static_cast<std::pair<std::uintptr_t, std::vector<Range>*>*>(data);
  if (info->dlpi_addr != q.first) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;  // code only
    const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
    q.second->emplace_back(start, start + header.p_memsz);
  }
  return 1;
}

std::vector<Range> writable_mappings() {
  std::vector<Range> ranges;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) == 3 &&
        permissions[0] == 'r' && permissions[1] == 'w') {
      ranges.emplace_back(start, end);
    }
  }
  return ranges;
}

bool any_in(const std::uintptr_t* words, std::size_t count, const std::vector<Range>& code) {
  for (std::size_t i = 0; i < count; ++i) {
    for (const Range& r : code) {
      if (words[i] >= r.first && words[i] < r.second) return true;
    }
  }
  return false;
}

// Reads the words of a live stack through the kernel (process_vm_readv on this process), so a page
// that is gone or unreadable (a guard page, a sanitizer's stack) ends the scan instead of faulting;
// the sanitizer's poisoned red zones are read like any word. Where the kernel call does not exist
// (an emulator such as qemu-user answers ENOSYS) the words are read in place: the range lies in
// the thread's own stack mapping, above the frame reading it. Async-signal-safe.
bool holds_address_in(std::uintptr_t from, std::uintptr_t to, const std::vector<Range>& code) {
  std::uintptr_t chunk[512];
  for (std::uintptr_t at = from & ~std::uintptr_t{7}; at < to;) {
    const std::size_t want = std::min<std::uintptr_t>(sizeof chunk, (to - at) & ~std::uintptr_t{7});
    if (want == 0) break;
    iovec local{chunk, want};
    iovec remote{reinterpret_cast<void*>(at), want};
    const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (got < 0 && errno == ENOSYS) {
      return any_in(reinterpret_cast<const std::uintptr_t*>(at), (to - at) / sizeof chunk[0], code);
    }
    if (got <= 0) return false;
    if (any_in(chunk, static_cast<std::size_t>(got) / sizeof chunk[0], code)) return true;
    at += static_cast<std::uintptr_t>(got);
  }
  return false;
}

void look_at_own_stack(int) {
  const int saved_errno = errno;
  Question* q = question.load(std::memory_order_acquire);
  if (q != nullptr && q->thread.load(std::memory_order_acquire) == ::gettid()) {
    volatile char here = 0;
    const auto sp = reinterpret_cast<std::uintptr_t>(&here);
    // The C library keeps a thread's own record at the top of its stack's mapping, so the stack
    // in use runs from here to that record (or the mapping's end, whichever comes first).
    const auto record = reinterpret_cast<std::uintptr_t>(::pthread_self());
    bool found = false;
    for (const Range& stack : q->writable) {
      if (sp >= stack.first && sp < stack.second) {
        const std::uintptr_t top = record > sp && record < stack.second ? record : stack.second;
        found = holds_address_in(sp, top, q->code);
        break;
      }
    }
    q->answer.store(found, std::memory_order_relaxed);
    q->thread.store(0, std::memory_order_release);
    ::sem_post(&q->answered);
  }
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
  auto* q = new Question;
  Dl_info info{};
  if (::dladdr(address_in_object, &info) != 0) {
    std::pair<std::uintptr_t, std::vector<Range>*> search{
        reinterpret_cast<std::uintptr_t>(info.dli_fbase), &q->code};
    ::dl_iterate_phdr(add_code_of, &search);
  }
  q->writable = writable_mappings();
  if (q->code.empty() || q->writable.empty()) {
    delete q;
    return started.size();  // cannot tell: every new thread counts
  }
  ::sem_init(&q->answered, 0, 0);
  question.store(q, std::memory_order_release);  // an earlier question stays allocated
  const int signal_number = SIGRTMIN + 4;
  struct sigaction action {};
  action.sa_handler = look_at_own_stack;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);  // stays: a late signal still finds it
  std::size_t count = 0;
  for (long thread : started) {
    q->thread.store(thread, std::memory_order_release);
    while (::sem_trywait(&q->answered) == 0) {  // an answer that came just too late before
    }
    if (::syscall(SYS_tgkill, ::getpid(), thread, signal_number) != 0) continue;  // has ended
    timespec deadline{};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 200'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1'000'000'000;
    }
    int waited;
    while ((waited = ::sem_timedwait(&q->answered, &deadline)) != 0 && errno == EINTR) {
    }
    // No answer in time (all signals blocked): counted, and a late answer is for nobody.
    const bool answered = waited == 0;
    q->thread.store(0, std::memory_order_release);
    if (!answered || q->answer.load(std::memory_order_relaxed)) ++count;
  }
  return count;
}

}  // namespace pelmo::host
