// The kernel thread pool behind parallel_for.
//
// A job is a range of indices handed out in chunks through one atomic counter; the pool's threads
// and the thread that called parallel_for all take chunks until none are left, so a job never
// waits for a free pool thread and concurrent jobs (kernels of several streams) share the pool.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/internal.h"
#include "simdev/control.h"

namespace pelmo::simdev {
namespace internal {
namespace {

struct Job {
  std::uint64_t count = 0;
  std::uint64_t chunk = 1;
  const std::function<void(std::uint64_t)>* body = nullptr;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;

  // Runs chunks until none are left.
  void work() {
    for (;;) {
      std::uint64_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
      if (begin >= count) return;
      std::uint64_t end = std::min(count, begin + chunk);
      for (std::uint64_t i = begin; i < end; ++i) (*body)(i);
      if (done.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin) == count) {
        std::lock_guard lock(mutex);
        finished.notify_all();
      }
    }
  }
  bool exhausted() const { return next.load(std::memory_order_relaxed) >= count; }
};

// The processors this process may run on (its CPU affinity, as taskset or a container sets it),
// else what the machine has.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

// PELMO_SIMDEV_THREADS (a decimal count from 1 to 4096; pelmo-run's --sim-threads) sets the number
// of kernel threads; without it, one per usable processor, at least two.
unsigned default_threads() {
  if (const char* text = std::getenv("PELMO_SIMDEV_THREADS")) {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0' && text[0] != '-' && n >= 1 && n <= 4096) {
      return static_cast<unsigned>(n);
    }
    diagnose(std::string("ignored PELMO_SIMDEV_THREADS='") + text +
             "': not a thread count from 1 to 4096");
  }
  return std::max(2u, usable_processors());
}

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> jobs;
  unsigned threads = default_threads();  // including the caller of parallel_for
  std::vector<bool> alive;                // per pool-thread index

  unsigned helpers() const { return threads - 1; }

  // Starts pool threads up to the wanted number; surplus ones end on their own. Needs `mutex`.
  void grow() {
    if (alive.size() < helpers()) alive.resize(helpers(), false);
    for (unsigned i = 0; i < helpers(); ++i) {
      if (!alive[i]) {
        alive[i] = true;
        std::thread([this, i] { run(i); }).detach();
      }
    }
  }

  void run(unsigned index) {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return !jobs.empty() || index >= helpers(); });
      if (index >= helpers()) {
        alive[index] = false;
        return;
      }
      std::shared_ptr<Job> job = jobs.front();
      lock.unlock();
      job->work();
      lock.lock();
      std::erase(jobs, job);
    }
  }
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: its threads are detached
  return *p;
}

}  // namespace

void reset_pool() { simdev_set_kernel_threads(default_threads()); }

}  // namespace internal

void parallel_for(std::uint64_t count, const std::function<void(std::uint64_t)>& body) {
  if (count == 0) return;
  internal::Pool& p = internal::pool();
  auto job = std::make_shared<internal::Job>();
  job->count = count;
  job->body = &body;
  bool shared = false;
  {
    std::lock_guard lock(p.mutex);
    if (p.helpers() > 0 && count > 1) {
      shared = true;
      job->chunk = std::max<std::uint64_t>(1, count / (8ull * p.threads));
      p.grow();
      p.jobs.push_back(job);
      p.wake.notify_all();
    } else {
      job->chunk = count;
    }
  }
  job->work();
  {
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == count; });
  }
  // Only a job the pool saw touches its lock again: two kernels of unordered streams that ran on
  // their own threads must not look ordered to a race detector through this lock.
  if (!shared) return;
  std::lock_guard lock(p.mutex);
  std::erase(p.jobs, job);
}

}  // namespace pelmo::simdev

extern "C" {

void simdev_set_kernel_threads(unsigned threads) {
  auto& p = pelmo::simdev::internal::pool();
  std::lock_guard lock(p.mutex);
  p.threads = std::max(1u, threads);
  p.wake.notify_all();
}

unsigned simdev_kernel_threads(void) {
  auto& p = pelmo::simdev::internal::pool();
  std::lock_guard lock(p.mutex);
  return p.threads;
}

}  // extern "C"
