// Process-level tests of fuel and signature: a test host loads metered libraries and drives them.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "abi/exports.h"
#include "metering/block_constant.h"
#include "test_host.h"

namespace pelmo::metering::testing {
namespace {

// 2^50 units: far above what the workloads here are meant to spend, so a run that follows reset()
// does not end for lack of fuel, and differences of the fuel word stay far from overflow.
constexpr std::int64_t kPlenty = std::int64_t{1} << 50;
// In decimal this is 1311768467294899695, the text two tests below expect in a child's output;
// changing the value means changing those literals too.
constexpr std::uint64_t kSignature = 0x1234567890abcdefULL;

// A function-local static, so the library is loaded at the first call and every test after that
// shares the same words. A test must therefore set the words it depends on instead of counting on
// the values after loading.
const Library& library_a() {
  static Library library(METERED_LIB_A);
  return library;
}
const Library& library_b() {
  static Library library(METERED_LIB_B);
  return library;
}
// The register-resident form in every function (library A keeps it where it pays).
const Library& library_registers() {
  static Library library(METERED_LIB_REGISTERS);
  return library;
}

// The test library's functions.
struct Api {
  // Looks each function up by its exported name in one given library, so the same test code can
  // drive any build of the source. C names carry no types: each signature written here has to
  // match the definition by hand, as nothing at link time compares them. Only the pointers are
  // kept, so the library must stay loaded as long as the Api is used.
  explicit Api(const Library& l)
      : leaf(l.function<std::int64_t(std::int64_t)>("leaf")),
        loop(l.function<std::int64_t(std::int64_t)>("loop")),
        chain(l.function<std::int64_t(int)>("chain")),
        throw_out(l.function<void(int)>("throw_out")),
        catch_inside(l.function<int(int)>("catch_inside")),
        spin_forever(l.function<void()>("spin_forever")),
        metered_side(l.function<std::int64_t(std::int64_t)>("metered_side")),
        plain_side(l.function<std::int64_t(std::int64_t)>("plain_side")),
        pending_fuel(l.function<std::int64_t()>("pending_fuel")),
        commit_now(l.function<void()>("commit_now")) {}
  std::int64_t (*leaf)(std::int64_t);
  std::int64_t (*loop)(std::int64_t);
  std::int64_t (*chain)(int);
  void (*throw_out)(int);
  int (*catch_inside)(int);
  void (*spin_forever)();
  std::int64_t (*metered_side)(std::int64_t);
  std::int64_t (*plain_side)(std::int64_t);
  std::int64_t (*pending_fuel)();
  void (*commit_now)();
};

const Api& api() {
  static Api a(library_a());
  return a;
}

// A generous budget and a known signature.
void reset(const Library& library) {
  *library.words().fuel = kPlenty;
  *library.words().signature = kSignature;
}

// What running something did to the exported words.
struct Effect {
  std::int64_t fuel;        // consumed
  std::uint64_t signature;  // xor-ed in
  bool operator==(const Effect&) const = default;
};
// Lets a failed EXPECT_EQ on two effects print their fields in readable form.
std::ostream& operator<<(std::ostream& out, const Effect& e) {
  return out << "{fuel " << e.fuel << ", signature " << e.signature << "}";
}
// Compares the global words before and after `run`, without resetting them. Fuel already pending
// on this thread is charged to `run` if it commits, and fuel still pending when `run` ends is
// missed. The xor of the two signatures leaves just the bits that changed: 1010 before and 0110
// after give 1100.
Effect effect_of(const Library& library, const std::function<void()>& run) {
  std::int64_t fuel = *library.words().fuel;
  std::uint64_t signature = *library.words().signature;
  run();
  return {fuel - *library.words().fuel, signature ^ *library.words().signature};
}

// Cost of one call of `leaf`; the calling thread must have nothing pending.
std::int64_t leaf_cost() {
  // Overwrites both words of library A, so a test that needs its own budget or signature must set
  // it after calling leaf_cost().
  reset(library_a());
  return effect_of(library_a(), [] { api().leaf(1); }).fuel;
}

TEST(FuelBudget, ExactlyZeroContinuesAndTheNextCommitExits) {
  std::int64_t cost = leaf_cost();
  ASSERT_GT(cost, 0);
  ChildResult child = run_in_child([cost] {
    *library_a().words().fuel = 3 * cost;
    // Leaf is straight-line code, so its argument does not alter its cost: the budget goes 3 *
    // cost, 2 * cost, cost, 0. Zero is not yet exhaustion; the fourth call takes the word to -cost
    // and ends the child.
    for (int i = 0; i < 3; ++i) api().leaf(i);
    std::printf("left %ld|", static_cast<long>(*library_a().words().fuel));
    api().leaf(4);
    std::printf("still running");
  });
  EXPECT_EQ(child.status, 87);
  // The exit message starts with a newline, so cutting at the first one keeps only what the child
  // printed itself.
  EXPECT_EQ(child.out.substr(0, child.out.find('\n')), "left 0|");
  EXPECT_EQ(child.out.find("still running"), std::string::npos);
}

TEST(FuelBudget, BudgetBelowZeroExitsAtTheFirstCommitWithFuelPending) {
  // INT64_MIN is the edge case: there is no room below it for a further subtraction, and the child
  // must still exit.
  for (std::int64_t budget : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    ChildResult child = run_in_child([budget] {
      // Commits whatever the thread had pending while the budget still allows it. Otherwise
      // commit_now() below would have something to subtract and the child would end before its
      // first message.
      api().leaf(0);
      *library_a().words().fuel = budget;
      api().commit_now();  // nothing pending
      std::printf("after empty commit|");
      api().leaf(1);
      std::printf("still running");
    });
    EXPECT_EQ(child.status, 87) << budget;
    EXPECT_EQ(child.out.substr(0, child.out.find('\n')), "after empty commit|") << budget;
    EXPECT_EQ(child.out.find("still running"), std::string::npos) << budget;
  }
}

TEST(FuelBudget, ExhaustionPrintsTheSignatureFlushesAndRunsExitHandlers) {
  ChildResult child = run_in_child([] {
    // Loaded first, as a host loads its plug-in: the handler registered after it runs before the
    // library's static destructors, metered code whose first commit ends the spent process.
    api();
    std::atexit([] { std::fputs("exit handler ran\n", stdout); });
    // No newline and no flush: the text reaches the parent only if exhaustion ends the process in
    // a way that writes out the stdio buffers.
    std::printf("unflushed");
    *library_a().words().signature = kSignature;
    *library_a().words().fuel = 0;
    api().leaf(0);  // one commit, fuel first: the printed signature lacks the leaf's constants
  });
  EXPECT_EQ(child.status, 87);
  EXPECT_EQ(child.out, "unflushed\nRuntime signature: 1311768467294899695\nexit handler ran\n");
}

// The first leaf exhausts the budget and starts the exit, the exit runs the handler, and the leaf
// inside it commits against a budget already below zero. That second exhaustion must end the
// process on the spot, neither returning to the handler nor starting the exit sequence again.
TEST(FuelBudget, MeteredCodeInExitHandlersEndsTheProcessAtItsCommit) {
  ChildResult child = run_in_child([] {
    std::atexit([] {
      api().leaf(7);  // commits fuel against the spent budget while the process ends
      std::fputs("handler done\n", stdout);
    });
    *library_a().words().fuel = 0;
    api().leaf(0);
  });
  EXPECT_EQ(child.status, 87);
  // The whole output is compared: one signature line, so the second exhaustion prints nothing, and
  // no "handler done". The expected number is read in this process, which works because the child
  // never sets the signature and the fuel check comes before the leaf's constants are xor-ed in.
  EXPECT_EQ(child.out, "\nRuntime signature: " + std::to_string(*library_a().words().signature) +
                           "\n");
}

TEST(FuelBudget, LoopThatNeverReturnsIsStopped) {
  ChildResult child = run_in_child([] {
    *library_a().words().fuel = 1000;
    api().spin_forever();
  });
  EXPECT_EQ(child.status, 87);
  // rfind with position 0 is a prefix test. The number after the prefix is left open.
  EXPECT_EQ(child.out.rfind("\nRuntime signature: ", 0), 0u) << child.out;
}

TEST(Commit, NothingPendingTouchesNeitherWord) {
  ChildResult child = run_in_child([] {
    // Clears the thread's pending fuel first, so that both commits below really are empty.
    api().leaf(0);
    *library_a().words().fuel = -5;  // a commit that subtracted anything would exit
    *library_a().words().signature = kSignature;
    api().commit_now();
    api().commit_now();
    std::printf("%ld %lu %ld", static_cast<long>(*library_a().words().fuel),
                static_cast<unsigned long>(*library_a().words().signature),
                static_cast<long>(api().pending_fuel()));
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "-5 1311768467294899695 0");
}

TEST(Commit, SameBlocksOnAnyNumberOfThreadsGiveTheSameTotals) {
  constexpr int kItems = 96;
  // Every item from 0 to 95 is done exactly once, whichever thread takes it. Fuel is added up and
  // signatures are xor-ed, and neither depends on order, so the totals must not depend on how the
  // items are shared out.
  auto run_items = [](int threads) {
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&next] {
        // fetch_add hands out each index once. Each worker stops at its first index of 96 or more,
        // so the counter runs past kItems by one per worker, which does no harm.
        for (int i; (i = next.fetch_add(1)) < kItems;) {
          api().loop(i % 7 + 1);
          api().leaf(i);
          api().metered_side(i % 5);
        }
      });
    }
    // Joining before the lambda returns makes sure that effect_of reads the words after the last
    // worker's last commit.
    for (auto& w : workers) w.join();
  };
  reset(library_a());
  Effect one = effect_of(library_a(), [&] { run_items(1); });
  EXPECT_GT(one.fuel, 0);
  for (int threads : {2, 8}) {
    // Repeated because threads interleave differently from run to run, and a lost update might not
    // show in a single round.
    for (int round = 0; round < 3; ++round) {
      reset(library_a());
      EXPECT_EQ(effect_of(library_a(), [&] { run_items(threads); }), one) << threads;
    }
  }
}

TEST(Commit, UnwindingLeavesFuelPendingUntilTheNextReturn) {
  // Also leaves the thread with nothing pending, so the amount read after the throw comes from
  // throw_out alone.
  std::int64_t cost = leaf_cost();
  reset(library_a());
  std::int64_t fuel = *library_a().words().fuel;
  std::uint64_t signature = *library_a().words().signature;
  EXPECT_THROW(api().throw_out(3), std::runtime_error);
  std::int64_t pending = api().pending_fuel();
  EXPECT_GT(pending, 0);
  EXPECT_EQ(*library_a().words().fuel, fuel);
  EXPECT_EQ(*library_a().words().signature, signature);
  // The leaf's return commits its own cost together with what the unwound frames left behind, for
  // example 40 pending and a leaf of 10 give 50.
  EXPECT_EQ(effect_of(library_a(), [] { api().leaf(0); }).fuel, pending + cost);
  EXPECT_EQ(api().pending_fuel(), 0);
}

TEST(Commit, CaughtFailureChargesTheUnwoundFrames) {
  reset(library_a());
  std::vector<std::int64_t> costs;
  for (int depth = 0; depth < 4; ++depth) {
    // The catching function returns normally, so its commit includes the frames that were unwound
    // and nothing stays pending. Costs should grow by a fixed step per frame, as in 100, 130, 160,
    // 190.
    costs.push_back(effect_of(library_a(), [depth] { api().catch_inside(depth); }).fuel);
    EXPECT_EQ(api().pending_fuel(), 0);
  }
  // Every extra frame runs the same blocks on its way in and out.
  EXPECT_GT(costs[1], costs[0]);
  EXPECT_EQ(costs[2] - costs[1], costs[1] - costs[0]);
  EXPECT_EQ(costs[3] - costs[2], costs[1] - costs[0]);
}

TEST(Signature, BlocksRunAnEvenNumberOfTimesCancelOut) {
  reset(library_a());
  // For size n the loop body runs n times and the header n + 1 times. A block's constant survives
  // the xor only if it ran an odd number of times, so n = 1 (body 1, header 2) matches n = 3 (3
  // and 4), while n = 2 (2 and 3) keeps the header's constant instead of the body's.
  auto effect = [](std::int64_t n) { return effect_of(library_a(), [n] { api().loop(n); }); };
  EXPECT_EQ(effect(1).signature, effect(3).signature);
  EXPECT_EQ(effect(1).signature, effect(5).signature);
  EXPECT_EQ(effect(2).signature, effect(4).signature);
  EXPECT_NE(effect(1).signature, effect(2).signature);
  // Fuel is a sum, so unlike the signature it does not cancel: four turns cost more than two.
  EXPECT_LT(effect(2).fuel, effect(4).fuel);
  Effect twice = effect_of(library_a(), [] {
    api().leaf(1);
    api().leaf(2);
  });
  EXPECT_EQ(twice.signature, 0u);
  EXPECT_GT(twice.fuel, 0);
}

TEST(ExportedWords, HoldTheirInitialValuesAfterLoading) {
  // Both libraries run a metered dynamic initialiser that allocates.
  for (const Library* l : {&library_a(), &library_b()}) {
    // Tests share the loaded libraries and change the live words, so the check uses the values the
    // Library object holds as initial.
    const Library::Values& initial = l->initial();
    EXPECT_EQ(initial.fuel, 10000);
    EXPECT_EQ(initial.signature, initial_signature(PELMO_FUEL_SEED));
    EXPECT_EQ(initial.current, 0);
    EXPECT_EQ(initial.peak, 0);
    EXPECT_EQ(initial.total, 0);
    EXPECT_EQ(l->function<std::int64_t()>("pending_fuel")(), 0);
    // The table holds i + sink for 16 entries, with sink still zero during loading, so the last
    // entry is 15. This proves that the allocating initialiser did run, which gives the zero
    // counters above their meaning.
    EXPECT_EQ(l->function<std::int64_t(int)>("load_time_entry")(15), 15);
  }
}

TEST(Signature, TwoBuildsOfTheSameSourceAgree) {
  EXPECT_EQ(library_a().initial_signature(), library_b().initial_signature());
  EXPECT_NE(library_a().initial_signature(), 0u);
  Api b(library_b());
  // Takes the Api as a parameter so that both builds go through the same calls in the same order.
  auto run = [](const Api& f) {
    f.leaf(1);
    f.loop(9);
    f.catch_inside(2);
    f.metered_side(17);
  };
  reset(library_a());
  reset(library_b());
  Effect on_a = effect_of(library_a(), [&] { run(api()); });
  Effect on_b = effect_of(library_b(), [&] { run(b); });
  EXPECT_EQ(on_a, on_b);
  EXPECT_GT(on_a.fuel, 0);
}

TEST(Separation, TemplateIsMeteredOnTheMeteredSideOnly) {
  const Library& l = library_a();
  reset(l);
  // The two sides must agree on the result, so the differences measured below come from metering
  // and not from different work.
  EXPECT_EQ(api().plain_side(300), api().metered_side(300));
  // The metered call just made has allocated, so the memory words are cleared before checking that
  // the plain side leaves the total at zero.
  l.reset_memory();
  Effect plain = effect_of(l, [] { api().plain_side(300); });
  // The outer parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_EQ(plain, (Effect{0, 0}));
  EXPECT_EQ(*l.words().total, 0);

  Effect small = effect_of(l, [] { api().metered_side(100); });
  Effect large = effect_of(l, [] { api().metered_side(300); });
  EXPECT_GT(small.fuel, 100);
  EXPECT_GT(large.fuel - small.fuel, 200);  // at least a block per element
  EXPECT_GT(*l.words().total, 0);
  // A total above zero with nothing current means that the metered side counted its allocations
  // and also their release.
  EXPECT_EQ(*l.words().current, 0);
}

TEST(Separation, ExplicitInstantiationIsMeteredOnTheMeteredSideOnly) {
  for (const Library* l : {&library_a(), &library_b()}) {
    auto metered = l->function<std::int64_t(std::int64_t)>("metered_explicit");
    auto plain = l->function<std::int64_t(std::int64_t)>("plain_explicit");
    reset(*l);
    EXPECT_EQ(metered(200), plain(200));
    EXPECT_EQ(effect_of(*l, [&] { plain(200); }), (Effect{0, 0}));
    EXPECT_GT(effect_of(*l, [&] { metered(200); }).fuel, 200);
  }
}

// The register-resident form (as chosen per function, and in every function) against the simple
// one that updates memory in every block, built from the same source with the same constants:
// the same fuel, signature and pending amounts, and the same exit (status and printed signature)
// at every budget.
TEST(Forms, RegisterResidentUpdatesMatchPerBlockMemoryUpdates) {
  static Library simple_library(METERED_LIB_SIMPLE);
  const Api simple(simple_library);
  struct Workload {
    const char* name;
    void (*run)(const Api&);
  };
  static const Workload kWorkloads[] = {
      {"leaf", [](const Api& f) { f.leaf(5); }},
      {"loop", [](const Api& f) { f.loop(37); }},
      {"call chain", [](const Api& f) { f.chain(6); }},
      {"caught failure", [](const Api& f) { f.catch_inside(3); }},
      {"failure out of the library, then a return",
       [](const Api& f) {
         // The exception leaves fuel pending in the library. The leaf that follows commits it, so
         // the measured effect covers the unwound frames as well.
         try {
           f.throw_out(2);
         } catch (const std::runtime_error&) {
         }
         f.leaf(1);
       }},
      {"template and allocation", [](const Api& f) { f.metered_side(40); }},
      {"mixed",
       [](const Api& f) {
         f.chain(3);
         f.loop(4);
         f.catch_inside(1);
         f.metered_side(9);
       }},
  };
  for (const Library* l : {&library_a(), &library_registers()}) {
    const Api mine(*l);
    for (const Workload& w : kWorkloads) {
      reset(*l);
      reset(simple_library);
      Effect registers = effect_of(*l, [&] { w.run(mine); });
      Effect memory = effect_of(simple_library, [&] { w.run(simple); });
      EXPECT_EQ(registers, memory) << w.name;
      EXPECT_GT(registers.fuel, 0) << w.name;
      // The words show only committed fuel; this also compares what each build still holds
      // uncommitted on this thread.
      EXPECT_EQ(mine.pending_fuel(), simple.pending_fuel()) << w.name;

      // Exhaustion at budgets spread over the run, including in the middle of the chain and while
      // a failure unwinds.
      for (std::int64_t budget = -1; budget <= registers.fuel; budget += registers.fuel / 9 + 1) {
        auto exhaust = [&](const Library& l, const Api& f) {
          return run_in_child([&] {
            *l.words().signature = kSignature;
            *l.words().fuel = budget;
            w.run(f);
            std::printf("finished with %ld", static_cast<long>(*l.words().fuel));
          });
        };
        ChildResult on_registers = exhaust(*l, mine);
        ChildResult on_memory = exhaust(simple_library, simple);
        EXPECT_EQ(on_registers.status, on_memory.status) << w.name << " " << budget;
        EXPECT_EQ(on_registers.out, on_memory.out) << w.name << " " << budget;
        // A budget equal to the cost ends at exactly zero, which still counts as finishing;
        // anything less must exit with 87.
        EXPECT_EQ(on_registers.status, budget < registers.fuel ? 87 : 0) << w.name << " " << budget;
      }
    }
  }
}

// Where a child given `budget` stops: its exit status, what it printed, and the consumption at
// the commit that exhausted the budget (exit handlers run on exhaustion; one prints how far below
// zero the budget went), or nothing when the run finished.
std::int64_t* watched_fuel = nullptr;
// atexit takes a plain function without arguments, so the word to read is passed through the
// global above. stop_at searches the output for the words "fuel left ", so the two must be changed
// together.
void print_fuel_left() { std::printf("\nfuel left %ld\n", static_cast<long>(*watched_fuel)); }

struct Stop {
  int status;
  std::string out;
  std::optional<std::int64_t> consumed;
};
Stop stop_at(const Library& library, const std::function<void()>& run, std::int64_t budget) {
  ChildResult child = run_in_child([&] {
    watched_fuel = library.words().fuel;
    std::atexit(print_fuel_left);
    *library.words().signature = kSignature;
    *library.words().fuel = budget;
    run();
  });
  Stop stop{child.status, child.out, std::nullopt};
  if (std::size_t at = child.out.rfind("fuel left "); at != std::string::npos) {
    // The marker is 10 characters long, and stoll stops at the newline after the number. Budget
    // minus the remainder gives the consumption: a budget of -1 that ends at -6 has consumed 5.
    stop.consumed = budget - std::stoll(child.out.substr(at + 10));
  }
  return stop;
}

// The two forms against each other at every commit: starting below zero, each budget is the
// consumption at which the previous one ran out, so every commit of the run exhausts once, and
// both forms must stop at the same commit with the same signature. Recursion, mutual recursion,
// musttail chains, pure helpers (which the optimiser believes touch no memory), computed gotos,
// jump tables, big functions, call-free loops after calls into unmetered code, and a loop whose
// calls (of the runtime's routines) need no flush but add to the thread's word.
TEST(Forms, AgreeAtEveryCommit) {
  static Library simple_library(METERED_LIB_SIMPLE);
  const Api simple(simple_library);
  auto memory_run = simple_library.function<std::int64_t(int, std::int64_t)>("workload");
  struct Workload {
    const char* name;
    int which;
    std::int64_t n;
  };
  static const Workload kWorkloads[] = {
      {"recursion", 0, 20},     {"mutual recursion", 1, 20},
      {"musttail", 2, 30},      {"pure chain", 3, 15},
      {"computed goto", 4, 50}, {"jump-table loop", 5, 200},
      {"big function", 6, 100}, {"call-free loop after unmetered calls", 7, 40000},
      {"loop calling only routines that charge", 8, 20000},
  };
  for (const Library* l : {&library_a(), &library_registers()}) {
    auto registers_run = l->function<std::int64_t(int, std::int64_t)>("workload");
    reset(*l);
    reset(simple_library);
    Api(*l).commit_now();
    simple.commit_now();
    for (const Workload& w : kWorkloads) {
      int commits = 0;
      for (std::int64_t budget = -1;;) {
        Stop on_registers = stop_at(*l, [&] { registers_run(w.which, w.n); }, budget);
        Stop on_memory = stop_at(simple_library, [&] { memory_run(w.which, w.n); }, budget);
        EXPECT_EQ(on_registers.status, on_memory.status) << w.name << " " << budget;
        EXPECT_EQ(on_registers.out, on_memory.out) << w.name << " " << budget;
        if (on_registers.out != on_memory.out || on_memory.status != 87) break;
        ASSERT_TRUE(on_memory.consumed.has_value()) << w.name << " " << budget;
        ASSERT_GT(*on_memory.consumed, budget) << w.name;
        budget = *on_memory.consumed;
        ++commits;
      }
      EXPECT_GT(commits, 0) << w.name;
      EXPECT_EQ(registers_run(w.which, w.n), memory_run(w.which, w.n)) << w.name;
    }
  }
}

TEST(ExportedSymbols, MeteredLibraryExportsExactlyItsInterface) {
  std::set<std::string> exported = defined_symbols(NM_TOOL, METERED_LIB_A, /*dynamic=*/true);
  std::set<std::string> expected = {"leaf",
                                    "loop",
                                    "chain",
                                    "throw_out",
                                    "catch_inside",
                                    "spin_forever",
                                    "metered_side",
                                    "plain_side",
                                    "metered_explicit",
                                    "plain_explicit",
                                    "load_time_entry",
                                    "call_new",
                                    "call_delete_sized",
                                    "call_new_array",
                                    "call_delete_array",
                                    "call_delete_unsized",
                                    "call_delete_aligned_unsized",
                                    "shared_malloc",
                                    "malloc_through_pointers",
                                    "call_new_aligned",
                                    "call_delete_aligned",
                                    "call_new_nothrow",
                                    "call_malloc",
                                    "call_calloc",
                                    "call_realloc",
                                    "call_free",
                                    "call_aligned_alloc",
                                    "call_posix_memalign",
                                    "release_foreign",
                                    "new_refuses",
                                    "vector_refuses",
                                    "plain_malloc",
                                    "plain_free",
                                    "pending_fuel",
                                    "commit_now",
                                    "workload",
                                    "call_glibc_allocation",
                                    "resize_stated"};
  for (const auto& counter : abi::kExportedCounters) {
    if (counter.owner == "metering") expected.emplace(counter.name);
  }
  EXPECT_EQ(exported, expected);

  const Counters& w = library_a().words();
  for (const void* word : {static_cast<const void*>(w.fuel), static_cast<const void*>(w.signature),
                           static_cast<const void*>(w.current), static_cast<const void*>(w.peak),
                           static_cast<const void*>(w.total)}) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(word) % 8, 0u);
  }
}

}  // namespace
}  // namespace pelmo::metering::testing
