/*
 * Plays the host for a metered library under test. Library opens the shared object and resolves
 * its counters by name, while the extern "C" primitives record each request in the one object
 * behind host_calls() and serve it from the C heap through obtain(). pelmo_host_alloc_error()
 * prints the failed request, adds the counters if report_counters_of() ran earlier, and ends the
 * process. A test of that path therefore belongs in run_in_child(), which hands back the exit
 * status and the printed text.
 */
#include "test_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pelmo::metering::testing {
namespace {

// Points into the Library given to report_counters_of(), which must outlive any use by the failure
// handler. Null leaves the counters out.
const Counters* reported = nullptr;
constexpr std::size_t kMallocAlign = alignof(std::max_align_t);

void* obtain(std::size_t size, std::size_t align) {
  if (size >= kRefusedSize) return nullptr;
  if (align <= kMallocAlign) return std::malloc(size);
  // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become (100 + 63) / 64 * 64 =
  // 128.
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

}  // namespace

HostCalls& host_calls() {
  static HostCalls calls;
  return calls;
}

Library::Library(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(dlerror());
  // The owner token of each entry picks a macro: metering yields one pointer, gpu yields nothing.
  // The initializer is positional, so the entry order must match Counters.
  words_ = {
#define PELMO_EXPORTED_COUNTER(type, name, owner, initial) PELMO_TEST_WORD_##owner(type, name)
#define PELMO_TEST_WORD_metering(type, name) static_cast<type*>(symbol("__" #name)),
#define PELMO_TEST_WORD_gpu(type, name)
#include "abi/exports.inc"
#undef PELMO_TEST_WORD_metering
#undef PELMO_TEST_WORD_gpu
  };
  initial_ = {*words_.fuel, *words_.signature, *words_.current, *words_.peak, *words_.total};
}

void* Library::symbol(const char* name) const {
  void* address = dlsym(handle_, name);
  if (address == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
  return address;
}

ChildResult run_in_child(const std::function<void()>& body) {
  // Text still buffered here would be copied by fork and show up in the child's captured output.
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    body();
    std::fflush(stdout);
    _exit(0);
  }
  // While the parent holds a write end, read() never reports end of file.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  // Drained before waitpid(), because a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit status 42 gives 42, death by signal 6 gives -6.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), out};
}

std::set<std::string> defined_symbols(const char* nm_tool, const std::string& file, bool dynamic) {
  std::string command = std::string(nm_tool) + (dynamic ? " -D" : "") +
                        " --defined-only --format=just-symbols " + file;
  std::set<std::string> names;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    if (!name.empty()) names.insert(name);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return names;
}

void report_counters_of(const Library& library) { reported = &library.words(); }

}  // namespace pelmo::metering::testing

using pelmo::metering::testing::host_calls;

// The host primitives, exported by the test executable for the libraries it loads.
extern "C" {

void* pelmo_host_alloc(std::size_t size, std::size_t align) {
  auto& calls = host_calls();
  calls.allocs++;
  calls.alloc_size = size;
  calls.alloc_align = align;
  return pelmo::metering::testing::obtain(size, align);
}

void pelmo_host_release(void* ptr, std::size_t size, std::size_t align) {
  auto& calls = host_calls();
  calls.releases++;
  calls.release_size = size;
  calls.release_align = align;
  std::free(ptr);
}

void* pelmo_host_resize(void* ptr, std::size_t old_size, std::size_t align, std::size_t new_size) {
  auto& calls = host_calls();
  calls.resizes++;
  calls.resize_old = old_size;
  calls.resize_new = new_size;
  calls.resize_align = align;
  // A fresh block is used since realloc does not preserve larger alignments. On refusal the old
  // block stays valid and with the caller.
  void* moved = pelmo::metering::testing::obtain(new_size, align);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, ptr, old_size < new_size ? old_size : new_size);
  std::free(ptr);
  return moved;
}

void pelmo_host_alloc_error(std::size_t size, std::size_t align) {
  std::printf("alloc failed %zu %zu", size, align);
  if (const auto* words = pelmo::metering::testing::reported) {
    std::printf(" current=%ld total=%ld peak=%ld", static_cast<long>(*words->current),
                static_cast<long>(*words->total), static_cast<long>(*words->peak));
  }
  std::printf("\n");
  std::fflush(stdout);
  _exit(pelmo::metering::testing::kAllocFailedStatus);
}

}  // extern "C"
