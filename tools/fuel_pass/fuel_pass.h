// Shared declarations of the metering pass's parts. Each .cc file of the pass does one job:
//   fuel_pass.cc    the pass itself: what gets metered, the runtime's declarations, load time,
//                   the per-module and per-function run, the plug-in's entry point;
//   block_costs.cc  block costs N_b, the translation unit's identity for K_b, and how AArch64
//                   code loads the constants;
//   flushes.cc      pending amounts kept in registers (or, in the simple form, in memory) and
//                   their flushes to the thread's words;
//   commits.cc      commits before returns and the loop entries that test the threshold;
//   allocation.cc   redirection of the allocation interface to the accounted front;
//   identity.cc     separate identity of metered copies (suffixed names, unmetered copies).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SetVector.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/IR/BasicBlock.h"
#include "llvm/IR/DataLayout.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Support/CommandLine.h"

#ifndef PELMO_FUEL_SEED
#error "PELMO_FUEL_SEED must be defined by the build"
#endif
#ifndef PELMO_SOURCE_ROOT
#error "PELMO_SOURCE_ROOT must be defined by the build"
#endif

namespace pelmo::fuel_pass {

using namespace llvm;

extern cl::opt<bool> per_block_memory;
extern cl::opt<std::string> source_root;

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
// Offset in the thread's record (src/metering/fuel.cc) of the signature word.
constexpr std::uint64_t kSignatureOffset = 8;
constexpr StringLiteral kAccountedPrefix = "__pelmo_accounted_";
// Marks metered copies. LLVM's demangler shows a `.suffix` after the function's name.
constexpr StringLiteral kMeteredSuffix = ".pelmo_metered";
// Set on a module once metered, so that a second run (the plug-in given twice) does nothing.
constexpr StringLiteral kMeteredFlag = "pelmo.metered";

// The functions of the allocation interface (metering/allocation_interface.inc).
const StringSet<>& allocation_interface();
// Whether `name` (without the front's prefix) is one of the interface's releases.
bool is_accounted_release(StringRef name);

// Block costs and constants (block_costs.cc).
std::uint64_t block_cost(const BasicBlock& block);
std::string translation_unit_path(const Module& module);
void load_constants_from_literals(Function& function, const SmallPtrSetImpl<Instruction*>& ours);
void load_constants_from_table(Function& function, const SmallPtrSetImpl<Instruction*>& ours);

// Loop entries (commits.cc).
SmallSetVector<BasicBlock*, 8> loop_entries(Function& function);

// Flushes (flushes.cc).
bool needs_flush(const CallBase& call);
bool may_write_words(const CallBase& call);
bool is_leaf(const CallBase& call);
BasicBlock::iterator after_allocas(Function& function);
std::uint64_t simple_cost_of(Function& function, ArrayRef<std::uint64_t> costs,
                             ArrayRef<std::uint64_t> constants);
void keep_one_update(StoreInst& store, LoadInst* word);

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
  void meter_in_memory(Function& function, ArrayRef<std::uint64_t> costs,
                       ArrayRef<std::uint64_t> constants);
  // Meters in registers; as a `trial`, stops before the commits and says whether the register
  // form is worth it (registers_pay).
  bool meter_in_registers(Function& function, ArrayRef<std::uint64_t> costs,
                          ArrayRef<std::uint64_t> constants, bool trial = false);
  struct Flush {
    LoadInst* spent;
    LoadInst* mixed;
    StoreInst* fuel;
    StoreInst* signature;
  };
  std::uint64_t register_cost(Function& function, const SmallPtrSetImpl<Instruction*>& ours,
                              ArrayRef<Flush> flushes, bool paired);
  bool registers_pay(Function& function, ArrayRef<std::uint64_t> costs,
                     ArrayRef<std::uint64_t> constants);
  void commit_before_returns(Function& function);
  void expand_commit(CallInst* commit, Value* fuel, Value* signature, StoreInst* to_fuel,
                     StoreInst* to_signature);

  bool words_clear_at(const BasicBlock* block, const Instruction* from) const;
  void return_directly_where_clear(CallInst* commit, const Flush* flush,
                                   const SmallPtrSetImpl<Instruction*>& ours);

  SmallVector<CallInst*, 8> return_commits_;  // of the function being metered
  // The functions of the module that commit right before every normal return: the metered ones
  // without a musttail call.
  SmallPtrSet<const Function*, 32> committing_;
  std::uint64_t simple_cost_ = 0;             // of the function being metered (registers_pay)
  GlobalVariable* fuel_word_ = nullptr;
  GlobalVariable* signature_word_ = nullptr;
  GlobalVariable* fuel_remaining_ = nullptr;
  GlobalVariable* runtime_signature_ = nullptr;
  FunctionCallee exhausted_;
  FunctionCallee commit_;
  FunctionCallee load_begin_;
  FunctionCallee load_end_;
};

}  // namespace pelmo::fuel_pass
