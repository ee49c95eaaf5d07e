// Move, self-move and release-exactly-once of every owner type of the object model.
//
// Each owner is checked the same way: moving leaves the source empty and the target owning;
// moving onto itself changes nothing; moving onto a live owner releases the target's old
// resource once; and destroying all of them releases every resource exactly once (counted in
// the simulated driver's call log).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "gpu/driver/safe/core/external_memory.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/slice.h"
#include "gpu/driver/safe/core/stream.h"
#include "sim/fixture.h"
#include "sim/owner_checks.h"
#include "sim/test_modules.h"

namespace pelmo::gpu::driver::safe {
namespace {

using gpu::testing::check_moves;
using testing::count;
using OwnershipTest = testing::SimTest;

// How many times `entry` was called since the log was last cleared.
auto calls_of(const char* entry) {
  return [entry] { return count(entry); };
}

// Counts owners that gave up their share of `held` (one handle of which the caller keeps): the
// owners made so far less the shares still out.
template <class T>
struct ReleasedShares {
  const abi::Shared<T>& held;
  std::size_t made = 0;
  std::size_t operator()() const { return made + 1 - held.use_count(); }
};

TEST_F(OwnershipTest, EventAndSlice) {
  check_moves(
      "CudaEvent", [&] { return *ctx_->new_event(); }, [](const CudaEvent& e) { return bool(e); },
      calls_of("cuEventDestroy_v2"));
  auto stream = ctx_->default_stream();
  check_moves(
      "CudaSlice", [&] { return *stream->alloc<float>(4); },
      [](const CudaSlice<float>& s) { return bool(s); }, calls_of("cuMemFreeAsync"));
}

TEST_F(OwnershipTest, SharedStreamAndModuleReleaseOnTheirLastHandle) {
  auto stream = ctx_->new_stream();
  ASSERT_TRUE(stream);
  check_moves(
      "Shared<CudaStream>", [&] { return *ctx_->new_stream(); },
      [](const abi::Shared<CudaStream>& s) { return bool(s); },
      calls_of("cuStreamDestroy_v2"));
  check_moves(
      "Shared<CudaModule>",
      [&] { return *ctx_->load_module(ModuleFile{testing::kNoFinalizeModule}); },
      [](const abi::Shared<CudaModule>& m) { return bool(m); },
      calls_of("cuModuleUnload"));

  // Copies share: only the last handle releases.
  simdev_log_clear();
  abi::Shared<CudaStream> copy = *stream;
  EXPECT_EQ(copy.use_count(), 2u);
  stream->reset();
  EXPECT_EQ(count("cuStreamDestroy_v2"), 0u);
  copy.reset();
  EXPECT_EQ(count("cuStreamDestroy_v2"), 1u);
}

TEST_F(OwnershipTest, FunctionHoldsItsModule) {
  auto module = ctx_->load_module(ModuleFile{testing::kNoFinalizeModule});
  ASSERT_TRUE(module) << module.error();
  ReleasedShares<CudaModule> module_shares{*module};
  check_moves(
      "CudaFunction",
      [&] {
        ++module_shares.made;
        return *(*module)->load_function("fill_u32");
      },
      [](const CudaFunction& f) { return f.function_handle() != nullptr && bool(f.module()); },
      std::ref(module_shares));
  simdev_log_clear();
  auto function = (*module)->load_function("fill_u32");
  ASSERT_TRUE(function);
  module->reset();
  EXPECT_EQ(count("cuModuleUnload"), 0u) << "the function keeps its module alive";
  *function = CudaFunction();
  EXPECT_EQ(count("cuModuleUnload"), 1u);
}

// The utility owners are made from handles the simulated driver does not know (it does not
// simulate graphs or external memory); their releases then fail, which must be recorded, not
// thrown, and must still happen exactly once. Each gets a context object of its own, whose share
// count tells how many owners gave theirs up.
TEST_F(OwnershipTest, UtilityOwners) {
  auto fake = [](std::uintptr_t v) { return reinterpret_cast<void*>(v); };

  auto stream = ctx_->default_stream();
  ReleasedShares<CudaStream> stream_shares{stream};
  check_moves(
      "CudaGraph",
      [&] {
        ++stream_shares.made;
        return CudaGraph(stream, static_cast<sys::CUgraph>(fake(0x1000)),
                         static_cast<sys::CUgraphExec>(fake(0x2000)));
      },
      [](const CudaGraph& g) { return g.graph_handle() != nullptr; }, std::ref(stream_shares));
  EXPECT_NE(ctx_->pending_error(), 0u) << "the failed destroys were recorded";
  (void)ctx_->check_err();

  ReleasedShares<CudaContext> context_shares{ctx_};
  check_moves(
      "ExternalMemory",
      [&] {
        ++context_shares.made;
        return ExternalMemory(ctx_, static_cast<sys::CUexternalMemory>(fake(0x3000)), 64, -1);
      },
      [](const ExternalMemory& m) { return m.external_memory_handle() != nullptr; },
      std::ref(context_shares));
  EXPECT_NE(ctx_->pending_error(), 0u);

  check_moves(
      "MappedBuffer",
      [&] {
        // A recorded failure of an earlier release would stop new_event here.
        (void)ctx_->check_err();
        auto event = ctx_->new_event();
        EXPECT_TRUE(event) << event.error();
        // A real allocation stands in for the mapping, so its free succeeds.
        return MappedBuffer(
            ExternalMemory(ctx_, static_cast<sys::CUexternalMemory>(fake(0x3000)), 64, -1),
            std::move(*event), ctx_->default_stream(), *result::malloc_sync(64), 64);
      },
      [](const MappedBuffer& b) { return b.device_address() != 0; }, calls_of("cuMemFree_v2"));
  (void)ctx_->check_err();
}

// Shared<T> itself, on a plain counted object.
struct Counted : abi::RefCounted {
  explicit Counted(std::atomic<int>* destroyed) : destroyed(destroyed) {}
  ~Counted() { destroyed->fetch_add(1); }
  std::atomic<int>* destroyed;
};

TEST(SharedHandle, MoveSelfMoveAndRawRoundTrip) {
  std::atomic<int> destroyed{0};
  {
    auto a = abi::Shared<Counted>::make(&destroyed);
    EXPECT_EQ(sizeof(a), sizeof(void*));
    EXPECT_EQ(a.use_count(), 1u);
    auto& alias = a;
    a = std::move(alias);
    EXPECT_TRUE(a);
    a = alias;  // self-copy
    EXPECT_EQ(a.use_count(), 1u);

    auto b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.use_count(), 1u);

    Counted* raw = abi::Shared<Counted>(b).into_raw();
    EXPECT_EQ(b.use_count(), 2u) << "into_raw keeps its reference";
    auto back = abi::Shared<Counted>::from_raw(raw);
    EXPECT_EQ(back, b);
    EXPECT_EQ(b.use_count(), 2u) << "from_raw takes it over without adding one";

    auto shared = abi::Shared<Counted>::share(raw);
    EXPECT_EQ(b.use_count(), 3u);
    back.reset();
    shared.reset();
    EXPECT_EQ(destroyed.load(), 0);
  }
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(SharedHandle, ConcurrentReleasesDestroyExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> destroyed{0};
    std::vector<abi::Shared<Counted>> handles(8, abi::Shared<Counted>::make(&destroyed));
    std::vector<std::thread> threads;
    for (auto& handle : handles) {
      threads.emplace_back([h = std::move(handle)]() mutable {
        for (int i = 0; i < 100; ++i) abi::Shared<Counted> copy = h;
        h.reset();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(destroyed.load(), 1);
  }
}

}  // namespace
}  // namespace pelmo::gpu::driver::safe
