// Device-code metering, in two passes over a kernel module (one that defines
// __pelmo_device_commit, see simdev/include/simdev/device_metering.h for the counting rule):
//
//   at the start of the pipeline, on the IR as the front end left it, every block of the
//   module's own functions (marked by pelmo_add_kernel_module's annotation) gets a call
//   __pelmo_device_block(cost, constant), and every return of a kernel a call
//   __pelmo_device_exit(). The calls touch only memory nothing else sees, so the optimiser keeps
//   them, in order, through inlining, unrolling and every other transformation: each executed
//   copy of a block still reports it once.
//   at the start of the optimiser's second half (after inlining, before the loop optimisations
//   and the vectorizer; in the GPU build at the end of the pipeline), each function that holds
//   such calls gets two pending words in registers: a block call becomes an add and an exclusive
//   or, an exit call a commit of both words (which are then 0 again), and a function that is no
//   kernel commits before its returns (a device function that the inliner left alone). What
//   follows sees plain arithmetic on two values that nothing else reads: it may fold a loop's
//   constants into one, vectorize the loop with the counts as reductions, and keeps the sums
//   exact, since every transformation keeps values.
//   at the end of the pipeline, the counts of loops still scalar are hidden from the code
//   generator's induction rewriting (DeviceCountShapes).
//
// Choosing the blocks at the start makes the count a property of the source and the front end,
// the same for the simulator's host module and for the GPU build.
#include "device.h"
#include "kernel_checks.h"

#include <cstdint>
#include <string>

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/ErrorHandling.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/TargetParser/Triple.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"
#include "instruction_count.h"
#include "metering/block_constant.h"

using namespace llvm;

namespace pelmo::fuel_pass {
namespace {

cl::opt<std::string> cost_table(
    "fuel-device-cost-table", cl::init(""),
    cl::desc("Write the metered blocks of a kernel module (function, block, cost, one a line) to "
             "this file, for comparing the builds of one module"));

// For measuring what metering adds (bench/device_metering): the blocks are chosen as usual, so the
// optimiser shapes the code as in a metered build, but nothing is counted or committed.
cl::opt<bool> markers_only(
    "fuel-device-markers-only", cl::init(false), cl::Hidden,
    cl::desc("Drop the device metering's counts and commits at the end of the pipeline (for "
             "measuring their cost; the module is not metered)"));

constexpr std::uint64_t kSeed = PELMO_FUEL_SEED;
constexpr StringLiteral kCommit = "__pelmo_device_commit";
constexpr StringLiteral kBlock = "__pelmo_device_block";
constexpr StringLiteral kExit = "__pelmo_device_exit";
// Source annotations (pelmo_add_kernel_module, simdev/kernel.h).
constexpr StringLiteral kCodeMark = "pelmo.device_code";
constexpr StringLiteral kKernelMark = "pelmo.kernel";
// What the first pass leaves for the second.
constexpr StringLiteral kDeviceFlag = "pelmo.device";
constexpr StringLiteral kKernelAttribute = "pelmo-device-kernel";
constexpr StringLiteral kCountTag = "pelmo.device.count";
// The host metering's flag: set, it leaves the module alone.
constexpr StringLiteral kMeteredFlag = "pelmo.metered";

bool is_device_module(const Module& module) {
  const Function* commit = module.getFunction(kCommit);
  return commit != nullptr && !commit->isDeclaration();
}

// The instructions that do work, as host code counts them; a block that only ends counts too
// (a thread's last block is where it commits).
std::uint64_t block_cost(const BasicBlock& block) { return working_instructions(block); }

StringRef annotation_text(const Constant* value) {
  const auto* global = dyn_cast<GlobalVariable>(value->stripPointerCasts());
  if (global == nullptr || !global->hasInitializer()) return {};
  const auto* data = dyn_cast<ConstantDataSequential>(global->getInitializer());
  return data != nullptr && data->isCString() ? data->getAsCString() : StringRef();
}

// The functions marked as the module's code and as kernels; the marks are taken out of
// llvm.global.annotations, which would otherwise keep every marked function alive.
void take_marks(Module& module, SmallPtrSetImpl<Function*>& code,
                SmallPtrSetImpl<Function*>& kernels) {
  GlobalVariable* annotations = module.getNamedGlobal("llvm.global.annotations");
  if (annotations == nullptr || !annotations->hasInitializer()) return;
  const auto* entries = dyn_cast<ConstantArray>(annotations->getInitializer());
  if (entries == nullptr) return;
  SmallVector<Constant*, 16> kept;
  for (const Use& use : entries->operands()) {
    auto* entry = cast<Constant>(use.get());
    auto* function = entry->getNumOperands() >= 2
                         ? dyn_cast<Function>(entry->getOperand(0)->stripPointerCasts())
                         : nullptr;
    const StringRef text =
        function != nullptr ? annotation_text(cast<Constant>(entry->getOperand(1))) : "";
    if (text == kCodeMark) {
      code.insert(function);
    } else if (text == kKernelMark) {
      kernels.insert(function);
    } else {
      kept.push_back(entry);
    }
  }
  if (kept.size() == entries->getNumOperands()) return;
  if (kept.empty()) {
    annotations->eraseFromParent();
    return;
  }
  auto* type = ArrayType::get(entries->getType()->getElementType(), kept.size());
  auto* replacement = new GlobalVariable(module, type, false, annotations->getLinkage(),
                                         ConstantArray::get(type, kept), "", annotations);
  replacement->setSection(annotations->getSection());
  replacement->takeName(annotations);
  annotations->eraseFromParent();
}

// Kernels of the GPU build, as the NVPTX back end knows them.
void add_ptx_kernels(Module& module, SmallPtrSetImpl<Function*>& kernels) {
  for (Function& function : module) {
    if (function.getCallingConv() == CallingConv::PTX_Kernel) kernels.insert(&function);
  }
  const NamedMDNode* annotations = module.getNamedMetadata("nvvm.annotations");
  if (annotations == nullptr) return;
  for (const MDNode* node : annotations->operands()) {
    if (node->getNumOperands() < 2) continue;
    const auto* what = dyn_cast<MDString>(node->getOperand(1));
    const auto* value = dyn_cast_or_null<ValueAsMetadata>(node->getOperand(0).get());
    if (what == nullptr || what->getString() != "kernel" || value == nullptr) continue;
    if (auto* function = dyn_cast<Function>(value->getValue())) kernels.insert(function);
  }
}

// Calls the optimiser keeps and keeps in order, and moves nothing else across.
FunctionCallee declare_marker(Module& module, StringRef name, ArrayRef<Type*> params) {
  auto* type = FunctionType::get(Type::getVoidTy(module.getContext()), params, false);
  FunctionCallee callee = module.getOrInsertFunction(name, type);
  auto* function = cast<Function>(callee.getCallee());
  function->setMemoryEffects(MemoryEffects::inaccessibleMemOnly());
  function->setDoesNotThrow();
  function->setWillReturn();
  function->addFnAttr(Attribute::NoSync);
  function->addFnAttr(Attribute::NoCallback);
  return callee;
}

struct DeviceBlocks : PassInfoMixin<DeviceBlocks> {
  PreservedAnalyses run(Module& module, ModuleAnalysisManager&) {
    if (!is_device_module(module) || module.getModuleFlag(kDeviceFlag) != nullptr) {
      return PreservedAnalyses::all();
    }
    module.addModuleFlag(Module::Max, kDeviceFlag, 1);
    SmallPtrSet<Function*, 16> code, kernels;
    take_marks(module, code, kernels);
    if (Triple(module.getTargetTriple()).isNVPTX()) add_ptx_kernels(module, kernels);
    for (Function* kernel : kernels) kernel->addFnAttr(kKernelAttribute);

    auto* i64 = Type::getInt64Ty(module.getContext());
    FunctionCallee block_call = declare_marker(module, kBlock, {i64, i64});
    FunctionCallee exit_call = declare_marker(module, kExit, {});
    std::string table;
    raw_string_ostream rows(table);
    for (Function& function : module) {
      if (function.isDeclaration() || !code.contains(&function)) continue;
      std::uint64_t ordinal = 0;
      for (BasicBlock& block : function) {
        const std::uint64_t cost = block_cost(block);
        rows << function.getName() << ' ' << ordinal << ' ' << cost << '\n';
        const std::uint64_t constant =
            metering::block_constant(kSeed, function.getName(), ordinal++);
        IRBuilder<> at(&block, block.getFirstInsertionPt());
        at.CreateCall(block_call, {at.getInt64(cost), at.getInt64(constant)});
      }
      if (!kernels.contains(&function)) continue;
      for (BasicBlock& block : function) {
        if (auto* ret = dyn_cast<ReturnInst>(block.getTerminator())) {
          IRBuilder<>(ret).CreateCall(exit_call);
        }
      }
    }
    if (!cost_table.empty()) {
      std::error_code error;
      raw_fd_ostream out(cost_table, error);
      if (error) report_fatal_error(Twine("cannot write ") + cost_table + ": " + error.message());
      out << table;
    }
    return PreservedAnalyses::none();
  }
};

struct DeviceCommits : PassInfoMixin<DeviceCommits> {
  // The host module's markers go before the vectorizer (early); the GPU build's at the end of the
  // pipeline, where the markers keep each block's add and exclusive or apart from the
  // optimiser's later choices (the PTX check holds a block to those two instructions).
  explicit DeviceCommits(bool early) : early_(early) {}

  PreservedAnalyses run(Module& module, ModuleAnalysisManager&) {
    if (module.getModuleFlag(kDeviceFlag) == nullptr) return PreservedAnalyses::all();
    if (early_ == Triple(module.getTargetTriple()).isNVPTX()) return PreservedAnalyses::all();
    if (module.getModuleFlag(kMeteredFlag) == nullptr) {
      module.addModuleFlag(Module::Max, kMeteredFlag, 1);
    }
    Function* block_marker = module.getFunction(kBlock);
    Function* exit_marker = module.getFunction(kExit);
    Function* commit = module.getFunction(kCommit);
    SmallVector<Function*, 16> functions;
    SmallPtrSet<Function*, 16> seen;
    for (Function* marker : {block_marker, exit_marker}) {
      if (marker == nullptr) continue;
      for (User* user : marker->users()) {
        auto* call = dyn_cast<CallInst>(user);
        if (call != nullptr && seen.insert(call->getFunction()).second) {
          functions.push_back(call->getFunction());
        }
      }
    }
    for (Function* function : functions) {
      if (markers_only) {
        drop_markers(*function, block_marker, exit_marker);
      } else {
        lay_out(*function, block_marker, exit_marker, commit, early_);
      }
    }
    for (Function* marker : {block_marker, exit_marker}) {
      if (marker != nullptr && marker->use_empty()) marker->eraseFromParent();
    }
    return PreservedAnalyses::none();
  }

 private:
  bool early_;

  static void drop_markers(Function& function, Function* block_marker, Function* exit_marker) {
    SmallVector<CallInst*, 64> markers;
    for (Instruction& instruction : instructions(function)) {
      auto* call = dyn_cast<CallInst>(&instruction);
      Function* callee = call != nullptr ? call->getCalledFunction() : nullptr;
      if (callee != nullptr && (callee == block_marker || callee == exit_marker)) {
        markers.push_back(call);
      }
    }
    for (CallInst* call : markers) call->eraseFromParent();
  }

  static void lay_out(Function& function, Function* block_marker, Function* exit_marker,
                      Function* commit, bool early) {
    auto* i64 = Type::getInt64Ty(function.getContext());
    BasicBlock& entry = function.getEntryBlock();
    IRBuilder<> at(&entry, entry.getFirstInsertionPt());
    AllocaInst* fuel = at.CreateAlloca(i64, nullptr, "pelmo.device.fuel");
    AllocaInst* signature = at.CreateAlloca(i64, nullptr, "pelmo.device.signature");
    at.CreateStore(at.getInt64(0), fuel);
    at.CreateStore(at.getInt64(0), signature);
    auto commit_before = [&](Instruction* where) {
      IRBuilder<> b(where);
      b.CreateCall(commit, {b.CreateLoad(i64, fuel), b.CreateLoad(i64, signature)});
      b.CreateStore(b.getInt64(0), fuel);
      b.CreateStore(b.getInt64(0), signature);
    };

    SmallVector<CallInst*, 64> markers;
    SmallVector<ReturnInst*, 4> returns;
    SmallVector<Instruction*, 64> counts;
    SmallPtrSet<Instruction*, 32> ours;  // the adds and exclusive ors of the counts
    for (Instruction& instruction : instructions(function)) {
      if (auto* call = dyn_cast<CallInst>(&instruction)) {
        Function* callee = call->getCalledFunction();
        if (callee != nullptr && (callee == block_marker || callee == exit_marker)) {
          markers.push_back(call);
        }
      } else if (auto* ret = dyn_cast<ReturnInst>(&instruction)) {
        returns.push_back(ret);
      }
    }
    for (CallInst* call : markers) {
      if (call->getCalledFunction() == block_marker) {
        IRBuilder<> b(call);
        Value* count = b.CreateAdd(b.CreateLoad(i64, fuel), call->getArgOperand(0));
        Value* mixed = b.CreateXor(b.CreateLoad(i64, signature), call->getArgOperand(1));
        if (auto* add = dyn_cast<Instruction>(count)) {
          counts.push_back(add);
          ours.insert(add);
        }
        if (auto* xor_ = dyn_cast<Instruction>(mixed)) ours.insert(xor_);
        b.CreateStore(count, fuel);
        b.CreateStore(mixed, signature);
      } else {
        commit_before(call);
      }
      call->eraseFromParent();
    }
    if (!function.hasFnAttribute(kKernelAttribute)) {
      for (ReturnInst* ret : returns) commit_before(ret);
    }
    DominatorTree dominators(function);
    PromoteMemToReg({fuel, signature}, dominators);
    tag_counts(counts);
    if (early) fold_counting_choices(function, ours);
  }

  // The markers kept the control-flow simplifier from merging a block into its neighbours, so a
  // two-way choice whose arms would have become selects in the plain code (a binary search's
  // step: lo = mid or hi = mid - 1) stays a branch, now with the counts' add and exclusive or in
  // each arm, which put it over the simplifier's budget. A choice whose arms hold nothing but
  // the counts and at most two cheap instructions that are safe to run on either path (what the
  // simplifier speculates in plain code) becomes selects here, as the plain code's does. Values,
  // and so the counts, are unchanged.
  static void fold_counting_choices(Function& function, const SmallPtrSetImpl<Instruction*>& ours) {
    constexpr unsigned kOtherInstructions = 2;
    bool changed = true;
    while (changed) {
      changed = false;
      for (BasicBlock& head : function) {
        auto* branch = dyn_cast<BranchInst>(head.getTerminator());
        if (branch == nullptr || !branch->isConditional()) continue;
        BasicBlock* arms[2] = {branch->getSuccessor(0), branch->getSuccessor(1)};
        if (arms[0] == arms[1] || arms[0] == &head || arms[1] == &head) continue;
        BasicBlock* join = nullptr;
        unsigned others = 0;
        bool foldable = true;
        for (BasicBlock* arm : arms) {
          auto* end = dyn_cast<BranchInst>(arm->getTerminator());
          if (arm->getSinglePredecessor() != &head || end == nullptr || end->isConditional() ||
              (join != nullptr && end->getSuccessor(0) != join) ||
              end->getSuccessor(0) == &head) {
            foldable = false;
            break;
          }
          join = end->getSuccessor(0);
          for (Instruction& instruction : *arm) {
            if (&instruction == end) continue;
            if (isa<PHINode>(instruction) || instruction.mayReadOrWriteMemory() ||
                !isSafeToSpeculativelyExecute(&instruction) ||
                (!ours.contains(&instruction) && ++others > kOtherInstructions)) {
              foldable = false;
              break;
            }
          }
          if (!foldable) break;
        }
        if (!foldable || pred_size(join) != 2) continue;
        // Both arms' instructions move before the branch; the join's values become selects.
        for (BasicBlock* arm : arms) {
          while (&arm->front() != arm->getTerminator()) arm->front().moveBefore(branch);
        }
        IRBuilder<> at(branch);
        for (PHINode& phi : make_early_inc_range(join->phis())) {
          Value* chosen =
              at.CreateSelect(branch->getCondition(), phi.getIncomingValueForBlock(arms[0]),
                              phi.getIncomingValueForBlock(arms[1]), phi.getName());
          phi.replaceAllUsesWith(chosen);
          phi.eraseFromParent();
        }
        BranchInst::Create(join, branch->getIterator());
        branch->eraseFromParent();
        for (BasicBlock* arm : arms) arm->eraseFromParent();
        changed = true;
        break;
      }
    }
  }

  // The counts are tagged for DeviceCountShapes, which runs after the vectorizer.
  static void tag_counts(ArrayRef<Instruction*> counts) {
    for (Instruction* count : counts) {
      count->setMetadata(kCountTag, MDNode::get(count->getContext(), {}));
    }
  }
};

// A loop's count, an add of a constant each iteration, is an induction variable to the code
// generator, which may then rewrite the loop's own counter in terms of it and count the loop from
// 0, adding the count on entry back after the loop: one more instruction in the block after the
// loop. A freeze of the count at the loop header (no instruction in the output) keeps the count
// out of that: each block adds its add and its exclusive or, and no more. It runs at the end of
// the pipeline: a freeze before the vectorizer would hide the count's reduction from it, and so
// keep every metered loop scalar.
struct DeviceCountShapes : PassInfoMixin<DeviceCountShapes> {
  PreservedAnalyses run(Module& module, ModuleAnalysisManager&) {
    if (module.getModuleFlag(kDeviceFlag) == nullptr) return PreservedAnalyses::all();
    bool changed = false;
    for (Function& function : module) {
      SmallVector<Instruction*, 32> counts;
      for (Instruction& instruction : instructions(function)) {
        if (instruction.getMetadata(kCountTag) != nullptr) counts.push_back(&instruction);
      }
      if (counts.empty()) continue;
      DominatorTree dominators(function);
      LoopInfo loops(dominators);
      SmallPtrSet<PHINode*, 8> frozen;
      for (Instruction* count : counts) {
        count->setMetadata(kCountTag, nullptr);
        auto* phi = dyn_cast<PHINode>(count->getOperand(0));
        if (phi == nullptr || !loops.isLoopHeader(phi->getParent()) ||
            !frozen.insert(phi).second) {
          continue;
        }
        auto* freeze = new FreezeInst(phi, phi->getName() + ".frozen");
        freeze->insertBefore(phi->getParent()->getFirstInsertionPt());
        phi->replaceUsesWithIf(freeze, [&](Use& use) { return use.getUser() != freeze; });
      }
      changed = true;
    }
    return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
  }
};

}  // namespace

void register_device_metering(PassBuilder& builder) {
  builder.registerPipelineStartEPCallback([](ModulePassManager& passes, OptimizationLevel) {
    if (!checks_only()) passes.addPass(DeviceBlocks());
  });
  builder.registerOptimizerEarlyEPCallback([](ModulePassManager& passes, OptimizationLevel) {
    if (!checks_only()) passes.addPass(DeviceCommits(/*early=*/true));
  });
  builder.registerOptimizerLastEPCallback([](ModulePassManager& passes, OptimizationLevel) {
    if (checks_only()) return;
    passes.addPass(DeviceCommits(/*early=*/false));
    passes.addPass(DeviceCountShapes());
  });
}

}  // namespace pelmo::fuel_pass
