// The exported words, the per-thread pending words and the commit.
//
// All exported words live in this one object file. Every metered function references
// `__commit_tls`, so linking the runtime archive always pulls this file in and the host finds every
// counter in the dynamic symbol table, even in a library that never allocates.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "metering/block_constant.h"
#include "metering/metering.h"
#include "metering/words.h"

#ifndef PELMO_FUEL_SEED
#error "PELMO_FUEL_SEED must be defined by the build"
#endif

extern "C" {
// The runtime uses these hidden names; the exported names are aliases of them, so a second copy
// of the counters elsewhere in the process (an executable exporting its own) can never interpose
// on the words this library updates.
#define PELMO_EXPORTED_COUNTER(type, name, owner, initial) \
  PELMO_STORAGE_##owner(type, name, initial)
#define PELMO_STORAGE_metering(type, name, initial) alignas(8) type pelmo_word_##name = initial;
#define PELMO_STORAGE_gpu(type, name, initial)
#include "abi/exports.inc"
#undef PELMO_STORAGE_metering
#undef PELMO_STORAGE_gpu

#define PELMO_EXPORTED_COUNTER(type, name, owner, initial) PELMO_EXPORT_##owner(type, name)
#define PELMO_EXPORT_metering(type, name) \
  extern type __##name __attribute__((alias("pelmo_word_" #name), visibility("default")));
#define PELMO_EXPORT_gpu(type, name)
#include "abi/exports.inc"
#undef PELMO_EXPORT_metering
#undef PELMO_EXPORT_gpu
}

// The two per-thread words, one record: the signature sits right after the fuel, so a flush of
// both is one pair load and one pair store on AArch64. The pass relies on this layout and
// addresses the signature as the fuel word plus 8. Written in assembler because only that fixes
// the layout while both words keep their own names. Metered code reaches them with the
// initial-exec model: a fixed offset from the thread pointer, no call of __tls_get_addr, even in
// a dlopen'ed library (it uses the static TLS surplus).
asm(R"(
  .section .tbss,"awT",@nobits
  .p2align 4
  .globl __thread_local_fuel_used
  .hidden __thread_local_fuel_used
  .type __thread_local_fuel_used, @tls_object
  .size __thread_local_fuel_used, 8
__thread_local_fuel_used:
  .zero 8
  .globl __thread_local_runtime_signature
  .hidden __thread_local_runtime_signature
  .type __thread_local_runtime_signature, @tls_object
  .size __thread_local_runtime_signature, 8
__thread_local_runtime_signature:
  .zero 8
  .text
)");

// The C library's own process exits. The runtime defines the names `exit`, `_exit`, `_Exit` and
// `quick_exit` itself, hidden (below), so that every call of them from code linked into the same
// binary comes here first; these references, bound to the C library's versions of the symbols,
// reach the real ones.
#if defined(__x86_64__)
#define PELMO_GLIBC_BASE_VERSION "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define PELMO_GLIBC_BASE_VERSION "GLIBC_2.17"
#else
#error "the C library's base symbol version of this architecture is not known"
#endif
extern "C" {
[[noreturn]] void pelmo_libc_exit(int status) noexcept;
[[noreturn]] void pelmo_libc_underscore_exit(int status) noexcept;
[[noreturn]] void pelmo_libc_quick_exit(int status) noexcept;
}
asm(".symver pelmo_libc_exit, exit@" PELMO_GLIBC_BASE_VERSION "\n"
    ".symver pelmo_libc_underscore_exit, _exit@" PELMO_GLIBC_BASE_VERSION "\n"
    ".symver pelmo_libc_quick_exit, quick_exit@GLIBC_2.24");

namespace {

constexpr int kExhaustedStatus = 87;

// Set, for the whole process, by the first thread that finds the budget spent. From then on the
// process is ending with status 87 and no commit returns into metered code.
std::atomic<bool> budget_spent{false};
// Set on the thread that runs the exhaustion exit (the C library's exit and its exit handlers).
thread_local bool this_thread_exits = false;

void print_signature_line() noexcept {
  std::printf("\nRuntime signature: %lu\n",
              static_cast<unsigned long>(
                  std::atomic_ref(pelmo_word_runtime_signature).load(std::memory_order_relaxed)));
}

// Ends the process at once with the exhaustion status, whatever was under way: standard output is
// flushed first (the signature line is in it), no further exit handler runs.
[[noreturn]] void end_spent_process() noexcept {
  std::fflush(nullptr);
  pelmo_libc_underscore_exit(kExhaustedStatus);
}

}  // namespace

extern "C" [[noreturn]] void __pelmo_fuel_exhausted() noexcept;

extern "C" void __check_fuel(std::int64_t amount) noexcept {
  auto old_value =
      std::atomic_ref(pelmo_word_fuel_remaining).fetch_sub(amount, std::memory_order_relaxed);
  // Two's-complement wrap, as the atomic subtraction itself does.
  auto new_value = static_cast<std::int64_t>(static_cast<std::uint64_t>(old_value) -
                                             static_cast<std::uint64_t>(amount));
  // A positive amount that makes the value larger wrapped around below INT64_MIN: still spent.
  bool exhausted = new_value < 0 || (amount > 0 && new_value > old_value);
  if (exhausted) __pelmo_fuel_exhausted();
}

// The budget is spent: print the signature and end the process. The commit that metered code
// writes out at its returns calls this directly, with the thread's words as __commit_tls would
// hold them at this point.
//
// The first time, this is the C library's exit(87) after the printed line, a normal exit that runs
// the exit handlers and flushes the streams; the line is flushed before any handler runs. Every
// later call, on any thread, means metered code ran on after the exit began: the process's own
// static destructors or exit handlers commit, an exit handler jumped back into the solver, another
// thread worked on. None of them returns: each ends the process with status 87 at once (another
// thread printing its own line first, as every thread that finds the budget spent does). A handler
// that ends the process itself reaches the runtime's exit functions below, which keep status 87.
extern "C" void __pelmo_fuel_exhausted() noexcept {
  if (budget_spent.exchange(true, std::memory_order_acq_rel)) {
    if (!this_thread_exits) print_signature_line();
    end_spent_process();
  }
  this_thread_exits = true;
  print_signature_line();
  std::fflush(stdout);
  pelmo_libc_exit(kExhaustedStatus);
}

// The process exits as seen from the binary that holds the runtime. Before the budget is spent
// they are the C library's; after it, any of them (an exit handler calling exit, _exit, _Exit or
// quick_exit with a status of its own) ends the process with status 87.
extern "C" {
__attribute__((visibility("hidden"))) void exit(int status) noexcept {
  if (budget_spent.load(std::memory_order_acquire)) end_spent_process();
  pelmo_libc_exit(status);
}
__attribute__((visibility("hidden"))) void _exit(int status) {
  if (budget_spent.load(std::memory_order_acquire)) end_spent_process();
  pelmo_libc_underscore_exit(status);
}
__attribute__((visibility("hidden"))) void _Exit(int status) noexcept {
  if (budget_spent.load(std::memory_order_acquire)) end_spent_process();
  pelmo_libc_underscore_exit(status);
}
__attribute__((visibility("hidden"))) void quick_exit(int status) noexcept {
  if (budget_spent.load(std::memory_order_acquire)) end_spent_process();
  pelmo_libc_quick_exit(status);
}
}

// Load time. The library's load-time initialisers run while the dynamic loader holds its lock,
// before any code of the library can be reached from elsewhere: nothing else commits into this
// library's words meanwhile. So the outermost bracket keeps the exported words aside, lifts the
// budget out of reach (no initialiser can end the process), and puts every word back at the end,
// whatever the initialisers committed or counted: commits and the accounting front need no test
// of their own for it.
namespace {
struct ExportedWords {
  std::int64_t fuel_remaining;
  std::uint64_t runtime_signature;
  std::int64_t curr_memory_usage;
  std::int64_t max_memory_usage;
  std::int64_t total_memory_usage;
};
ExportedWords kept_aside;

template <typename T>
T read_word(T& word) noexcept {
  return std::atomic_ref(word).load(std::memory_order_relaxed);
}
template <typename T>
void write_word(T& word, T value) noexcept {
  std::atomic_ref(word).store(value, std::memory_order_relaxed);
}
}  // namespace

// Depth of nested brackets; the runtime's own, refused to metered code like every runtime name.
extern "C" __attribute__((visibility("hidden"))) int pelmo_loading_depth = 0;

extern "C" void __pelmo_load_begin() noexcept {
  if (pelmo_loading_depth++ != 0) return;
  kept_aside = {read_word(pelmo_word_fuel_remaining), read_word(pelmo_word_runtime_signature),
                read_word(pelmo_word_curr_memory_usage), read_word(pelmo_word_max_memory_usage),
                read_word(pelmo_word_total_memory_usage)};
  write_word(pelmo_word_fuel_remaining, INT64_MAX);
}

extern "C" void __pelmo_load_end() noexcept {
  __thread_local_fuel_used = 0;
  __thread_local_runtime_signature = 0;
  if (--pelmo_loading_depth != 0) return;
  write_word(pelmo_word_fuel_remaining, kept_aside.fuel_remaining);
  write_word(pelmo_word_runtime_signature, kept_aside.runtime_signature);
  write_word(pelmo_word_curr_memory_usage, kept_aside.curr_memory_usage);
  write_word(pelmo_word_max_memory_usage, kept_aside.max_memory_usage);
  write_word(pelmo_word_total_memory_usage, kept_aside.total_memory_usage);
}

extern "C" void __commit_tls() noexcept {
  if (std::int64_t fuel = __thread_local_fuel_used; fuel >= 1) {
    __check_fuel(fuel);
    __thread_local_fuel_used = 0;
  }
  if (std::uint64_t signature = __thread_local_runtime_signature; signature != 0) {
    std::atomic_ref(pelmo_word_runtime_signature).fetch_xor(signature, std::memory_order_relaxed);
    __thread_local_runtime_signature = 0;
  }
}

namespace pelmo::metering {

std::uint64_t initial_runtime_signature() noexcept { return initial_signature(PELMO_FUEL_SEED); }

}  // namespace pelmo::metering
