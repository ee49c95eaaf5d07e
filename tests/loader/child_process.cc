/*
 * Starts a program with posix_spawn, gathers its two output streams through pipes until both reach
 * their end, and only then reaps it. Failing to create the pipes or to start the program throws,
 * while a child that ends badly is merely reported in the result. The other helpers find the
 * loader of the running process and split collected text into lines.
 */
#include "child_process.h"

#include <elf.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support/target_command.h"

namespace pelmo::tests {
namespace {

// The pointers borrow from `strings`, which must stay alive and unchanged while they are used. The
// closing null marks the end of the list for posix_spawn.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// `env` with the sanitizer runtime's options of this process added where `env` sets none of its
// own, so that a child of a sanitizer build runs under the options the suite was started with.
std::vector<std::string> with_sanitizer_options(std::vector<std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::string prefix = std::string(name) + "=";
    bool given = false;
    // The prefix includes the equals sign, so a longer name does not match, while an entry with an
    // empty value still counts as given.
    for (const std::string& entry : env) given = given || entry.starts_with(prefix);
    if (!given) env.push_back(prefix + value);
  }
  return env;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);

  // Both vectors are named locals because c_argv and c_env point into their strings until the
  // spawn is done.
  const std::vector<std::string> command = target_command(argv);
  std::vector<char*> c_argv = c_strings(command);
  const std::vector<std::string> child_env = with_sanitizer_options(env);
  std::vector<char*> c_env = c_strings(child_env);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write ends, or read() would never report the end of a stream and the
  // loop below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }

  ChildResult result;
  std::array<pollfd, 2> fds = {pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&result.out, &result.err};
  int open_fds = 2;
  // Both pipes are drained in one loop, so a child that fills one of them does not block while the
  // parent waits on the other.
  while (open_fds > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, including a bare hang-up, for which read() returns 0 and the
      // stream is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll() ignores negative descriptors, so a finished stream can keep its place beside its
        // sink.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal keeps the default status of -1.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

std::string program_interpreter() {
  std::string interpreter;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_INTERP) {
            *static_cast<std::string*>(data) =
                reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            // A nonzero return stops the walk at the first interpreter found. A process without
            // one, such as a static program, yields an empty string.
            return 1;
          }
        }
        return 0;
      },
      &interpreter);
  return interpreter;
}

// A final newline adds no empty line, but inner empty lines are kept: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace pelmo::tests
