// Running a program as a child process and collecting what it wrote.
#pragma once

#include <string>
#include <vector>

namespace pelmo::tests {

struct ChildResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is a path) with exactly the environment `env` ("NAME=value" entries) plus
// the sanitizer options of this process (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS, TSAN_OPTIONS)
// that `env` does not set itself. A program built for the target runs through the build's
// emulator (support/target_command.h).
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// The program interpreter (the dynamic loader) of this process, e.g. /lib64/ld-linux-x86-64.so.2.
std::string program_interpreter();

// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace pelmo::tests
