/*
 * Runs child processes up to a worker limit, gathers their output and exit status in one poll
 * loop, and hands each outcome to a callback. run_commands fills free places through start(), then
 * waits on the children's pipes and on a wake-up pipe that the signal handlers write to. After
 * each wait it drains the pipes, reaps exits, enforces the time limit and delivers the runs that
 * are complete. The handlers reach the loop through process-wide variables, so two calls of
 * run_commands must not overlap.
 */
#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

namespace pelmo::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Created by the first run_commands call and kept for later ones. Both ends are non-blocking, so a
// handler cannot stall on a full pipe and the loop can read until it is empty.
int wake_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_signal = 0;

// Stores the signal before writing the byte, so a loop woken by the byte finds it set. errno is
// put back because the interrupted code may be about to read it.
void on_stop(int signal) {
  stop_signal = signal;
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(wake_pipe[1], &byte, 1);
  errno = saved;
}

void on_child(int) {
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(wake_pipe[1], &byte, 1);
  errno = saved;
}

// One child from its start until its outcome is delivered. command and cpus point into the
// caller's vectors; out and err are the parent's read ends, -1 once closed.
struct Running {
  const Command* command = nullptr;
  const std::vector<int>* cpus = nullptr;  // none: this process's
  std::size_t slot = 0;
  pid_t pid = -1;
  int out = -1, err = -1;
  Clock::time_point started;
  Clock::time_point exited_at;
  bool exited = false;
  int wstatus = 0;
  bool timed_out = false;
  Outcome outcome;
};

// Reads what is there; false at end of file or on an error.
bool drain(int fd, std::string& into, std::size_t limit, bool keep_tail) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    // Trimming after each read keeps the string within the limit while the pipe is still emptied,
    // so a child that writes too much does not block. With a limit of 65536 and 100 bytes beyond
    // it, keep_tail drops the first 100, otherwise the last 100 go.
    if (into.size() > limit) {
      if (keep_tail)
        into.erase(0, into.size() - limit);
      else
        into.resize(limit);
    }
  }
}

// Reports failing pipes or a failing fork as a message. A failing execv happens in the child, so
// it shows up as an ordinary outcome with exit status 127 and a line on standard error.
std::optional<std::string> start(Running& r) {
  int out[2], err[2];
  // Without close-on-exec, children started later would inherit these ends, and a write end held
  // by a sibling would keep this pipe from reaching its end.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::string("pipe: ") + std::strerror(errno);
  }
  std::vector<char*> argv;
  for (const auto& a : r.command->argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (r.cpus != nullptr) {
    for (int cpu : *r.cpus) CPU_SET(cpu, &cpus);
  }
  r.started = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a batch killed outright takes its runs with it
    ::signal(SIGCHLD, SIG_DFL);
    // The signal mask survives execv, so a signal blocked in this process would otherwise stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (r.cpus != nullptr) ::sched_setaffinity(0, sizeof cpus, &cpus);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) {
      ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    const std::string message =
        std::string("pelmo-bench: cannot run ") + argv[0] + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] ssize_t n = ::write(2, message.data(), message.size());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so a kill right after the fork reaches the group
  ::close(out[1]);
  ::close(err[1]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  r.pid = pid;
  r.out = out[0];
  r.err = err[0];
  r.outcome.tag = r.command->tag;
  return std::nullopt;
}

}  // namespace

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
  }
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

std::optional<std::string> run_commands(const std::vector<Command>& commands, unsigned workers,
                                        double time_limit_seconds,
                                        const std::function<bool(Outcome&&)>& done,
                                        const std::vector<std::vector<int>>& cpu_slots) {
  if (workers == 0) workers = 1;
  std::vector<bool> slot_taken(cpu_slots.size(), false);
  if (wake_pipe[0] < 0) {
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      return std::string("pipe: ") + std::strerror(errno);
    }
  }
  struct sigaction action {};
  action.sa_handler = on_child;
  // SA_NOCLDSTOP limits the wake-ups to children that terminate. SA_RESTART does not cover poll,
  // which still returns EINTR.
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {
  }, previous_int{}, previous_term{};
  ::sigaction(SIGCHLD, &action, &previous);
  struct sigaction stop {};
  stop.sa_handler = on_stop;
  stop.sa_flags = SA_RESTART;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGINT, &stop, &previous_int);
  ::sigaction(SIGTERM, &stop, &previous_term);
  stop_signal = 0;

  const auto limit = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(time_limit_seconds));
  std::deque<Running> running;
  std::size_t next = 0;
  bool accepting = true;
  std::optional<std::string> failure;
  while (true) {
    while (accepting && !failure && next < commands.size() && running.size() < workers) {
      Running r;
      r.command = &commands[next];
      // With one slot per worker a free one exists here, as fewer than `workers` runs are under
      // way. With no slots the loop does nothing and r.cpus stays null.
      for (std::size_t i = 0; i < slot_taken.size(); ++i) {
        if (!slot_taken[i]) {
          slot_taken[i] = true;
          r.slot = i;
          r.cpus = &cpu_slots[i];
          break;
        }
      }
      if (auto error = start(r)) {
        failure = *error;
        break;
      }
      ++next;
      running.push_back(std::move(r));
    }
    if (running.empty()) break;

    std::vector<pollfd> fds{{wake_pipe[0], POLLIN, 0}};
    for (auto& r : running) {
      if (r.out >= 0) fds.push_back({r.out, POLLIN, 0});
      if (r.err >= 0) fds.push_back({r.err, POLLIN, 0});
    }
    int timeout_ms = -1;
    if (time_limit_seconds > 0) {
      const auto now = Clock::now();
      Clock::duration soonest = Clock::duration::max();
      for (auto& r : running) {
        if (!r.timed_out && !r.exited) soonest = std::min(soonest, r.started + limit - now);
      }
      if (soonest != Clock::duration::max()) {
        // The cast truncates, so 0.4 ms left would become 0 and poll would spin until the limit
        // passes; adding 1 rounds up. A limit already passed gives 0.
        timeout_ms = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(soonest).count() + 1));
      }
    }
    // Exits are also looked for every second, in case a wake-up is missed.
    if (timeout_ms < 0 || timeout_ms > 1000) timeout_ms = 1000;
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      failure = std::string("poll: ") + std::strerror(errno);
    }
    // Emptied before stop_signal and the children are looked at: a signal that arrives later
    // leaves a new byte, and the next poll returns at once.
    char sink[256];
    while (::read(wake_pipe[0], sink, sizeof sink) > 0) {
    }

    if (stop_signal != 0 && accepting) {
      // Interrupted: the runs under way are ended and not recorded; a rerun does them.
      accepting = false;
      failure = std::string("interrupted by ") + ::strsignal(stop_signal);
      for (auto& r : running) {
        if (!r.exited) ::kill(-r.pid, SIGKILL);
      }
    }
    const auto now = Clock::now();
    for (auto& r : running) {
      if (r.out >= 0 && !drain(r.out, r.outcome.out, kMaxOutputBytes, false)) {
        ::close(r.out);
        r.out = -1;
      }
      if (r.err >= 0 && !drain(r.err, r.outcome.err, kMaxErrorBytes, true)) {
        ::close(r.err);
        r.err = -1;
      }
      if (!r.exited && ::waitpid(r.pid, &r.wstatus, WNOHANG) == r.pid) {
        r.exited = true;
        r.exited_at = now;
        r.outcome.wall_seconds = std::chrono::duration<double>(now - r.started).count();
        // Whatever it left running goes with it, so its pipes reach their end.
        ::kill(-r.pid, SIGKILL);
      }
      // Comes after the exit check, so a run found ended in this pass is not marked as timed out.
      // A killed run stays in the list until a later pass reaps it.
      if (!r.exited && !r.timed_out && time_limit_seconds > 0 && now - r.started >= limit) {
        r.timed_out = true;
        ::kill(-r.pid, SIGKILL);
      }
    }
    for (auto& r : running) {
      // Pipes still held by a process that left the group are given up after a grace period.
      if (r.exited && now - r.exited_at > std::chrono::seconds(2)) {
        for (int* fd : {&r.out, &r.err}) {
          if (*fd >= 0) ::close(*fd);
          *fd = -1;
        }
      }
    }
    // The exit and the end of the pipes come in either order, and output may still sit in a pipe
    // after the exit, so a run is complete only with both.
    for (auto it = running.begin(); it != running.end();) {
      if (!it->exited || it->out >= 0 || it->err >= 0) {
        ++it;
        continue;
      }
      if (it->cpus != nullptr) slot_taken[it->slot] = false;
      Outcome outcome = std::move(it->outcome);
      outcome.end.timed_out = it->timed_out;
      if (WIFEXITED(it->wstatus)) outcome.end.exit_status = WEXITSTATUS(it->wstatus);
      if (WIFSIGNALED(it->wstatus)) outcome.end.signal = WTERMSIG(it->wstatus);
      // pelmo-run's supervising parent reports a run killed by signal N as exit status 128 + N.
      if (outcome.end.exit_status && *outcome.end.exit_status > 128 &&
          *outcome.end.exit_status < 128 + NSIG) {
        // Status 137 becomes signal 9 with no exit status, while 127 stays an exit status.
        outcome.end.signal = *outcome.end.exit_status - 128;
        outcome.end.exit_status.reset();
      }
      it = running.erase(it);
      // After an interruption, runs that had already ended by themselves are dropped here too.
      if (stop_signal != 0) continue;
      if (!done(std::move(outcome))) accepting = false;
    }
  }
  ::sigaction(SIGCHLD, &previous, nullptr);
  ::sigaction(SIGINT, &previous_int, nullptr);
  ::sigaction(SIGTERM, &previous_term, nullptr);
  return failure;
}

}  // namespace pelmo::bench
