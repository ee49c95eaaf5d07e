// The device-side fuel state of the challenge module, driven by launching finalize_kernel
// directly, and the PTX build's exported names.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "challenges/vector_search/kernel_contract.h"
#include "sim/module_globals.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/safe/launch/launch.h"
#include "simdev/control.h"

namespace pelmo::challenges::vector_search::kernels {
namespace {

using gpu::driver::safe::CudaContext;
using gpu::driver::safe::CudaFunction;
using gpu::driver::safe::CudaModule;
using gpu::driver::safe::CudaStream;
using gpu::driver::safe::ModuleFile;
using test_support::read_global;
using test_support::write_global;

// Gives each test the module and its finalize kernel. The fuel counter, budget and signature are
// module globals, so they carry over from one launch to the next within a test, and the tests
// below rely on that.
class FinalizeKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = CudaContext::create(0);
    ASSERT_TRUE(context) << context.error();
    context_ = std::move(*context);
    stream_ = context_->default_stream();
    auto module = context_->load_module(ModuleFile{PELMO_VECTOR_SEARCH_MODULE_PATH});
    ASSERT_TRUE(module) << module.error();
    module_ = std::move(*module);
    auto function = module_->load_function(kFinalizeKernel);
    ASSERT_TRUE(function) << function.error();
    finalize_ = std::move(*function);
  }
  // Also runs when SetUp stopped at a failed assertion, in which case module_ may still be null.
  // The signature word is not reset here, so a test that needs a known start has to save and
  // restore it.
  void TearDown() override {
    if (!module_) return;
    write_global(*module_, kFuelUsedGlobal, 0);
    write_global(*module_, kFuelBudgetGlobal, kUnlimitedBudget);
  }

  struct Outcome {
    std::uint64_t word, exhausted;
  };
  // One run of finalize_kernel with `pending` fuel, as a fuel-checked launch makes it.
  Outcome finalize(std::uint64_t pending) {
    const std::vector<std::uint64_t> pending_values = {pending};
    auto d_pending = stream_->memcpy_stod(pending_values);
    auto d_word = stream_->alloc_zeros<std::uint64_t>(1);
    auto d_exhausted = stream_->alloc_zeros<std::uint64_t>(1);
    EXPECT_TRUE(d_pending && d_word && d_exhausted);
    auto args = stream_->begin_launch(finalize_);
    // The arguments are positional: pending fuel, then the signature word, then the exhaustion
    // flag.
    args.add_write_arg(*d_pending).add_write_arg(*d_word).add_write_arg(*d_exhausted);
    // One block of one thread, so the pending fuel is added to the counter once per launch.
    EXPECT_TRUE(args.launch({{1, 1, 1}, {1, 1, 1}, 0}));
    return {stream_->memcpy_dtov(*d_word)->at(0), stream_->memcpy_dtov(*d_exhausted)->at(0)};
  }

  abi::Shared<CudaContext> context_;
  abi::Shared<CudaStream> stream_;
  abi::Shared<CudaModule> module_;
  CudaFunction finalize_;
};

TEST_F(FinalizeKernelTest, BudgetIsUnlimitedUntilTheHostSetsOne) {
  EXPECT_EQ(read_global(*module_, kFuelBudgetGlobal), kUnlimitedBudget);
  EXPECT_EQ(read_global(*module_, kFuelUsedGlobal), 0u);
  EXPECT_NE(read_global(*module_, kSignatureGlobal), 0u);
  // The third value already takes the sum past 64 bits (2^40 + UINT64_MAX) and the fourth adds to
  // a full counter. Neither may raise the flag while the budget is unlimited.
  for (std::uint64_t pending : {std::uint64_t{0}, std::uint64_t{1} << 40, UINT64_MAX, UINT64_MAX}) {
    EXPECT_EQ(finalize(pending).exhausted, 0u) << pending;
  }
  EXPECT_EQ(read_global(*module_, kFuelUsedGlobal), UINT64_MAX);  // saturated, not wrapped
}

TEST_F(FinalizeKernelTest, FlagsExhaustionOnceTheCounterExceedsTheBudget) {
  write_global(*module_, kFuelBudgetGlobal, 10);
  // `used` is the running total against a budget of 10: 4, then exactly 10, which still passes,
  // then 11, which is over. The last step adds nothing and is flagged all the same, because the
  // total is compared and not the step.
  constexpr struct {
    std::uint64_t pending, used, exhausted;
  } kSteps[] = {{4, 4, 0}, {6, 10, 0}, {1, 11, 1}, {0, 11, 1}};
  for (const auto& step : kSteps) {
    Outcome outcome = finalize(step.pending);
    EXPECT_EQ(outcome.exhausted, step.exhausted) << step.used;
    EXPECT_EQ(read_global(*module_, kFuelUsedGlobal), step.used);
  }
  // A budget raised later lets launches through again.
  write_global(*module_, kFuelBudgetGlobal, 100);
  // The counter still stands at 11, now below 100, so the flag is worked out afresh at each launch
  // and does not stick.
  EXPECT_EQ(finalize(0).exhausted, 0u);
}

TEST_F(FinalizeKernelTest, SignatureWordFollowsTheSequenceOfPendingFuel) {
  // Read rather than assumed, so that the replay below can start from the same word.
  const std::uint64_t initial = read_global(*module_, kSignatureGlobal);
  std::vector<std::uint64_t> words;
  for (std::uint64_t pending : {5u, 5u, 0u}) {
    words.push_back(finalize(pending).word);
    EXPECT_EQ(read_global(*module_, kSignatureGlobal), words.back());
  }
  // Equal pending fuel (5 and 5) still gives different words, since each word also depends on the
  // one before it; a launch with 0 pending changes the word too.
  EXPECT_NE(words[0], words[1]);
  EXPECT_NE(words[1], words[2]);

  // The same sequence from the same start gives the same words.
  write_global(*module_, kSignatureGlobal, initial);
  // Replays 5, 5, 0. Only the signature was put back: the fuel counter goes on from 10, so equal
  // words also show that the total used does not enter into them.
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(finalize(i < 2 ? 5 : 0).word, words[i]) << i;
  }
}

// Searches the PTX as text and needs no device, hence no fixture. Without a PTX build the test is
// skipped, not failed.
TEST(VectorSearchPtx, DeclaresTheKernelsAndGlobals) {
  const std::string path = PELMO_VECTOR_SEARCH_PTX_PATH;
  if (path.empty()) GTEST_SKIP() << "nvcc was not found; no PTX is built";
  std::ifstream file(path);
  ASSERT_TRUE(file) << path;
  std::stringstream text;
  text << file.rdbuf();
  for (const char* kernel :
       {kGenerateClusters, kGenerateVectors, kEvaluateTotalDistance, kFinalizeKernel}) {
    // The opening parenthesis ends the name, so a kernel whose name merely starts the same way
    // does not match.
    EXPECT_NE(text.str().find(std::string(".entry ") + kernel + "("), std::string::npos) << kernel;
  }
  for (const char* global : {kFuelUsedGlobal, kFuelBudgetGlobal, kSignatureGlobal}) {
    EXPECT_NE(text.str().find(std::string(".u64 ") + global), std::string::npos) << global;
  }
  // Every f32 operation is rounded on its own, as in the simulator build.
  EXPECT_EQ(text.str().find("fma.rn.f32"), std::string::npos);
}

}  // namespace
}  // namespace pelmo::challenges::vector_search::kernels
