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
//    invoke other than of an intrinsic or a leaf of the runtime (the callee may commit, read the
//    words or unwind, whatever attributes the optimiser inferred for it before metering; a leaf
//    only charges the word) and before a `resume`. Updates of blocks that always run together
//    are combined: an update that only the updates after it read is folded into them, and a
//    join's update into those of the paths into it (constants, updates nothing else reads, or
//    an update of its own at the end of a path that only passes the amount on, as long as some
//    path folds). The totals and every commit see exactly what per-block updates of memory would
//    give. A flush before a call is one read-modify-write per word on x86-64.
//    Where a model of the added instructions says the register form costs more than updating
//    the words in memory in every block (call-dense branchy code), the function gets that simple
//    form instead: both keep the thread's words consistent at calls, so the forms mix.
//    -fuel-per-block-memory builds the simple form everywhere, -fuel-registers-everywhere the
//    register form everywhere, for comparison.
//  * Commit: right before every `ret`, what __commit_tls does, written out in place: the pending
//    amounts go from registers into the exported words with the same atomic operations, tests and
//    order, without a call (the simple form calls __commit_tls); the test for pending fuel is left
//    out where every path adds a cost after the last flush. Unwinding (`resume`) and calls
//    that never return end in other terminators and get nothing.
//  * Loop headers also commit once the pending fuel reaches kLoopCommitThreshold: a loop that
//    neither calls nor returns would otherwise never meet the budget. The test sees all the fuel
//    pending on the thread, as the simple form's does: a loop that calls nothing takes the
//    thread's word into its register at its preheader and tests the register (and the flags of
//    its addition); other loops add the thread's word to the register at each test.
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

#include <cstdint>
#include <string>

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Module.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Transforms/Utils/Cloning.h"
#include "llvm/Transforms/Utils/Local.h"
#include "llvm/Transforms/Utils/ValueMapper.h"
#include "device.h"
#include "metering/block_constant.h"
#include "fuel_pass.h"
#include "kernel_checks.h"
#include "policy.h"
#include "runtime_calls.h"

namespace pelmo::fuel_pass {

cl::opt<bool> per_block_memory(
    "fuel-per-block-memory", cl::init(false),
    cl::desc("Update the thread's metering words in memory in every block instead of keeping a "
             "function's pending amounts in registers between calls"));
cl::opt<bool> registers_everywhere(
    "fuel-registers-everywhere", cl::init(false),
    cl::desc("Keep pending amounts in registers in every function, also where the simple form "
             "would cost less (for comparing the forms)"));
cl::opt<std::string> source_root(
    "fuel-source-root", cl::init(PELMO_SOURCE_ROOT),
    cl::desc("Root that translation-unit paths are taken relative to for the block constants"));

bool is_runtime_function(StringRef name) {
  return name == kCommit || name == kCheckFuel || name == kLoadBegin || name == kLoadEnd ||
         name == kExhausted || name.starts_with(kAccountedPrefix);
}

bool is_meterable(const Function& function) {
  return !function.isDeclaration() && !function.hasAvailableExternallyLinkage() &&
         !function.hasFnAttribute(Attribute::Naked) && !is_runtime_function(function.getName());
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
  pelmo::fuel_pass::redirect_runtime_calls(module, unmetered_copies);
  for (Function* function : load_time) bracket_load_time(*function);
  // Every metered function commits right before each of its returns, except that one ending in a
  // musttail call commits before the call and returns whatever the callee leaves in the words.
  committing_.clear();
  for (Function* function : metered) {
    if (none_of(instructions(*function), [](const Instruction& instruction) {
          const auto* call = dyn_cast<CallInst>(&instruction);
          return call != nullptr && call->isMustTailCall();
        })) {
      committing_.insert(function);
    }
  }
  for (auto [function, identity] : zip(metered, identities)) meter_function(*function, identity);
  pelmo::fuel::mark_compiled(metered, load_time, unmetered_copies);
  // A hidden declaration that nothing uses reaches the object file as an untyped symbol, which the
  // linker refuses next to the thread-local definition.
  // An address of the words that nothing uses any more (a function that only traps) goes first.
  for (GlobalVariable* word : {fuel_word_, signature_word_}) {
    SmallVector<Instruction*, 8> chain;  // the addresses, then the offsets taken from them
    for (User* user : word->users()) {
      if (auto* address = dyn_cast<Instruction>(user)) chain.push_back(address);
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
      for (User* user : chain[i]->users()) {
        if (auto* offset = dyn_cast<GetElementPtrInst>(user)) chain.push_back(offset);
      }
    }
    for (Instruction* address : reverse(chain)) {
      if (isInstructionTriviallyDead(address)) address->eraseFromParent();
    }
    if (word->isDeclaration() && word->use_empty()) word->eraseFromParent();
  }
  return PreservedAnalyses::none();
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

// Metered code writes the thread's words and may end the process at a commit: what the optimiser
// inferred about a function's memory effects before metering no longer holds for it or its calls.
void forget_inferred_effects(Function& function) {
  function.removeFnAttr(Attribute::Memory);
  function.removeFnAttr(Attribute::WillReturn);
  for (Use& use : function.uses()) {
    if (auto* call = dyn_cast<CallBase>(use.getUser()); call != nullptr && call->isCallee(&use)) {
      call->removeFnAttr(Attribute::Memory);
      call->removeFnAttr(Attribute::WillReturn);
    }
  }
}

void FuelPass::meter_function(Function& function, StringRef identity) {
  forget_inferred_effects(function);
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
  if (per_block_memory || (!registers_everywhere && !registers_pay(function, costs, constants))) {
    meter_in_memory(function, costs, constants);
  } else {
    meter_in_registers(function, costs, constants);
  }
}

// Whether the register form costs no more than the simple form on `function` (see
// simple_cost_of): decided on a copy metered in registers, then dropped.
bool FuelPass::registers_pay(Function& function, ArrayRef<std::uint64_t> costs,
                             ArrayRef<std::uint64_t> constants) {
  simple_cost_ = simple_cost_of(function, costs, constants);
  ValueToValueMapTy map;
  Function* trial = CloneFunction(&function, map);
  SmallVector<CallInst*, 8> commits = std::move(return_commits_);
  return_commits_.clear();
  for (CallInst* commit : commits) return_commits_.push_back(cast<CallInst>(map[commit]));
  bool pays = meter_in_registers(*trial, costs, constants, /*trial=*/true);
  trial->eraseFromParent();
  return_commits_ = std::move(commits);
  return pays;
}

}  // namespace pelmo::fuel_pass

extern "C" LLVM_ATTRIBUTE_WEAK llvm::PassPluginLibraryInfo llvmGetPassPluginInfo() {
  using namespace llvm;
  using pelmo::fuel_pass::FuelPass;
  return {LLVM_PLUGIN_API_VERSION, "fuel_pass", "1", [](PassBuilder& builder) {
            // First: the checks see the optimised module before any metering is laid out.
            pelmo::fuel_pass::register_kernel_access_checks(builder);
            pelmo::fuel_pass::register_device_metering(builder);  // first: host metering skips
            // Only where calls are redirected: code compiled in mark-only mode (the runtime, the
            // GPU layer) keeps and runs the inline copies itself.
            builder.registerPipelineStartEPCallback([](ModulePassManager& passes,
                                                       OptimizationLevel) {
              if (!pelmo::fuel_pass::checks_only() && !pelmo::fuel::mark_only()) {
                passes.addPass(pelmo::fuel_pass::KeepRuntimeRoutinesExternal());
              }
            });
            builder.registerOptimizerLastEPCallback([](ModulePassManager& passes, OptimizationLevel) {
              if (!pelmo::fuel_pass::checks_only()) passes.addPass(FuelPass());
            });
            // For `opt -load-pass-plugin=... -passes=fuel-meter`.
            builder.registerPipelineParsingCallback([](StringRef name, ModulePassManager& passes,
                                                       ArrayRef<PassBuilder::PipelineElement>) {
              if (name != "fuel-meter") return false;
              passes.addPass(FuelPass());
              return true;
            });
          }};
}
