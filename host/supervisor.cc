#include "supervisor.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text.h"

namespace pelmo::host {
namespace {

// The child's end of the pipe; -1 in the parent and in a run without one.
int ending_fd = -1;
// The run's token: random, drawn by the parent before the child exists, in both processes' memory
// and nowhere else. Every fact of the host's carries it, so a plug-in that writes lines of its own
// to the pipe (it is a descriptor of its process) cannot pass them off as the host's: it cannot
// claim a report that the host never wrote, or an ending of the host's, and then end the process
// with that status (the main thread's pthread_exit ends it with 0). A plug-in that searches the
// child's memory for the token can (docs/threat-model.md, "The run's token"). Hex, kTokenDigits
// digits.
constexpr std::size_t kTokenDigits = 32;
char token[kTokenDigits + 1] = {};

void draw_token() {
  unsigned char bytes[kTokenDigits / 2] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    token[2 * i] = kHex[bytes[i] >> 4];
    token[2 * i + 1] = kHex[bytes[i] & 15];
  }
}
const volatile std::int64_t* fuel_word = nullptr;
std::atomic<pid_t> child_pid{0};

// One fact, one line; written whole (well below PIPE_BUF) or not at all. Only async-signal-safe
// calls: this runs in exit handlers and in the allocation-failure handler.
void send(const char* kind, std::initializer_list<std::uint64_t> numbers = {}) noexcept {
  if (ending_fd < 0) return;
  char line[160];
  std::size_t n = 0;
  for (const char* c = token; *c != '\0'; ++c) line[n++] = *c;
  line[n++] = ' ';
  for (const char* c = kind; *c != '\0' && n < kTokenDigits + 33; ++c) line[n++] = *c;
  for (std::uint64_t value : numbers) {
    char digits[24];
    std::size_t d = 0;
    do {
      digits[d++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    line[n++] = ' ';
    while (d > 0) line[n++] = digits[--d];
  }
  line[n++] = '\n';
  while (::write(ending_fd, line, n) < 0 && errno == EINTR) {
  }
}

void send_fuel_at_exit() noexcept {
  if (fuel_word != nullptr) send("fuel", {static_cast<std::uint64_t>(*fuel_word)});
}

// What the child told the parent.
struct Facts {
  bool report_written = false;
  std::optional<int> host_exit;
  std::optional<std::int64_t> fuel_remaining;
  char phase = 0;
  bool memory_limit = false;
  std::uint64_t limit = 0, request = 0, held = 0;
  bool allocation_failure = false;
  std::uint64_t allocation_size = 0, allocation_align = 0;
};

Facts read_facts(int fd) {
  std::string text;
  char chunk[4096];
  // The child is gone; whatever a process it left behind may still write is not waited for.
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  while (text.size() < (std::size_t{1} << 20)) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  Facts facts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // The GPU layer's line of a device-memory limit carries no token (it cannot end the process
    // with status 82 but through that limit); every other fact must carry the run's.
    if (!line.starts_with("memory-limit ")) {
      if (line.size() <= kTokenDigits || line.compare(0, kTokenDigits, token) != 0 ||
          line[kTokenDigits] != ' ') {
        continue;
      }
      line.erase(0, kTokenDigits + 1);
    }
    unsigned long long a = 0, b = 0, c = 0;
    char phase = 0;
    if (line == "report") {
      facts.report_written = true;
    } else if (std::sscanf(line.c_str(), "host-exit %llu", &a) == 1) {
      facts.host_exit = static_cast<int>(a);
    } else if (std::sscanf(line.c_str(), "fuel %llu", &a) == 1) {
      facts.fuel_remaining = static_cast<std::int64_t>(a);
    } else if (std::sscanf(line.c_str(), "phase %c", &phase) == 1) {
      facts.phase = phase;
    } else if (std::sscanf(line.c_str(), "memory-limit %llu %llu %llu", &a, &b, &c) == 3) {
      facts.memory_limit = true;
      facts.limit = a;
      facts.request = b;
      facts.held = c;
    } else if (std::sscanf(line.c_str(), "host-allocation-failure %llu %llu", &a, &b) == 2) {
      facts.allocation_failure = true;
      facts.allocation_size = a;
      facts.allocation_align = b;
    }
  }
  return facts;
}

std::string signal_name(int signal) {
  if (const char* abbreviation = ::sigabbrev_np(signal); abbreviation != nullptr) {
    return std::string("SIG") + abbreviation;
  }
  return "signal " + std::to_string(signal);
}

std::string during(char phase) {
  switch (phase) {
    case static_cast<char>(Phase::kLoad): return " while the host loaded the plug-in";
    case static_cast<char>(Phase::kSetup): return " while the host set up the run";
    case static_cast<char>(Phase::kPlugin): return " while the plug-in ran";
    case static_cast<char>(Phase::kEvaluation): return " while the host evaluated the solution";
    case static_cast<char>(Phase::kHelp): return " while the plug-in printed its help";
    default: return "";
  }
}

[[noreturn]] void end(int status, const std::string& line) {
  if (!line.empty()) print_failure_line(line);
  std::exit(status);
}

// The ending of a child, as the parent reports it.
[[noreturn]] void end_as(const SupervisedRun& run, int wstatus, const Facts& facts) {
  if (WIFSIGNALED(wstatus)) {
    const int signal = WTERMSIG(wstatus);
    if (facts.allocation_failure && signal == SIGABRT) {
      end(128 + signal, "the plug-in's host allocation of " +
                            std::to_string(facts.allocation_size) + " bytes (alignment " +
                            std::to_string(facts.allocation_align) + ") failed; aborted");
    }
    end(128 + signal, "the run was killed by signal " + signal_name(signal) +
                          (facts.report_written ? " after the report" : during(facts.phase)));
  }
  const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : kExitSetup;
  if (facts.host_exit && *facts.host_exit == status) end(status, "");  // its line is printed
  if (facts.report_written && status == kExitReport) end(kExitReport, "");
  if (status == kExitOutOfFuel && facts.fuel_remaining && *facts.fuel_remaining < 0) {
    const auto consumed = static_cast<std::int64_t>(static_cast<std::uint64_t>(run.fuel_budget) -
                                                    static_cast<std::uint64_t>(*facts.fuel_remaining));
    end(kExitOutOfFuel, "the plug-in ran out of fuel: budget " + std::to_string(run.fuel_budget) +
                            ", consumed " + std::to_string(consumed));
  }
  if (status == kExitMemoryLimit && facts.memory_limit) {
    const std::string who = facts.phase == static_cast<char>(Phase::kEvaluation)
                                ? "the host's evaluation of the solution"
                                : "the plug-in";
    end(kExitMemoryLimit, "over --memory-limit " + std::to_string(facts.limit) + ": " + who +
                              " asked for " + std::to_string(facts.request) + " bytes with " +
                              std::to_string(facts.held) + " held");
  }
  end(kExitEndedEarly, "the run exited with status " + std::to_string(status) +
                           (facts.report_written ? " after the report" : " before the report") +
                           during(facts.phase) + " (the plug-in or a library ended the process)");
}

void forward(int signal) {
  if (const pid_t child = child_pid.load(); child > 0) ::kill(child, signal);
}

}  // namespace

void print_failure_line(const std::string& message) {
  if (::isatty(STDERR_FILENO) == 1) std::fputs("\r\033[K", stderr);  // over a progress line
  std::fprintf(stderr, "pelmo-run: %s\n", printable(message).c_str());
  std::fflush(stderr);
}

void start_supervised_run(const SupervisedRun& run) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  draw_token();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (child == 0) {
    ::close(fds[0]);
    ending_fd = fds[1];
    // A full pipe (a plug-in writing to it) must not stop the run.
    ::fcntl(ending_fd, F_SETFL, O_NONBLOCK);
    ::setenv(kEndingFdVariable, std::to_string(ending_fd).c_str(), 1);
    // A reader of the report that is gone is a write error, reported as such.
    std::signal(SIGPIPE, SIG_IGN);
    std::atexit(send_fuel_at_exit);
    return;
  }
  ::close(fds[1]);
  child_pid = child;
  struct sigaction action {};
  action.sa_handler = forward;
  ::sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);
  int wstatus = 0;
  const auto wait_failed = [] {
    end(kExitSetup, std::string("cannot wait for the run: ") + std::strerror(errno));
  };
  if (!run.time_limit) {
    while (::waitpid(child, &wstatus, 0) < 0) {
      if (errno != EINTR) wait_failed();
    }
    end_as(run, wstatus, read_facts(fds[0]));
  }
  // With a time limit: look every 10 ms, and kill the run once the limit has passed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*run.time_limit);
  while (true) {
    const pid_t done = ::waitpid(child, &wstatus, WNOHANG);
    if (done == child) end_as(run, wstatus, read_facts(fds[0]));
    if (done < 0 && errno != EINTR) wait_failed();
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  const Facts facts = read_facts(fds[0]);
  end(kExitTimeLimit, "the run went over --time-limit " + std::to_string(*run.time_limit) +
                          " s and was killed" + during(facts.phase));
}

void note_phase(Phase phase) noexcept {
  const char text[] = {'p', 'h', 'a', 's', 'e', ' ', static_cast<char>(phase), '\0'};
  send(text);
}
void note_report_written() noexcept { send("report"); }
void note_host_exit(int status) noexcept {
  send("host-exit", {static_cast<std::uint64_t>(status)});
}
void note_fuel_word(const volatile std::int64_t* remaining) noexcept { fuel_word = remaining; }
void note_host_allocation_failure(std::size_t size, std::size_t align) noexcept {
  send("host-allocation-failure", {size, align});
}

}  // namespace pelmo::host
