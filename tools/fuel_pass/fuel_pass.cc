// The metering pass: an LLVM pass plugin that meters every function of a translation unit.
//
//  * Block metering: every block adds its cost N_b to the thread's pending fuel and xors its
//    constant K_b into the thread's pending signature. N_b is the block's instruction count as
//    the optimiser leaves it; K_b comes from the build seed, the translation unit's path relative
//    to the project root, the function's mangled name and the block's ordinal, so two builds of
//    the same source agree, translation-unit order does not matter, and internal functions of
//    one name in two translation units do not share constants.
//  * Register-resident updates: what a function's blocks add up lives in SSA values and reaches
//    the thread's words (one record: fuel, signature, the load-time flag) only before a call or
//    invoke (the callee may commit, read the words or unwind) and before a `resume`. Updates of
//    blocks that always run together are combined: an update that only the updates after it read
//    is folded into them, and a join's update into those of the paths into it (constants, or
//    updates nothing else reads). The totals and every commit see exactly what per-block updates
//    of memory would give;
//    -fuel-per-block-memory builds that simple form instead, for comparison.
//  * Commit: right before every `ret`, what __commit_tls does, written out in place: the pending
//    amounts go from registers into the exported words with the same atomic operations, tests and
//    order, without a call (the simple form calls __commit_tls). Unwinding (`resume`) and calls
//    that never return end in other terminators and get nothing.
//  * Loop headers also commit once the pending fuel reaches kLoopCommitThreshold: a loop that
//    neither calls nor returns would otherwise never meet the budget. In a loop that calls
//    nothing the test reads only the function's own pending fuel (a register, and the flags of its
//    addition); otherwise it adds what has been flushed to the thread's word.
//  * Separate identity: linkonce copies (inline functions, implicit template instantiations, their
//    vtables) get a suffix and hidden visibility, so the linker can never pick an unmetered copy
//    of the same function for metered callers or the other way round. Explicit instantiations
//    (weak_odr) are renamed the same way, and an unmetered copy keeps the name other translation
//    units refer to.
//  * Allocation: every use of the allocation interface, calls and uses as values, goes to the
//    accounted front instead.
//  * Load time: the functions of llvm.global_ctors are not metered and bracket their work with
//    __pelmo_load_begin/__pelmo_load_end, so loading the library leaves the counters untouched.
//
// It runs at the optimiser's last extension point, after inlining, so an inlined body carries its
// blocks' metering into the caller and does not commit on its own; the point exists at -O0 too.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SetVector.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Analysis/ConstantFolding.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/MDBuilder.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/TargetParser/Triple.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/Cloning.h"
#include "llvm/Transforms/Utils/Local.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"
#include "metering/block_constant.h"
#include "policy.h"

#ifndef PELMO_FUEL_SEED
#error "PELMO_FUEL_SEED must be defined by the build"
#endif
#ifndef PELMO_SOURCE_ROOT
#error "PELMO_SOURCE_ROOT must be defined by the build"
#endif

using namespace llvm;

namespace {

cl::opt<bool> per_block_memory(
    "fuel-per-block-memory", cl::init(false),
    cl::desc("Update the thread's metering words in memory in every block instead of keeping a "
             "function's pending amounts in registers between calls"));
cl::opt<std::string> source_root(
    "fuel-source-root", cl::init(PELMO_SOURCE_ROOT),
    cl::desc("Root that translation-unit paths are taken relative to for the block constants"));

constexpr std::uint64_t kSeed = PELMO_FUEL_SEED;
constexpr StringLiteral kFuelWord = "__thread_local_fuel_used";
constexpr StringLiteral kSignatureWord = "__thread_local_runtime_signature";
constexpr StringLiteral kCommit = "__commit_tls";
constexpr StringLiteral kCheckFuel = "__check_fuel";
constexpr StringLiteral kLoadBegin = "__pelmo_load_begin";
constexpr StringLiteral kLoadEnd = "__pelmo_load_end";
constexpr StringLiteral kExhausted = "__pelmo_fuel_exhausted";
// The runtime's own names of the exported words (metering/words.h), which the commit at a return
// updates directly.
constexpr StringLiteral kFuelRemaining = "pelmo_word_fuel_remaining";
constexpr StringLiteral kRuntimeSignature = "pelmo_word_runtime_signature";
// Offsets in the thread's record (src/metering/fuel.cc) of the signature word and of the
// load-time flag.
constexpr std::uint64_t kSignatureOffset = 8;
constexpr std::uint64_t kLoadingDepthOffset = 16;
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
  return name == kCommit || name == kCheckFuel || name == kLoadBegin || name == kLoadEnd ||
         name == kExhausted || name.starts_with(kAccountedPrefix);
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
SmallSetVector<BasicBlock*, 8> loop_entries(Function& function) {
  SmallSetVector<BasicBlock*, 8> entries;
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

// The translation unit's path relative to the project root (as given, when outside it), so that
// two checkouts or build folders of the same source give the same constants.
std::string translation_unit_path(const Module& module) {
  auto normalised = [](StringRef path) {
    SmallString<256> full(path);
    sys::fs::make_absolute(full);
    sys::path::remove_dots(full, /*remove_dot_dot=*/true);
    return full;
  };
  SmallString<256> file = normalised(module.getSourceFileName());
  SmallString<256> root = normalised(source_root);
  if (!root.empty() && sys::path::replace_path_prefix(file, root, "")) {
    return sys::path::relative_path(file).str();
  }
  return file.str().str();
}

// The functions the module runs at load time.
SmallPtrSet<Function*, 4> load_time_initialisers(Module& module) {
  SmallPtrSet<Function*, 4> functions;
  auto* list = module.getGlobalVariable("llvm.global_ctors");
  auto* entries = list != nullptr && list->hasInitializer()
                      ? dyn_cast<ConstantArray>(list->getInitializer())
                      : nullptr;
  if (entries == nullptr) return functions;
  for (Value* entry : entries->operands()) {
    auto* fields = dyn_cast<ConstantStruct>(entry);
    if (fields == nullptr || fields->getNumOperands() < 2) continue;
    if (auto* function = dyn_cast<Function>(fields->getOperand(1)->stripPointerCasts())) {
      if (!function->isDeclaration()) functions.insert(function);
    }
  }
  return functions;
}

// Calls that need the pending amounts in the thread's words first: every call that can reach
// metered code, a commit or the unwinder. Intrinsics and inline assembly reach none of them, nor
// does a callee that cannot unwind and touches no memory but its arguments'.
bool needs_flush(const CallBase& call) {
  if (call.isInlineAsm()) return false;
  if (const Function* callee = call.getCalledFunction(); callee != nullptr && callee->isIntrinsic()) {
    return false;
  }
  return !(call.doesNotThrow() && (call.doesNotAccessMemory() || call.onlyAccessesArgMemory()));
}

// A block's update whose pending amount comes from a phi is folded into the paths into the block
// when each of them brings a constant, or an update of the same kind (one in a block before, with
// a constant amount) that nothing but this phi reads: that path's amount then takes this block's
// too. The block then costs nothing of its own, and a flush after it mixes in one register.
PHINode* fold_into_phi(Instruction& instruction, const SmallPtrSetImpl<Instruction*>& ours,
                       const DataLayout& layout) {
  auto* update = dyn_cast<BinaryOperator>(&instruction);
  if (update == nullptr || instruction.getNumOperands() != 2) return nullptr;
  auto* phi = dyn_cast<PHINode>(update->getOperand(0));
  auto* amount = dyn_cast<Constant>(update->getOperand(1));
  if (phi == nullptr || amount == nullptr || !phi->hasOneUse() || !ours.contains(phi)) {
    return nullptr;
  }
  // What each path brings: a constant, or an earlier update whose amount takes this one's.
  SmallVector<Value*, 8> folded;
  SmallVector<std::pair<BinaryOperator*, Constant*>, 8> retargeted;
  for (Value* incoming : phi->incoming_values()) {
    if (auto* constant = dyn_cast<Constant>(incoming)) {
      Constant* result =
          ConstantFoldBinaryOpOperands(update->getOpcode(), constant, amount, layout);
      if (result == nullptr) return nullptr;
      folded.push_back(result);
      continue;
    }
    auto* earlier = dyn_cast<BinaryOperator>(incoming);
    auto* earlier_amount = earlier != nullptr ? dyn_cast<Constant>(earlier->getOperand(1)) : nullptr;
    if (earlier_amount == nullptr || earlier == update || earlier->getOpcode() != update->getOpcode() ||
        !earlier->hasOneUse() || !ours.contains(earlier) || earlier->getParent() == phi->getParent()) {
      return nullptr;
    }
    Constant* result =
        ConstantFoldBinaryOpOperands(update->getOpcode(), earlier_amount, amount, layout);
    if (result == nullptr) return nullptr;
    retargeted.push_back({earlier, result});
    folded.push_back(earlier);
  }
  for (auto [earlier, result] : retargeted) earlier->setOperand(1, result);
  PHINode* combined =
      PHINode::Create(phi->getType(), phi->getNumIncomingValues(), "", phi->getIterator());
  for (auto [value, block] : zip(folded, phi->blocks())) combined->addIncoming(value, block);
  return combined;
}

// Two updates in a row where nothing reads the first (a block and one that always follows it
// without a flush between) become one, costs added and constants combined.
BinaryOperator* combine_with_previous(Instruction& instruction,
                                      const SmallPtrSetImpl<Instruction*>& ours,
                                      const DataLayout& layout) {
  auto* update = dyn_cast<BinaryOperator>(&instruction);
  if (update == nullptr) return nullptr;
  auto* previous = dyn_cast<BinaryOperator>(update->getOperand(0));
  auto* amount = dyn_cast<Constant>(update->getOperand(1));
  if (previous == nullptr || amount == nullptr || previous->getOpcode() != update->getOpcode() ||
      !previous->hasOneUse() || !ours.contains(previous)) {
    return nullptr;
  }
  auto* earlier = dyn_cast<Constant>(previous->getOperand(1));
  Constant* combined = earlier != nullptr ? ConstantFoldBinaryOpOperands(update->getOpcode(),
                                                                         earlier, amount, layout)
                                          : nullptr;
  if (combined == nullptr) return nullptr;
  return BinaryOperator::Create(update->getOpcode(), previous->getOperand(0), combined, "",
                                update->getIterator());
}

// An update that only later updates of the same kind read (a block and the blocks after it, each of
// which always runs after it) is folded into each of them, costs added and constants combined:
// every path then performs one update where it performed two, and whatever reads the pending
// amounts further on sees the same values.
bool sink_into_users(Instruction& instruction, const SmallPtrSetImpl<Instruction*>& ours,
                     const DataLayout& layout, SmallVectorImpl<Instruction*>& changed) {
  auto* update = dyn_cast<BinaryOperator>(&instruction);
  auto* amount = update != nullptr ? dyn_cast<Constant>(update->getOperand(1)) : nullptr;
  if (amount == nullptr || update->use_empty()) return false;
  SmallVector<std::pair<BinaryOperator*, Constant*>, 4> retargeted;
  for (User* user : update->users()) {
    auto* later = dyn_cast<BinaryOperator>(user);
    auto* later_amount = later != nullptr ? dyn_cast<Constant>(later->getOperand(1)) : nullptr;
    if (later_amount == nullptr || later == update || later->getOpcode() != update->getOpcode() ||
        later->getOperand(0) != update || !ours.contains(later)) {
      return false;
    }
    Constant* combined =
        ConstantFoldBinaryOpOperands(update->getOpcode(), amount, later_amount, layout);
    if (combined == nullptr) return false;
    retargeted.push_back({later, combined});
  }
  for (auto [later, combined] : retargeted) {
    later->setOperand(0, update->getOperand(0));
    later->setOperand(1, combined);
    changed.push_back(later);
  }
  return true;
}

// Whether AArch64 needs more than two moves for the 64-bit constant: more than two 16-bit
// chunks differ from 0 and more than two from 0xffff (movz or movn, then a movk per chunk).
bool needs_more_than_two_moves(std::uint64_t value) {
  int not_zero = 0;
  int not_ones = 0;
  for (int chunk = 0; chunk < 4; ++chunk) {
    auto bits = static_cast<std::uint16_t>(value >> (16 * chunk));
    not_zero += bits != 0;
    not_ones += bits != 0xffff;
  }
  return std::min(not_zero, not_ones) > 2;
}

// AArch64 builds a 64-bit constant from up to four moves. The signature constants left in the
// code are loaded instead, each by one PC-relative literal load (`ldr x, =K`: the assembler puts
// the value in a pool at the end of the function's section), so a block that updates registers
// only costs an ldr, an eor and an add, and a flushing block one pair load, the ldr, the eor, the
// add and one pair store. The range of a literal load is 1 MiB, so a function that gets one is
// given its own section when it has none.
void load_constants_from_literals(Function& function, const SmallPtrSetImpl<Instruction*>& ours) {
  DominatorTree tree(function);
  LoopInfo loops(tree);
  Type* word_type = Type::getInt64Ty(function.getContext());
  auto* shape = FunctionType::get(word_type, /*isVarArg=*/false);
  // One load per block that needs the constant; in a loop, at the end of the innermost loop's
  // preheader, where it stays in a register or comes back from the stack with one load.
  DenseMap<std::pair<BasicBlock*, std::uint64_t>, Value*> loaded;
  auto literal = [&](std::uint64_t value, Instruction* before) -> Value* {
    if (Loop* loop = loops.getLoopFor(before->getParent())) {
      if (BasicBlock* preheader = loop->getLoopPreheader()) before = preheader->getTerminator();
    }
    Value*& load = loaded[{before->getParent(), value}];
    if (load != nullptr && cast<Instruction>(load)->comesBefore(before)) return load;
    std::string text = "ldr $0, =0x" + utohexstr(value, /*LowerCase=*/true);
    auto* call = CallInst::Create(InlineAsm::get(shape, text, "=r", /*hasSideEffects=*/false), {},
                                  "", before->getIterator());
    call->setDoesNotAccessMemory();
    call->setDoesNotThrow();
    call->addFnAttr(Attribute::WillReturn);
    return load = call;
  };
  auto wanted = [](Value* value) {
    auto* constant = dyn_cast<ConstantInt>(value);
    return constant != nullptr && constant->getBitWidth() == 64 &&
           needs_more_than_two_moves(constant->getZExtValue());
  };
  SmallVector<Instruction*, 32> users;
  for (Instruction& instruction : instructions(function)) {
    if (ours.contains(&instruction)) users.push_back(&instruction);
  }
  bool any = false;
  for (Instruction* user : users) {
    if (auto* phi = dyn_cast<PHINode>(user)) {
      // A constant that a path brings into a join is loaded at the end of that path's block.
      for (unsigned i = 0; i < phi->getNumIncomingValues(); ++i) {
        if (!wanted(phi->getIncomingValue(i))) continue;
        auto value = cast<ConstantInt>(phi->getIncomingValue(i))->getZExtValue();
        phi->setIncomingValue(i, literal(value, phi->getIncomingBlock(i)->getTerminator()));
        any = true;
      }
      continue;
    }
    auto* mixing = dyn_cast<BinaryOperator>(user);
    if (mixing == nullptr || mixing->getOpcode() != Instruction::Xor ||
        !wanted(mixing->getOperand(1))) {
      continue;
    }
    mixing->setOperand(1, literal(cast<ConstantInt>(mixing->getOperand(1))->getZExtValue(), mixing));
    any = true;
  }
  if (any && !function.hasComdat() && !function.hasSection()) {
    function.setSection((".text." + function.getName()).str());
  }
}

class FuelPass : public PassInfoMixin<FuelPass> {
 public:
  PreservedAnalyses run(Module& module, ModuleAnalysisManager&);
  static bool isRequired() { return true; }

 private:
  void declare_runtime(Module& module);
  SmallPtrSet<Function*, 4> separate_identity(Module& module, ArrayRef<Function*> metered);
  void redirect_allocations(Module& module, const SmallPtrSetImpl<Function*>& unmetered_copies);
  void bracket_load_time(Function& function);
  void meter_function(Function& function, StringRef identity);
  void meter_in_memory(Function& function, ArrayRef<std::uint64_t> costs, ArrayRef<std::uint64_t> constants);
  void meter_in_registers(Function& function, ArrayRef<std::uint64_t> costs, ArrayRef<std::uint64_t> constants);
  void commit_before_returns(Function& function);
  void expand_commit(CallInst* commit, Value* fuel, Value* signature, Value* loading,
                     StoreInst* to_fuel, StoreInst* to_signature);

  SmallVector<CallInst*, 8> return_commits_;  // of the function being metered
  GlobalVariable* fuel_word_ = nullptr;
  GlobalVariable* signature_word_ = nullptr;
  GlobalVariable* fuel_remaining_ = nullptr;
  GlobalVariable* runtime_signature_ = nullptr;
  FunctionCallee exhausted_;
  FunctionCallee commit_;
  FunctionCallee load_begin_;
  FunctionCallee load_end_;
};

GlobalVariable* declare_word(Module& module, StringRef name, Type* type,
                             GlobalValue::ThreadLocalMode mode) {
  if (GlobalVariable* existing = module.getGlobalVariable(name)) return existing;
  auto* word = new GlobalVariable(module, type, /*isConstant=*/false, GlobalValue::ExternalLinkage,
                                  /*Initializer=*/nullptr, name, /*InsertBefore=*/nullptr, mode);
  word->setVisibility(GlobalValue::HiddenVisibility);
  word->setAlignment(Align(type->getPrimitiveSizeInBits() / 8));
  return word;
}

GlobalVariable* declare_tls_word(Module& module, StringRef name) {
  return declare_word(module, name, Type::getInt64Ty(module.getContext()),
                      GlobalValue::InitialExecTLSModel);
}

FunctionCallee declare_runtime_function(Module& module, StringRef name) {
  LLVMContext& context = module.getContext();
  FunctionCallee callee =
      module.getOrInsertFunction(name, FunctionType::get(Type::getVoidTy(context), false));
  if (auto* function = dyn_cast<Function>(callee.getCallee())) {
    function->setVisibility(GlobalValue::HiddenVisibility);
    function->addFnAttr(Attribute::NoUnwind);
  }
  return callee;
}

void FuelPass::declare_runtime(Module& module) {
  fuel_word_ = declare_tls_word(module, kFuelWord);
  signature_word_ = declare_tls_word(module, kSignatureWord);
  commit_ = declare_runtime_function(module, kCommit);
  LLVMContext& context = module.getContext();
  if (!per_block_memory) {
    fuel_remaining_ = declare_word(module, kFuelRemaining, Type::getInt64Ty(context),
                                   GlobalValue::NotThreadLocal);
    runtime_signature_ = declare_word(module, kRuntimeSignature, Type::getInt64Ty(context),
                                      GlobalValue::NotThreadLocal);
    exhausted_ = declare_runtime_function(module, kExhausted);
    cast<Function>(exhausted_.getCallee())->addFnAttr(Attribute::Cold);
  }
  load_begin_ = declare_runtime_function(module, kLoadBegin);
  load_end_ = declare_runtime_function(module, kLoadEnd);
}

PreservedAnalyses FuelPass::run(Module& module, ModuleAnalysisManager&) {
  if (module.getModuleFlag(kMeteredFlag) != nullptr) return PreservedAnalyses::all();
  module.addModuleFlag(Module::Max, kMeteredFlag, 1);
  if (!pelmo::fuel::admit(module)) return PreservedAnalyses::none();

  SmallPtrSet<Function*, 4> load_time = load_time_initialisers(module);
  SmallVector<Function*, 64> metered;
  for (Function& function : module) {
    if (is_meterable(function) && !load_time.contains(&function)) metered.push_back(&function);
  }
  if (metered.empty() && load_time.empty()) return PreservedAnalyses::none();

  // K_b follows the name the source gave the function, not the suffixed one.
  std::string unit = translation_unit_path(module);
  SmallVector<std::string, 64> identities;
  for (Function* function : metered) identities.push_back(unit + ":" + function->getName().str());

  declare_runtime(module);
  SmallPtrSet<Function*, 4> unmetered_copies = separate_identity(module, metered);
  redirect_allocations(module, unmetered_copies);
  for (Function* function : load_time) bracket_load_time(*function);
  for (auto [function, identity] : zip(metered, identities)) meter_function(*function, identity);
  pelmo::fuel::mark_compiled(metered, load_time, unmetered_copies);
  // A hidden declaration that nothing uses reaches the object file as an untyped symbol, which the
  // linker refuses next to the thread-local definition.
  for (GlobalVariable* word : {fuel_word_, signature_word_}) {
    if (word->isDeclaration() && word->use_empty()) word->eraseFromParent();
  }
  return PreservedAnalyses::none();
}

SmallPtrSet<Function*, 4> FuelPass::separate_identity(Module& module,
                                                       ArrayRef<Function*> metered) {
  // linkonce is what C++ inline functions and implicit instantiations get, weak_odr what explicit
  // instantiation definitions get. Other translation units name the latter, so an unmetered copy
  // (made below) keeps that name.
  SmallSetVector<GlobalObject*, 32> renamed;
  SmallVector<Function*, 4> explicit_instantiations;
  for (Function* function : metered) {
    if (function->hasLinkOnceLinkage()) renamed.insert(function);
    if (function->hasWeakODRLinkage()) {
      renamed.insert(function);
      explicit_instantiations.push_back(function);
    }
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
    if ((alias.hasLinkOnceLinkage() || alias.hasWeakODRLinkage()) &&
        renamed.contains(alias.getAliaseeObject())) {
      aliases.push_back(&alias);
    }
  }

  // The unmetered copies, made before anything is metered or redirected.
  struct Original {
    Function* copy;
    Comdat* group;
    GlobalValue::VisibilityTypes visibility;
  };
  DenseMap<Function*, Original> originals;
  for (Function* function : explicit_instantiations) {
    ValueToValueMapTy map;
    Function* copy = CloneFunction(function, map);
    copy->setComdat(function->getComdat());
    originals[function] = {copy, function->getComdat(), function->getVisibility()};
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
  SmallPtrSet<Function*, 4> copies;
  for (auto& [function, original] : originals) copies.insert(original.copy);
  for (GlobalObject& object : module.global_objects()) {
    auto* function = dyn_cast<Function>(&object);
    if (function != nullptr && copies.contains(function)) continue;
    if (auto found = moved.find(object.getComdat()); found != moved.end()) {
      object.setComdat(found->second);
    }
  }

  auto rename = [](GlobalValue& value) {
    value.setName(value.getName() + kMeteredSuffix);
    value.setVisibility(GlobalValue::HiddenVisibility);
  };
  for (GlobalObject* object : renamed) {
    auto* function = dyn_cast<Function>(object);
    auto found = function != nullptr ? originals.find(function) : originals.end();
    std::string name = object->getName().str();
    rename(*object);
    if (found != originals.end()) {
      found->second.copy->setName(name);
      found->second.copy->setVisibility(found->second.visibility);
    }
  }
  for (GlobalAlias* alias : aliases) {
    auto* target = dyn_cast<Function>(alias->getAliaseeObject());
    auto found = target != nullptr ? originals.find(target) : originals.end();
    std::string name = alias->getName().str();
    GlobalValue::VisibilityTypes visibility = alias->getVisibility();
    rename(*alias);
    if (found != originals.end()) {
      GlobalAlias* plain = GlobalAlias::create(alias->getValueType(), alias->getAddressSpace(),
                                               alias->getLinkage(), name, found->second.copy,
                                               &module);
      plain->setVisibility(visibility);
    }
  }
  return copies;
}

void FuelPass::redirect_allocations(Module& module,
                                    const SmallPtrSetImpl<Function*>& unmetered_copies) {
  SmallVector<Function*, 8> interface;
  for (Function& function : module) {
    if (function.isDeclaration() && allocation_interface().contains(function.getName())) {
      interface.push_back(&function);
    }
  }
  for (Function* function : interface) {
    FunctionCallee front = module.getOrInsertFunction(
        (kAccountedPrefix + function->getName()).str(), function->getFunctionType());
    auto* declared = cast<Function>(front.getCallee());
    declared->setVisibility(GlobalValue::HiddenVisibility);
    // Uses inside constants (tables of function pointers) are rewritten through the constant.
    SmallVector<Constant*, 4> constants;
    for (Use& use : make_early_inc_range(function->uses())) {
      User* user = use.getUser();
      if (auto* instruction = dyn_cast<Instruction>(user)) {
        if (unmetered_copies.contains(instruction->getFunction())) continue;
        use.set(declared);
        // `builtin` licenses treating the call as the language's allocation; the front is not.
        if (auto* call = dyn_cast<CallBase>(instruction); call && call->isCallee(&use)) {
          call->removeFnAttr(Attribute::Builtin);
        }
      } else if (isa<GlobalVariable>(user)) {
        use.set(declared);
      } else if (auto* constant = dyn_cast<Constant>(user); constant && !isa<GlobalValue>(user)) {
        if (!is_contained(constants, constant)) constants.push_back(constant);
      }
    }
    for (Constant* constant : constants) constant->handleOperandChange(function, declared);
  }
}

void FuelPass::bracket_load_time(Function& function) {
  BasicBlock& entry = function.getEntryBlock();
  BasicBlock::iterator start = entry.getFirstInsertionPt();
  while (start != entry.end() && isa<AllocaInst>(*start)) ++start;
  CallInst::Create(load_begin_, {}, "", start);
  for (BasicBlock& block : function) {
    if (auto* ret = dyn_cast<ReturnInst>(block.getTerminator())) {
      CallInst::Create(load_end_, {}, "", ret->getIterator());
    }
  }
}

void FuelPass::meter_function(Function& function, StringRef identity) {
  // Costs come first: the address calls and the commits added below are metering, not the
  // block's own work, and must neither raise its cost nor give a block that only returns any
  // metering.
  SmallVector<std::uint64_t, 32> costs;
  SmallVector<std::uint64_t, 32> constants;
  return_commits_.clear();
  for (auto [ordinal, block] : enumerate(function)) {
    costs.push_back(block_cost(block));
    constants.push_back(pelmo::metering::block_constant(kSeed, identity, ordinal));
  }
  commit_before_returns(function);
  // Every loop header ends in a branch and so costs at least 1: nothing to meter, no loop check.
  if (all_of(costs, [](std::uint64_t cost) { return cost == 0; })) return;
  if (per_block_memory) {
    meter_in_memory(function, costs, constants);
  } else {
    meter_in_registers(function, costs, constants);
  }
}

// Where a block's update goes: its first insertion point, or in the entry block the point after
// the word addresses (`entry_point`); none for a block with nothing to count or an EH pad that
// cannot hold code.
std::optional<BasicBlock::iterator> update_point(BasicBlock& block, std::uint64_t cost,
                                                 BasicBlock::iterator entry_point) {
  if (cost == 0) return std::nullopt;
  BasicBlock::iterator at =
      &block == &block.getParent()->getEntryBlock() ? entry_point : block.getFirstInsertionPt();
  if (at == block.end()) return std::nullopt;
  return at;
}

// The first point of the entry block after its allocas.
BasicBlock::iterator after_allocas(Function& function) {
  BasicBlock& entry = function.getEntryBlock();
  BasicBlock::iterator start = entry.getFirstInsertionPt();
  while (start != entry.end() && isa<AllocaInst>(*start)) ++start;
  return start;
}

void FuelPass::meter_in_memory(Function& function, ArrayRef<std::uint64_t> costs,
                               ArrayRef<std::uint64_t> constants) {
  SmallVector<BasicBlock*, 32> blocks;
  for (BasicBlock& block : function) blocks.push_back(&block);
  SmallSetVector<BasicBlock*, 8> loops = loop_entries(function);

  // The addresses of the per-thread words, taken once for the whole function.
  BasicBlock& entry = function.getEntryBlock();
  IRBuilder<> builder(&entry, after_allocas(function));
  Value* fuel = builder.CreateThreadLocalAddress(fuel_word_);
  Value* signature = builder.CreateThreadLocalAddress(signature_word_);
  BasicBlock::iterator entry_point = builder.GetInsertPoint();

  Type* word_type = Type::getInt64Ty(function.getContext());
  MDNode* unlikely = MDBuilder(function.getContext()).createUnlikelyBranchWeights();
  for (auto [ordinal, block] : enumerate(blocks)) {
    std::uint64_t cost = costs[ordinal];
    auto at = update_point(*block, cost, entry_point);
    if (!at) continue;
    builder.SetInsertPoint(block, *at);
    Value* spent = builder.CreateAdd(builder.CreateLoad(word_type, fuel), builder.getInt64(cost));
    builder.CreateStore(spent, fuel);
    Value* mixed = builder.CreateXor(builder.CreateLoad(word_type, signature),
                                     builder.getInt64(constants[ordinal]));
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

void FuelPass::meter_in_registers(Function& function, ArrayRef<std::uint64_t> costs,
                                  ArrayRef<std::uint64_t> constants) {
  LLVMContext& context = function.getContext();
  Type* word_type = Type::getInt64Ty(context);
  SmallVector<BasicBlock*, 32> blocks;
  for (BasicBlock& block : function) blocks.push_back(&block);
  SmallSetVector<BasicBlock*, 8> loops = loop_entries(function);

  // Where the pending amounts must reach the thread's words: calls that need it (the commits
  // before returns among them) and `resume`. After a flush nothing is pending until the block's
  // end, so later calls of the same block need none; a musttail call follows its commit.
  SmallVector<Instruction*, 32> flush_points;
  SmallPtrSet<BasicBlock*, 32> flushing_blocks;
  for (BasicBlock* block : blocks) {
    bool pending = true;
    for (Instruction& instruction : *block) {
      auto* call = dyn_cast<CallBase>(&instruction);
      bool flush = call != nullptr ? needs_flush(*call) && !call->isMustTailCall()
                                   : isa<ResumeInst>(instruction);
      if (!flush) continue;
      flushing_blocks.insert(block);
      if (pending) flush_points.push_back(&instruction);
      pending = false;
    }
  }

  // Loop headers whose loop flushes nowhere test the function's own pending fuel alone; others
  // (and cycles that are not natural loops) add the thread's word, which calls leave pending
  // when they reach no commit.
  DominatorTree tree(function);
  LoopInfo loop_info(tree);
  SmallPtrSet<BasicBlock*, 8> register_tests;
  for (BasicBlock* header : loops) {
    Loop* loop = loop_info.getLoopFor(header);
    if (loop == nullptr || loop->getHeader() != header) continue;
    if (none_of(loop->blocks(), [&](BasicBlock* b) { return flushing_blocks.contains(b); })) {
      register_tests.insert(header);
    }
  }

  // Everything inserted here, for the clean-up after promotion.
  SmallVector<WeakVH, 128> inserted;
  using Builder = IRBuilder<ConstantFolder, IRBuilderCallbackInserter>;
  Builder builder(context, ConstantFolder(),
                  IRBuilderCallbackInserter([&](Instruction* i) { inserted.emplace_back(i); }));

  // The word addresses, once for the whole function, and the two accumulators: allocas here,
  // promoted to SSA values below.
  BasicBlock& entry = function.getEntryBlock();
  builder.SetInsertPoint(&entry, entry.getFirstInsertionPt());
  AllocaInst* pending_fuel = builder.CreateAlloca(word_type, nullptr, "fuel.pending");
  AllocaInst* pending_signature = builder.CreateAlloca(word_type, nullptr, "signature.pending");
  builder.SetInsertPoint(&entry, after_allocas(function));
  Value* fuel = builder.CreateThreadLocalAddress(fuel_word_);
  Value* signature =
      builder.CreateConstInBoundsGEP1_64(Type::getInt8Ty(context), fuel, kSignatureOffset);
  Value* loading = return_commits_.empty() ? nullptr
                                           : builder.CreateConstInBoundsGEP1_64(
                                                 Type::getInt8Ty(context), fuel, kLoadingDepthOffset);
  builder.CreateStore(builder.getInt64(0), pending_fuel);
  builder.CreateStore(builder.getInt64(0), pending_signature);
  BasicBlock::iterator entry_point = builder.GetInsertPoint();

  struct Flush {
    LoadInst* spent;
    LoadInst* mixed;
    StoreInst* fuel;
    StoreInst* signature;
  };
  SmallVector<Flush, 32> flushes;
  DenseMap<Instruction*, unsigned> flush_before;  // index into `flushes` of a call's own flush
  // AArch64: both words read, then both written, one pair load and one pair store. Elsewhere each
  // word is read, updated and written in turn, which x86-64 makes one read-modify-write each.
  bool paired = Triple(function.getParent()->getTargetTriple()).isAArch64();
  auto flush = [&](Builder& b) {
    LoadInst* spent = b.CreateLoad(word_type, fuel);
    LoadInst* mixed = paired ? b.CreateLoad(word_type, signature) : nullptr;
    StoreInst* to_fuel =
        b.CreateStore(b.CreateAdd(spent, b.CreateLoad(word_type, pending_fuel)), fuel);
    if (mixed == nullptr) mixed = b.CreateLoad(word_type, signature);
    StoreInst* to_signature =
        b.CreateStore(b.CreateXor(mixed, b.CreateLoad(word_type, pending_signature)), signature);
    b.CreateStore(b.getInt64(0), pending_fuel);
    b.CreateStore(b.getInt64(0), pending_signature);
    flushes.push_back({spent, mixed, to_fuel, to_signature});
  };

  DenseMap<BasicBlock*, Instruction*> updates;  // the last instruction of each block's update
  for (auto [ordinal, block] : enumerate(blocks)) {
    std::uint64_t cost = costs[ordinal];
    auto at = update_point(*block, cost, entry_point);
    if (!at) continue;
    builder.SetInsertPoint(block, *at);
    builder.CreateStore(
        builder.CreateAdd(builder.CreateLoad(word_type, pending_fuel), builder.getInt64(cost)),
        pending_fuel);
    updates[block] = builder.CreateStore(
        builder.CreateXor(builder.CreateLoad(word_type, pending_signature),
                          builder.getInt64(constants[ordinal])),
        pending_signature);
  }
  for (Instruction* point : flush_points) {
    builder.SetInsertPoint(point);
    flush(builder);
    flush_before[point] = flushes.size() - 1;
  }

  MDNode* unlikely = MDBuilder(context).createUnlikelyBranchWeights();
  for (BasicBlock* header : loops) {
    auto update = updates.find(header);
    if (update == updates.end()) continue;
    builder.SetInsertPoint(header, std::next(update->second->getIterator()));
    Value* pending = builder.CreateLoad(word_type, pending_fuel);
    if (!register_tests.contains(header)) {
      pending = builder.CreateAdd(builder.CreateLoad(word_type, fuel), pending);
    }
    auto* due = cast<Instruction>(
        builder.CreateICmpSGE(pending, builder.getInt64(pelmo::metering::kLoopCommitThreshold)));
    Instruction* branch_end =
        SplitBlockAndInsertIfThen(due, std::next(due->getIterator()), false, unlikely);
    builder.SetInsertPoint(branch_end);
    flush(builder);
    CallInst* commit = builder.CreateCall(commit_);
    commit->setDebugLoc(header->getTerminator()->getDebugLoc());
  }

  SmallPtrSet<PHINode*, 32> existing;
  for (BasicBlock& block : function) {
    for (PHINode& phi : block.phis()) existing.insert(&phi);
  }
  DominatorTree promoted_tree(function);
  PromoteMemToReg({pending_fuel, pending_signature}, promoted_tree);

  // Fold what promotion leaves behind (additions of 0, constants carried through phis), so that a
  // run of call-free blocks becomes one constant at the flush.
  SmallPtrSet<Instruction*, 32> ours;
  for (WeakVH& handle : inserted) {
    if (auto* instruction = dyn_cast_or_null<Instruction>(handle)) ours.insert(instruction);
  }
  for (BasicBlock& block : function) {
    for (PHINode& phi : block.phis()) {
      if (!existing.contains(&phi)) ours.insert(&phi);
    }
  }
  const DataLayout& layout = function.getParent()->getDataLayout();
  // Seeded in the function's order, not the set's (which follows addresses): the folds are
  // greedy, so the order decides which apply, and the same source must give the same code.
  SmallVector<Instruction*, 128> work;
  for (Instruction& instruction : instructions(function)) {
    if (ours.contains(&instruction)) work.push_back(&instruction);
  }
  while (!work.empty()) {
    Instruction* instruction = work.pop_back_val();
    if (!ours.contains(instruction) || isa<StoreInst>(instruction) || isa<LoadInst>(instruction)) {
      continue;
    }
    Value* simpler = simplifyInstruction(instruction, SimplifyQuery(layout));
    if (simpler == nullptr) simpler = fold_into_phi(*instruction, ours, layout);
    if (simpler == nullptr) simpler = combine_with_previous(*instruction, ours, layout);
    if (simpler == nullptr) {
      SmallVector<Instruction*, 4> changed;
      if (!sink_into_users(*instruction, ours, layout, changed)) continue;
      for (Instruction* later : changed) {
        work.push_back(later);
        for (User* user : later->users()) work.push_back(cast<Instruction>(user));
      }
      ours.erase(instruction);
      instruction->eraseFromParent();
      continue;
    }
    if (auto* made = dyn_cast<Instruction>(simpler);
        made && !isa<StoreInst>(made) && ours.insert(made).second) {
      work.push_back(made);
    }
    for (User* user : instruction->users()) {
      auto* next = dyn_cast<Instruction>(user);
      if (next == nullptr || !ours.contains(next)) continue;
      work.push_back(next);
      // A phi that may now carry only constants lets its update fold into it.
      if (isa<PHINode>(next)) {
        for (User* update : next->users()) work.push_back(cast<Instruction>(update));
      }
    }
    instruction->replaceAllUsesWith(simpler);
    ours.erase(instruction);
    auto* previous = instruction->getNumOperands() > 0
                         ? dyn_cast<Instruction>(instruction->getOperand(0))
                         : nullptr;
    instruction->eraseFromParent();
    if (previous != nullptr && ours.contains(previous) && previous->use_empty() &&
        !isa<LoadInst>(previous)) {
      ours.erase(previous);
      previous->eraseFromParent();
    }
  }
  // A flush with nothing pending (every path into it flushed already) stores what it loaded.
  SmallVector<Flush, 32> kept;
  SmallPtrSet<const StoreInst*, 32> erased;
  for (const Flush& f : flushes) {
    if (f.fuel->getValueOperand() != f.spent || f.signature->getValueOperand() != f.mixed) {
      kept.push_back(f);
      continue;
    }
    erased.insert(f.fuel);
    for (Instruction* gone : std::initializer_list<Instruction*>{f.fuel, f.signature, f.spent, f.mixed}) {
      ours.erase(gone);
      gone->eraseFromParent();
    }
  }

  if (Triple(function.getParent()->getTargetTriple()).isAArch64()) {
    load_constants_from_literals(function, ours);
  }

  for (CallInst* commit : return_commits_) {
    auto own = flush_before.find(commit);
    const Flush* f = own != flush_before.end() && !erased.contains(flushes[own->second].fuel)
                         ? &flushes[own->second]
                         : nullptr;
    expand_commit(commit, fuel, signature, loading, f ? f->fuel : nullptr,
                  f ? f->signature : nullptr);
  }
}

// The commit before a return, written out in place: the pending amounts go from registers
// straight into the exported words, with the same atomic operations, tests and order as
// __commit_tls and without a call or a round trip through the thread's words. The thread's
// words are written as __commit_tls leaves them; the rare paths (load time, exhaustion) get them
// exactly as __commit_tls would see them.
void FuelPass::expand_commit(CallInst* commit, Value* fuel, Value* signature, Value* loading,
                             StoreInst* to_fuel, StoreInst* to_signature) {
  LLVMContext& context = commit->getContext();
  Function& function = *commit->getFunction();
  Type* word_type = Type::getInt64Ty(context);
  DebugLoc location = commit->getDebugLoc();
  MDBuilder weights(context);
  MDNode* unlikely = weights.createUnlikelyBranchWeights();
  MDNode* likely = weights.createLikelyBranchWeights();

  IRBuilder<> builder(commit);
  builder.SetCurrentDebugLocation(location);
  // The amounts to commit: what the flush right before would have stored, or the words.
  Value* spent = to_fuel != nullptr ? to_fuel->getValueOperand() : builder.CreateLoad(word_type, fuel);
  Value* mixed = to_signature != nullptr ? to_signature->getValueOperand()
                                         : builder.CreateLoad(word_type, signature);
  if (to_fuel != nullptr) to_fuel->eraseFromParent();
  if (to_signature != nullptr) to_signature->eraseFromParent();

  BasicBlock* head = commit->getParent();
  BasicBlock* done = head->splitBasicBlock(commit->getIterator(), "commit.done");
  head->getTerminator()->eraseFromParent();
  auto block = [&](const char* name) { return BasicBlock::Create(context, name, &function, done); };
  BasicBlock* at_load = block("commit.load_time");
  BasicBlock* test = block("commit.test");
  BasicBlock* charge = block("commit.fuel");
  BasicBlock* exhausted = block("commit.exhausted");
  BasicBlock* mix = block("commit.signature");
  BasicBlock* mix_atomic = block("commit.signature.mix");

  // Load time: nothing reaches the exported words, both thread words are cleared.
  builder.SetInsertPoint(head);
  Value* depth = builder.CreateLoad(Type::getInt32Ty(context), loading);
  builder.CreateCondBr(builder.CreateICmpNE(depth, builder.getInt32(0)), at_load, test, unlikely);
  builder.SetInsertPoint(at_load);
  builder.CreateStore(builder.getInt64(0), fuel);
  builder.CreateBr(done);

  // Fuel first, so that a budget spent here prints a signature without this thread's part.
  builder.SetInsertPoint(test);
  builder.CreateCondBr(builder.CreateICmpSGE(spent, builder.getInt64(1)), charge, mix, likely);
  builder.SetInsertPoint(charge);
  Value* old_value = builder.CreateAtomicRMW(AtomicRMWInst::Sub, fuel_remaining_, spent, Align(8),
                                             AtomicOrdering::Monotonic);
  // The budget is spent when old - spent < 0 in exact arithmetic, that is old < spent: the same
  // as a new value below zero or one that wrapped around below INT64_MIN (spent is positive).
  Value* is_spent = builder.CreateICmpSLT(old_value, spent);
  builder.CreateCondBr(is_spent, exhausted, mix, unlikely);
  builder.SetInsertPoint(exhausted);
  builder.CreateStore(spent, fuel);
  builder.CreateStore(mixed, signature);
  builder.CreateCall(exhausted_);
  builder.CreateBr(mix);

  builder.SetInsertPoint(mix);
  PHINode* fuel_left = builder.CreatePHI(word_type, 3);
  fuel_left->addIncoming(spent, test);
  fuel_left->addIncoming(builder.getInt64(0), charge);
  fuel_left->addIncoming(builder.getInt64(0), exhausted);
  builder.CreateStore(fuel_left, fuel);
  builder.CreateCondBr(builder.CreateICmpNE(mixed, builder.getInt64(0)), mix_atomic, done, likely);
  builder.SetInsertPoint(mix_atomic);
  builder.CreateAtomicRMW(AtomicRMWInst::Xor, runtime_signature_, mixed, Align(8),
                          AtomicOrdering::Monotonic);
  builder.CreateBr(done);

  builder.SetInsertPoint(commit);
  builder.CreateStore(builder.getInt64(0), signature);
  commit->eraseFromParent();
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
    return_commits_.push_back(commit);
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
