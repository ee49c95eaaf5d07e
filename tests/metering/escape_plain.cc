// The unmetered part of the escape test library: exit handlers that try to turn the exhaustion
// exit into something else. Compiled without the pass, as code from outside the package would be,
// and linked into the same shared object as the runtime.

#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <thread>

#define EXPORT extern "C" __attribute__((visibility("default")))

extern "C" std::int64_t solve(std::int64_t rounds);

namespace {

constexpr std::int64_t kRounds = std::int64_t{1} << 26;

std::jmp_buf back_into_solver;
volatile int jumps = 0;

void jump_back() {
  ++jumps;
  std::longjmp(back_into_solver, 1);
}
void end_with_exit_0() { std::exit(0); }
void end_with_underscore_exit_0() { _exit(0); }
void end_with_capital_exit_0() { std::_Exit(0); }
void end_with_quick_exit_0() { std::quick_exit(0); }
// Metered work on a thread of its own, joined as a pool's destructor would.
void run_solver_on_a_thread() {
  std::thread worker([] { solve(kRounds); });
  worker.join();
}

void (*const handlers[])() = {jump_back, end_with_exit_0, end_with_underscore_exit_0,
                              end_with_capital_exit_0, end_with_quick_exit_0,
                              run_solver_on_a_thread};

}  // namespace

// Registers exit handler `kind` (an index of `handlers`) and solves until the budget runs out.
// Returns the number of times an exit handler jumped back in, if the solver ever finishes.
EXPORT int solve_with_escape(int kind) {
  std::atexit(handlers[kind]);
  if (kind == 0 && setjmp(back_into_solver) != 0) {
    // An exit handler jumped back: the solver carries on.
  }
  solve(kRounds);
  return jumps;
}
