// Device code metered on the simulated device: a kernel's fuel follows the work its threads do,
// reaches the module's counters at a fuel-checked launch and is held to the module's budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "challenges/vector_search/kernel_contract.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/safe/launch/launch.h"
#include "sim/module_globals.h"

namespace pelmo::challenges::vector_search::kernels {
namespace {

using gpu::driver::safe::CudaContext;
using gpu::driver::safe::CudaFunction;
using gpu::driver::safe::CudaModule;
using gpu::driver::safe::CudaStream;
using gpu::driver::safe::ModuleFile;
using test_support::read_global;
using test_support::write_global;

class DeviceMeteringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = CudaContext::create(0);
    ASSERT_TRUE(context) << context.error();
    context_ = std::move(*context);
    stream_ = context_->fuel_check_stream();
    auto module = context_->load_module(ModuleFile{PELMO_SPIN_MODULE_PATH});
    ASSERT_TRUE(module) << module.error();
    module_ = std::move(*module);
    auto function = module_->load_function("spin");
    ASSERT_TRUE(function) << function.error();
    spin_ = std::move(*function);
  }

  struct Counters {
    std::uint64_t fuel, signature;
    bool operator==(const Counters&) const = default;
  };
  // The counters' change over one fuel-checked launch of spin(n) on `threads` threads, and
  // whether the launch succeeded.
  Counters spin(unsigned n, unsigned blocks, unsigned threads, bool* launched = nullptr) {
    write_global(*module_, kFuelUsedGlobal, 0);
    write_global(*module_, kSignatureGlobal, 0);
    auto out = stream_->alloc_zeros<std::uint32_t>(blocks * threads);
    EXPECT_TRUE(out) << out.error();
    auto args = stream_->begin_launch(spin_);
    args.add_value_arg(n).add_write_arg(*out);
    auto result = args.launch({{blocks, 1, 1}, {threads, 1, 1}, 0});
    if (launched != nullptr) *launched = result.has_value();
    return {read_global(*module_, kFuelUsedGlobal), read_global(*module_, kSignatureGlobal)};
  }

  abi::Shared<CudaContext> context_;
  abi::Shared<CudaStream> stream_;
  abi::Shared<CudaModule> module_;
  CudaFunction spin_;
};

TEST_F(DeviceMeteringTest, FuelIsLinearInTheLoopCountAndInTheThreads) {
  const std::uint64_t base = spin(0, 1, 1).fuel;
  const std::uint64_t per_round = spin(1, 1, 1).fuel - base;
  ASSERT_GT(base, 0u);
  ASSERT_GT(per_round, 0u);
  for (unsigned n : {2u, 10u, 100u, 1000u, 100000u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(spin(n, 1, 1).fuel, base + per_round * n);
  }
  // Every thread pays for itself: 2 blocks of 32 threads cost 64 lone threads' worth.
  EXPECT_EQ(spin(10, 2, 32).fuel, 64 * (base + per_round * 10));
}

TEST_F(DeviceMeteringTest, TheSignatureFollowsThePathAndRepeats) {
  const Counters once = spin(10, 2, 32);
  EXPECT_EQ(spin(10, 2, 32), once);
  EXPECT_NE(spin(11, 2, 32).signature, once.signature);
  // Threads that ran the same blocks do not cancel each other out.
  EXPECT_NE(spin(0, 1, 2).signature, 0u);
}

TEST_F(DeviceMeteringTest, ALaunchOverTheBudgetRanOutOfFuel) {
  const std::uint64_t cost = spin(100, 1, 4).fuel;
  for (auto [budget, ok] : {std::pair{cost, true}, std::pair{cost - 1, false}}) {
    SCOPED_TRACE(budget);
    write_global(*module_, kFuelBudgetGlobal, budget);
    bool launched = false;
    spin(100, 1, 4, &launched);
    EXPECT_EQ(launched, ok);
  }
  write_global(*module_, kFuelBudgetGlobal, kUnlimitedBudget);
}

}  // namespace
}  // namespace pelmo::challenges::vector_search::kernels
