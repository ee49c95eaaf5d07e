// The metering pass: an LLVM pass plugin that meters every function of a translation unit.
//
//  * Block metering: at the start of each block, N_b is added to the thread's pending fuel and K_b
//    is xor-ed into its pending signature. N_b is the block's instruction count as the optimiser
//    leaves it; K_b comes from the build seed, the function's mangled name and the block's ordinal,
//    so two builds of the same source agree and translation-unit order does not matter.
//  * Commit: a call of __commit_tls right before every `ret`. Unwinding (`resume`) and calls that
//    never return end in other terminators and get nothing.
//  * Loop headers also commit once the pending fuel reaches kLoopCommitThreshold: a loop that
//    neither calls nor returns would otherwise never meet the budget.
//  * Separate identity: linkonce copies (inline functions, implicit template instantiations, their
//    vtables) get a suffix and hidden visibility, so the linker can never pick an unmetered copy
//    of the same function for metered callers or the other way round.
//  * Allocation: direct calls of the allocation interface go to the accounted front instead.
//
// It runs at the optimiser's last extension point, after inlining, so an inlined body carries its
// blocks' metering into the caller and does not commit on its own; the point exists at -O0 too.

#include <cstdint>
#include <string>

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/MDBuilder.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "metering/block_constant.h"

#ifndef PELMO_FUEL_SEED
#error "PELMO_FUEL_SEED must be defined by the build"
#endif

using namespace llvm;

namespace {

constexpr std::uint64_t kSeed = PELMO_FUEL_SEED;
constexpr StringLiteral kFuelWord = "__thread_local_fuel_used";
constexpr StringLiteral kSignatureWord = "__thread_local_runtime_signature";
constexpr StringLiteral kCommit = "__commit_tls";
constexpr StringLiteral kCheckFuel = "__check_fuel";
constexpr StringLiteral kAccountedPrefix = "__pelmo_accounted_";
// Marks metered copies. LLVM's demangler shows a `.suffix` after the function's name.
constexpr StringLiteral kMeteredSuffix = ".pelmo_metered";
// Set on a module once metered, so that a second run (the plug-in given twice) does nothing.
constexpr StringLiteral kMeteredFlag = "pelmo.metered";

const StringSet<>& allocation_interface() {
  static const StringSet<> names = {
#define PELMO_ALLOCATION_FUNCTION(name) #name,
#include "metering/allocation_interface.inc"
#undef PELMO_ALLOCATION_FUNCTION
  };
  return names;
}

bool is_runtime_function(StringRef name) {
  return name == kCommit || name == kCheckFuel || name.starts_with(kAccountedPrefix);
}

bool is_meterable(const Function& function) {
  return !function.isDeclaration() && !function.hasAvailableExternallyLinkage() &&
         !function.hasFnAttribute(Attribute::Naked) && !is_runtime_function(function.getName());
}

// N_b: instructions that do work. A block that only returns (or only ends) has nothing to count
// and carries no metering.
std::uint64_t block_cost(const BasicBlock& block) {
  std::uint64_t cost = 0;
  for (const Instruction& instruction : block) {
    if (isa<PHINode>(instruction) || instruction.isDebugOrPseudoInst() ||
        instruction.isLifetimeStartOrEnd()) {
      continue;
    }
    ++cost;
  }
  const Instruction* end = block.getTerminator();
  bool only_ends = cost == 1 && end != nullptr &&
                   (isa<ReturnInst>(end) || isa<UnreachableInst>(end) || isa<ResumeInst>(end));
  return only_ends ? 0 : cost;
}

// Targets of retreating edges in a depth-first walk from the entry. Every cycle of the control-flow
// graph, reducible or not, contains one, so a check at each of them bounds every loop.
SmallPtrSet<BasicBlock*, 8> loop_entries(Function& function) {
  SmallPtrSet<BasicBlock*, 8> entries;
  SmallPtrSet<BasicBlock*, 32> visited;
  SmallPtrSet<BasicBlock*, 32> on_path;
  SmallVector<std::pair<BasicBlock*, unsigned>, 32> stack;
  BasicBlock* entry = &function.getEntryBlock();
  visited.insert(entry);
  on_path.insert(entry);
  stack.push_back({entry, 0});
  while (!stack.empty()) {
    auto& [block, next] = stack.back();
    Instruction* end = block->getTerminator();
    if (end == nullptr || next == end->getNumSuccessors()) {
      on_path.erase(block);
      stack.pop_back();
      continue;
    }
    BasicBlock* successor = end->getSuccessor(next++);
    if (on_path.contains(successor)) {
      entries.insert(successor);
    } else if (visited.insert(successor).second) {
      on_path.insert(successor);
      stack.push_back({successor, 0});
    }
  }
  return entries;
}

class FuelPass : public PassInfoMixin<FuelPass> {
 public:
  PreservedAnalyses run(Module& module, ModuleAnalysisManager&);
  static bool isRequired() { return true; }

 private:
  void declare_runtime(Module& module);
  void separate_identity(Module& module, ArrayRef<Function*> metered);
  void meter_function(Function& function, StringRef identity);
  void commit_before_returns(Function& function);
  void redirect_allocations(Function& function);

  GlobalVariable* fuel_word_ = nullptr;
  GlobalVariable* signature_word_ = nullptr;
  FunctionCallee commit_;
};

GlobalVariable* declare_tls_word(Module& module, StringRef name) {
  if (GlobalVariable* existing = module.getGlobalVariable(name)) return existing;
  auto* word = new GlobalVariable(module, Type::getInt64Ty(module.getContext()),
                                  /*isConstant=*/false, GlobalValue::ExternalLinkage,
                                  /*Initializer=*/nullptr, name, /*InsertBefore=*/nullptr,
                                  GlobalValue::InitialExecTLSModel);
  word->setVisibility(GlobalValue::HiddenVisibility);
  word->setAlignment(Align(8));
  return word;
}

void FuelPass::declare_runtime(Module& module) {
  fuel_word_ = declare_tls_word(module, kFuelWord);
  signature_word_ = declare_tls_word(module, kSignatureWord);
  LLVMContext& context = module.getContext();
  commit_ = module.getOrInsertFunction(kCommit, FunctionType::get(Type::getVoidTy(context), false));
  if (auto* commit = dyn_cast<Function>(commit_.getCallee())) {
    commit->setVisibility(GlobalValue::HiddenVisibility);
    commit->addFnAttr(Attribute::NoUnwind);
  }
}

PreservedAnalyses FuelPass::run(Module& module, ModuleAnalysisManager&) {
  if (module.getModuleFlag(kMeteredFlag) != nullptr) return PreservedAnalyses::all();
  module.addModuleFlag(Module::Max, kMeteredFlag, 1);

  SmallVector<Function*, 64> metered;
  for (Function& function : module) {
    if (is_meterable(function)) metered.push_back(&function);
  }
  if (metered.empty()) return PreservedAnalyses::none();

  // K_b follows the name the source gave the function, not the suffixed one.
  SmallVector<std::string, 64> identities;
  for (Function* function : metered) identities.push_back(function->getName().str());

  declare_runtime(module);
  separate_identity(module, metered);
  for (auto [function, identity] : zip(metered, identities)) {
    redirect_allocations(*function);
    meter_function(*function, identity);
    commit_before_returns(*function);
  }
  return PreservedAnalyses::none();
}

void FuelPass::separate_identity(Module& module, ArrayRef<Function*> metered) {
  // linkonce is what C++ inline functions and implicit instantiations get; weak_odr (explicit
  // instantiation definitions) keeps its name, since other translation units name it.
  SmallPtrSet<GlobalObject*, 32> renamed;
  for (Function* function : metered) {
    if (function->hasLinkOnceLinkage()) renamed.insert(function);
  }
  // Vtables of such classes point at the metered copies and would be merged with the unmetered
  // ones otherwise; typeinfo keeps its name, since type identity is shared.
  for (GlobalVariable& variable : module.globals()) {
    StringRef name = variable.getName();
    if (!variable.isDeclaration() && variable.hasLinkOnceLinkage() &&
        (name.starts_with("_ZTV") || name.starts_with("_ZTT") || name.starts_with("_ZTC"))) {
      renamed.insert(&variable);
    }
  }
  SmallVector<GlobalAlias*, 8> aliases;  // constructor and destructor aliases of renamed bodies
  for (GlobalAlias& alias : module.aliases()) {
    if (alias.hasLinkOnceLinkage() && renamed.contains(alias.getAliaseeObject())) {
      aliases.push_back(&alias);
    }
  }

  // A renamed object leaves its comdat for a suffixed one; otherwise the linker could keep the
  // unmetered group and drop the metered bodies with it.
  DenseMap<Comdat*, Comdat*> moved;
  for (GlobalObject* object : renamed) {
    Comdat* group = object->getComdat();
    if (group == nullptr || moved.contains(group)) continue;
    Comdat* own = module.getOrInsertComdat((group->getName() + kMeteredSuffix).str());
    own->setSelectionKind(group->getSelectionKind());
    moved[group] = own;
  }
  for (GlobalObject& object : module.global_objects()) {
    if (auto found = moved.find(object.getComdat()); found != moved.end()) {
      object.setComdat(found->second);
    }
  }

  auto rename = [](GlobalValue& value) {
    value.setName(value.getName() + kMeteredSuffix);
    value.setVisibility(GlobalValue::HiddenVisibility);
  };
  for (GlobalObject* object : renamed) rename(*object);
  for (GlobalAlias* alias : aliases) rename(*alias);
}

void FuelPass::meter_function(Function& function, StringRef identity) {
  SmallVector<BasicBlock*, 32> blocks;
  for (BasicBlock& block : function) blocks.push_back(&block);
  // Costs come first: the address calls added to the entry below are metering, not the block's
  // own work, and must neither raise its cost nor give a block that only returns any metering.
  SmallVector<std::uint64_t, 32> costs;
  for (BasicBlock* block : blocks) costs.push_back(block_cost(*block));
  // Every loop header ends in a branch and so costs at least 1: nothing to meter, no loop check.
  if (all_of(costs, [](std::uint64_t cost) { return cost == 0; })) return;
  SmallPtrSet<BasicBlock*, 8> loops = loop_entries(function);

  // The addresses of the per-thread words, taken once for the whole function.
  BasicBlock& entry = function.getEntryBlock();
  BasicBlock::iterator start = entry.getFirstInsertionPt();
  while (start != entry.end() && isa<AllocaInst>(*start)) ++start;
  IRBuilder<> builder(&entry, start);
  Value* fuel = builder.CreateThreadLocalAddress(fuel_word_);
  Value* signature = builder.CreateThreadLocalAddress(signature_word_);
  BasicBlock::iterator entry_point = builder.GetInsertPoint();

  Type* word_type = Type::getInt64Ty(function.getContext());
  MDNode* unlikely = MDBuilder(function.getContext()).createUnlikelyBranchWeights();
  for (auto [ordinal, block] : enumerate(blocks)) {
    std::uint64_t cost = costs[ordinal];
    if (cost == 0) continue;
    BasicBlock::iterator at = block == &entry ? entry_point : block->getFirstInsertionPt();
    if (at == block->end()) continue;  // an EH pad that cannot hold code
    builder.SetInsertPoint(block, at);
    std::uint64_t constant = pelmo::metering::block_constant(kSeed, identity, ordinal);
    Value* spent = builder.CreateAdd(builder.CreateLoad(word_type, fuel), builder.getInt64(cost));
    builder.CreateStore(spent, fuel);
    Value* mixed =
        builder.CreateXor(builder.CreateLoad(word_type, signature), builder.getInt64(constant));
    builder.CreateStore(mixed, signature);

    if (!loops.contains(block)) continue;
    // A fresh (volatile) read of the word keeps the update above a single add to memory; using
    // `spent` would turn it into load, add and store.
    LoadInst* pending = builder.CreateLoad(word_type, fuel, /*isVolatile=*/true);
    auto* due = cast<Instruction>(
        builder.CreateICmpSGE(pending, builder.getInt64(pelmo::metering::kLoopCommitThreshold)));
    Instruction* branch_end =
        SplitBlockAndInsertIfThen(due, std::next(due->getIterator()), false, unlikely);
    CallInst* commit = CallInst::Create(commit_, {}, "", branch_end->getIterator());
    commit->setDebugLoc(block->getTerminator()->getDebugLoc());
  }
}

void FuelPass::commit_before_returns(Function& function) {
  SmallVector<ReturnInst*, 8> returns;
  for (BasicBlock& block : function) {
    if (auto* ret = dyn_cast<ReturnInst>(block.getTerminator())) returns.push_back(ret);
  }
  for (ReturnInst* ret : returns) {
    // Nothing may stand between a musttail call and its return; commit before the call.
    Instruction* before = ret;
    if (auto* call = dyn_cast_or_null<CallInst>(ret->getPrevNode());
        call && call->isMustTailCall()) {
      before = call;
    }
    CallInst* commit = CallInst::Create(commit_, {}, "", before->getIterator());
    commit->setDebugLoc(ret->getDebugLoc());
  }
}

void FuelPass::redirect_allocations(Function& function) {
  Module& module = *function.getParent();
  for (BasicBlock& block : function) {
    for (Instruction& instruction : block) {
      auto* call = dyn_cast<CallBase>(&instruction);
      Function* callee = call != nullptr ? call->getCalledFunction() : nullptr;
      if (callee == nullptr || !allocation_interface().contains(callee->getName())) continue;
      FunctionCallee front = module.getOrInsertFunction(
          (kAccountedPrefix + callee->getName()).str(), callee->getFunctionType());
      if (auto* declared = dyn_cast<Function>(front.getCallee())) {
        declared->setVisibility(GlobalValue::HiddenVisibility);
      }
      call->setCalledFunction(front);
      // `builtin` licenses treating the call as the language's allocation; the front is not.
      call->removeFnAttr(Attribute::Builtin);
    }
  }
}

}  // namespace

extern "C" LLVM_ATTRIBUTE_WEAK PassPluginLibraryInfo llvmGetPassPluginInfo() {
  return {LLVM_PLUGIN_API_VERSION, "fuel_pass", "1", [](PassBuilder& builder) {
            builder.registerOptimizerLastEPCallback(
                [](ModulePassManager& passes, OptimizationLevel) { passes.addPass(FuelPass()); });
            // For `opt -load-pass-plugin=... -passes=fuel-meter`.
            builder.registerPipelineParsingCallback([](StringRef name, ModulePassManager& passes,
                                                       ArrayRef<PassBuilder::PipelineElement>) {
              if (name != "fuel-meter") return false;
              passes.addPass(FuelPass());
              return true;
            });
          }};
}
