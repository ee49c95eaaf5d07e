// Block updates of the pending amounts, kept in registers between flushes to the thread's words
// (or, in the simple form, applied to the words in memory in every block).

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/Analysis/ConstantFolding.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/MDBuilder.h"
#include "llvm/IR/ProfDataUtils.h"
#include "llvm/IR/ValueHandle.h"
#include "llvm/TargetParser/Triple.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"
#include "metering/block_constant.h"
#include "fuel_pass.h"
#include "runtime_calls.h"

namespace pelmo::fuel_pass {

// Calls that need the pending amounts in the thread's words first: every call but those of
// intrinsics and inline assembly, which reach no metered code, commit or unwinder, and those of
// the runtime's leaves: the routines that only do their work and charge the thread's word
// (c_library.inc), and the accounted front's releases, which touch no metering word. Neither
// commits, unwinds, calls back or ends the process but by a signal (which no counter outlives),
// so the caller's amounts reach the word at its next flush or commit, adding up to the same. A callee's attributes say nothing here: the
// optimiser inferred them before metering (a helper it found to touch no memory commits at its
// return once metered), and a declared function may be metered in another translation unit.
bool needs_flush(const CallBase& call) { return may_write_words(call) && !is_leaf(call); }

// Calls whose callee may change the thread's words: all but those of intrinsics and inline
// assembly. A leaf adds to the fuel word.
bool may_write_words(const CallBase& call) {
  if (call.isInlineAsm()) return false;
  const Function* callee = call.getCalledFunction();
  return callee == nullptr || !callee->isIntrinsic();
}

bool is_leaf(const CallBase& call) {
  const Function* callee = call.getCalledFunction();
  if (callee == nullptr) return false;
  StringRef name = callee->getName();
  if (is_leaf_routine(name)) return true;
  return name.consume_front(kAccountedPrefix) && is_accounted_release(name);
}

// Whether the branch's edge to `to` is taken at most one time in sixteen by its weights (the
// optimiser's, or the source's expectations), and is the branch's only edge there.
bool is_unlikely_edge(const BranchInst& branch, const BasicBlock* to) {
  SmallVector<std::uint32_t, 2> weights;
  if (branch.getSuccessor(0) == branch.getSuccessor(1) || !extractBranchWeights(branch, weights)) {
    return false;
  }
  std::uint64_t taken = weights[branch.getSuccessor(0) == to ? 0 : 1];
  return taken * 16 <= std::uint64_t{weights[0]} + weights[1];
}

// A block's update whose pending amount comes from a phi is folded into the paths into the block
// when each of them brings a constant, or an update of the same kind (one in a block before, with
// a constant amount) that nothing but this phi reads: that path's amount then takes this block's
// too. A path whose amount is read elsewhere as well (a block that only passes the amount on, the
// other side of a branch) gets the update at the end of its own block, if that block goes nowhere
// else: it makes one update there as it made one here, and the paths that fold make none. At
// least one path must fold, so that some path gains. The block then costs nothing of its own,
// and a flush after it mixes in one register. Updates made on paths go to `made`.
PHINode* fold_into_phi(Instruction& instruction, const SmallPtrSetImpl<Instruction*>& ours,
                       const DataLayout& layout, SmallVectorImpl<Instruction*>& made) {
  auto* update = dyn_cast<BinaryOperator>(&instruction);
  if (update == nullptr || instruction.getNumOperands() != 2) return nullptr;
  auto* phi = dyn_cast<PHINode>(update->getOperand(0));
  auto* amount = dyn_cast<Constant>(update->getOperand(1));
  if (phi == nullptr || amount == nullptr || !phi->hasOneUse() || !ours.contains(phi)) {
    return nullptr;
  }
  // What each path brings: a constant, or an earlier update whose amount takes this one's, or
  // (null here) an amount that gets an update of its own at the end of its block.
  SmallVector<Value*, 8> folded;
  SmallVector<std::pair<BinaryOperator*, Constant*>, 8> retargeted;
  bool any_folds = false;
  for (auto [use, from] : zip(phi->incoming_values(), phi->blocks())) {
    Value* incoming = use.get();
    if (auto* constant = dyn_cast<Constant>(incoming)) {
      Constant* result =
          ConstantFoldBinaryOpOperands(update->getOpcode(), constant, amount, layout);
      if (result == nullptr) return nullptr;
      folded.push_back(result);
      any_folds = true;
      continue;
    }
    auto* earlier = dyn_cast<BinaryOperator>(incoming);
    auto* earlier_amount = earlier != nullptr ? dyn_cast<Constant>(earlier->getOperand(1)) : nullptr;
    if (earlier_amount != nullptr && earlier != update &&
        earlier->getOpcode() == update->getOpcode() && earlier->hasOneUse() &&
        ours.contains(earlier) && earlier->getParent() != phi->getParent()) {
      Constant* result =
          ConstantFoldBinaryOpOperands(update->getOpcode(), earlier_amount, amount, layout);
      if (result == nullptr) return nullptr;
      retargeted.push_back({earlier, result});
      folded.push_back(earlier);
      any_folds = true;
      continue;
    }
    auto* branch = dyn_cast<BranchInst>(from->getTerminator());
    if (branch == nullptr || from == phi->getParent() ||
        (branch->isConditional() && (!is_unlikely_edge(*branch, phi->getParent()) ||
                                     phi->getParent()->getSinglePredecessor() != nullptr))) {
      return nullptr;
    }
    folded.push_back(nullptr);
  }
  if (!any_folds) return nullptr;
  // An unlikely edge out of a branch gets a block of its own for the update (the code generator
  // often needs one there anyway, for the copies of the join's phis). Split first: an edge that
  // cannot be split leaves the updates as they are.
  for (auto [value, from] : zip(folded, phi->blocks())) {
    if (value == nullptr && cast<BranchInst>(from->getTerminator())->isConditional() &&
        SplitCriticalEdge(from, phi->getParent()) == nullptr) {
      return nullptr;
    }
  }
  for (auto [earlier, result] : retargeted) earlier->setOperand(1, result);
  for (auto [value, use, from] : zip(folded, phi->incoming_values(), phi->blocks())) {
    if (value != nullptr) continue;
    value = BinaryOperator::Create(update->getOpcode(), use.get(), amount, "",
                                   from->getTerminator()->getIterator());
    made.push_back(cast<Instruction>(value));
  }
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

bool FuelPass::meter_in_registers(Function& function, ArrayRef<std::uint64_t> costs,
                                  ArrayRef<std::uint64_t> constants, bool trial) {
  LLVMContext& context = function.getContext();
  Type* word_type = Type::getInt64Ty(context);
  SmallVector<BasicBlock*, 32> blocks;
  for (BasicBlock& block : function) blocks.push_back(&block);
  SmallSetVector<BasicBlock*, 8> loops = loop_entries(function);

  // Where the pending amounts must reach the thread's words: calls that need it (the commits
  // before returns among them) and `resume`. After a flush nothing is pending until the block's
  // end, so later calls of the same block need none; a musttail call follows its commit.
  SmallVector<Instruction*, 32> flush_points;
  SmallPtrSet<BasicBlock*, 32> word_writing;  // blocks whose calls flush or charge the word
  for (BasicBlock* block : blocks) {
    bool pending = true;
    for (Instruction& instruction : *block) {
      auto* call = dyn_cast<CallBase>(&instruction);
      if (call != nullptr && may_write_words(*call)) word_writing.insert(block);
      bool flush = call != nullptr ? needs_flush(*call) && !call->isMustTailCall()
                                   : isa<ResumeInst>(instruction);
      if (!flush) continue;
      word_writing.insert(block);
      if (pending) flush_points.push_back(&instruction);
      pending = false;
    }
  }

  // The loop-header test must see what the simple form's test sees: all the fuel pending on the
  // thread, whether flushed to its word or still in registers. A natural loop whose calls neither
  // flush nor charge the word (intrinsics only) takes the word into its register at its
  // preheader (the sum is the same, and nothing in the loop reads or writes the word), and then
  // tests the register alone; other loops (and cycles that are not natural loops) add the word
  // to the register at every test.
  DominatorTree tree(function);
  LoopInfo loop_info(tree);
  SmallPtrSet<BasicBlock*, 8> register_tests;
  SmallVector<BasicBlock*, 8> preheaders;
  for (BasicBlock* header : loops) {
    Loop* loop = loop_info.getLoopFor(header);
    if (loop == nullptr || loop->getHeader() != header) continue;
    BasicBlock* preheader = loop->getLoopPreheader();
    if (preheader == nullptr || !isa<BranchInst>(preheader->getTerminator())) continue;
    if (none_of(loop->blocks(), [&](BasicBlock* b) { return word_writing.contains(b); })) {
      register_tests.insert(header);
      preheaders.push_back(preheader);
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
  builder.CreateStore(builder.getInt64(0), pending_fuel);
  builder.CreateStore(builder.getInt64(0), pending_signature);
  BasicBlock::iterator entry_point = builder.GetInsertPoint();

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

  for (BasicBlock* preheader : preheaders) {
    builder.SetInsertPoint(preheader->getTerminator());
    builder.CreateStore(builder.CreateAdd(builder.CreateLoad(word_type, pending_fuel),
                                          builder.CreateLoad(word_type, fuel)),
                        pending_fuel);
    builder.CreateStore(builder.getInt64(0), fuel);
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
    SmallVector<Instruction*, 4> path_updates;
    if (simpler == nullptr) simpler = fold_into_phi(*instruction, ours, layout, path_updates);
    for (Instruction* path_update : path_updates) {
      ours.insert(path_update);
      work.push_back(path_update);
      if (auto* source = dyn_cast<Instruction>(path_update->getOperand(0))) work.push_back(source);
    }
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

  // The model counts instructions, not their cost: the register form is kept unless it adds a
  // quarter more, since its updates touch no memory.
  if (trial) return register_cost(function, ours, kept, paired) * 4 <= simple_cost_ * 5;

  if (paired) {
    load_constants_from_literals(function, ours);
  } else if (Triple(function.getParent()->getTargetTriple()).isX86()) {
    load_constants_from_table(function, ours);
  }

  // On AArch64 the commits at returns stay calls of __commit_tls after the flush before them: the
  // atomics of a commit written out in place are calls of the outline-atomics helpers there
  // anyway, so writing it out would save one call and take about twenty instructions of every
  // function.
  // A return right after a call of a function of this module that commits, with nothing pending
  // in registers (no flush of the commit's own, or one with nothing to flush), has nothing to
  // commit: the commit would touch neither exported word and store zeros where zeros are.
  // Where only some paths into a return come that way, they get a return of their own.
  erase_if(return_commits_, [&](CallInst* commit) {
    auto own = flush_before.find(commit);
    if (own != flush_before.end() && !erased.contains(flushes[own->second].fuel)) {
      return_directly_where_clear(commit, &flushes[own->second], ours);
      return false;
    }
    if (!words_clear_at(commit->getParent(), commit->getPrevNode())) return false;
    commit->eraseFromParent();
    return true;
  });
  SmallPtrSet<const StoreInst*, 16> committed;  // flushes that the commits at returns take over
  for (CallInst* commit : paired ? ArrayRef<CallInst*>() : ArrayRef<CallInst*>(return_commits_)) {
    auto own = flush_before.find(commit);
    const Flush* f = own != flush_before.end() && !erased.contains(flushes[own->second].fuel)
                         ? &flushes[own->second]
                         : nullptr;
    if (f != nullptr) committed.insert(f->fuel);
    expand_commit(commit, fuel, signature, f ? f->fuel : nullptr, f ? f->signature : nullptr);
  }
  if (!paired) {
    for (const Flush& f : kept) {
      if (committed.contains(f.fuel)) continue;
      keep_one_update(*f.fuel, f.spent);
      keep_one_update(*f.signature, f.mixed);
    }
  }
  return true;
}

// The paths into the block of `commit` (a return's, after `flush`) that bring nothing pending in
// registers and reach it with the thread's words clear go straight to a return of their own,
// without the flush and the commit. The block must hold nothing but its phis, the flush, the
// commit and the return; at least one path keeps it.
void FuelPass::return_directly_where_clear(CallInst* commit, const Flush* flush,
                                           const SmallPtrSetImpl<Instruction*>& ours) {
  BasicBlock* block = commit->getParent();
  auto* ret = dyn_cast<ReturnInst>(commit->getNextNode());
  if (ret == nullptr) return;
  for (Instruction& instruction : *block) {
    if (&instruction == commit) break;
    if (!isa<PHINode>(instruction) && !ours.contains(&instruction)) return;
  }
  // What the flush adds to a word: the operand beside the word's value, or nothing at all.
  auto amount = [&](const StoreInst* store, const LoadInst* word) -> Value* {
    const Value* stored = store->getValueOperand();
    if (stored == word) return ConstantInt::get(stored->getType(), 0);
    const auto* update = dyn_cast<BinaryOperator>(stored);
    return update != nullptr && update->getOperand(0) == word ? update->getOperand(1) : nullptr;
  };
  Value* fuel_amount = amount(flush->fuel, flush->spent);
  Value* signature_amount = amount(flush->signature, flush->mixed);
  if (fuel_amount == nullptr || signature_amount == nullptr) return;
  auto on_path = [&](Value* value, BasicBlock* from) -> Value* {
    auto* phi = dyn_cast<PHINode>(value);
    return phi != nullptr && phi->getParent() == block ? phi->getIncomingValueForBlock(from)
                                                        : value;
  };
  auto is_zero = [](const Value* value) {
    const auto* constant = dyn_cast<ConstantInt>(value);
    return constant != nullptr && constant->isZero();
  };
  SmallVector<BasicBlock*, 8> direct;
  SmallVector<BasicBlock*, 8> predecessors_seen;
  bool some_stay = false;
  for (BasicBlock* from : predecessors(block)) {
    if (is_contained(predecessors_seen, from)) continue;
    predecessors_seen.push_back(from);
    bool clear = isa<BranchInst>(from->getTerminator()) &&
                 is_zero(on_path(fuel_amount, from)) &&
                 is_zero(on_path(signature_amount, from)) &&
                 words_clear_at(from, from->getTerminator());
    if (clear) {
      direct.push_back(from);
    } else {
      some_stay = true;
    }
  }
  if (direct.empty() || !some_stay) return;
  for (BasicBlock* from : direct) {
    BasicBlock* own = BasicBlock::Create(block->getContext(), "return.clear", block->getParent(),
                                         block);
    Value* result = ret->getReturnValue();
    ReturnInst* made = ReturnInst::Create(block->getContext(),
                                          result != nullptr ? on_path(result, from) : nullptr, own);
    made->setDebugLoc(ret->getDebugLoc());
    from->getTerminator()->replaceSuccessorWith(block, own);
    for (PHINode& phi : block->phis()) {
      phi.removeIncomingValueIf([&](unsigned i) { return phi.getIncomingBlock(i) == from; },
                                /*DeletePHIIfEmpty=*/false);
    }
  }
}

namespace {

// Whether a 64-bit constant fits an x86-64 instruction's sign-extended 32-bit immediate.
bool is_immediate(const Value* value) {
  auto* constant = dyn_cast<ConstantInt>(value);
  return constant != nullptr && constant->getValue().isSignedIntN(32);
}

}  // namespace

// The instructions each form adds to a function's code, each block's weighted by its loop depth
// (8 per level, as its executions might be): a model of the code generator's output, by which
// the register form is kept only where it costs no more than the simple form.
//  * simple form: every metered block updates both words in memory: on x86-64 an add and a xor
//    with the word (and a move of the constant unless it is an immediate); on AArch64 a pair
//    load, the add, the constant's moves, the eor and a pair store;
//  * register form: each update left after folding (an add; a xor, on AArch64 with the
//    constant's load, on x86-64 with the constant as a memory operand of the xor), each
//    constant that a path brings into a join (a move, or the reset to 0 after a flush), and each
//    flush before a call: one read-modify-write per word on x86-64 (an immediate one, plus a
//    move for a large constant, when the amount is a constant), a pair load and store on AArch64.
//  * loop entries: the simple form's test reloads the word, compares and branches; the register
//    form's compares a register (plus the word's value where the loop flushes) and branches.
// Commits at returns are not counted: both forms have them, and the register form's are never
// the dearer (on x86-64 written out in place, on AArch64 the same call of __commit_tls).
std::uint64_t block_weight(const LoopInfo& loops, const BasicBlock* block) {
  return std::uint64_t{1} << (3 * std::min(loops.getLoopDepth(block), 6u));
}

// The simple form's cost, on the function before metering.
std::uint64_t simple_cost_of(Function& function, ArrayRef<std::uint64_t> costs,
                          ArrayRef<std::uint64_t> constants) {
  DominatorTree tree(function);
  LoopInfo loops(tree);
  bool paired = Triple(function.getParent()->getTargetTriple()).isAArch64();
  std::uint64_t total = 0;
  for (auto [ordinal, block] : enumerate(function)) {
    if (costs[ordinal] == 0) continue;
    auto constant = static_cast<std::int64_t>(constants[ordinal]);
    bool immediate = constant >= INT32_MIN && constant <= INT32_MAX;
    total += block_weight(loops, &block) * (paired ? 6 : immediate ? 2 : 3);
  }
  // Each loop entry's test reloads the fuel word, compares and branches.
  for (BasicBlock* entry : loop_entries(function)) total += block_weight(loops, entry) * 3;
  return total;
}

// The register form's cost, on a copy metered in registers up to its commits.
std::uint64_t FuelPass::register_cost(Function& function, const SmallPtrSetImpl<Instruction*>& ours,
                                      ArrayRef<Flush> flushes, bool paired) {
  DominatorTree tree(function);
  LoopInfo loops(tree);
  auto weight = [&](const BasicBlock* block) { return block_weight(loops, block); };
  // Blocks that commit (before a return, or at a loop entry once the threshold is reached): the
  // same in both forms, or rare.
  SmallPtrSet<const BasicBlock*, 16> committing;
  for (const BasicBlock& block : function) {
    for (const Instruction& instruction : block) {
      if (const auto* call = dyn_cast<CallBase>(&instruction);
          call != nullptr && call->getCalledOperand() == commit_.getCallee()) {
        committing.insert(&block);
      }
    }
  }
  SmallPtrSet<const Instruction*, 32> flush_parts;
  std::uint64_t registers = 0;
  for (const Flush& f : flushes) {
    for (const StoreInst* store : {f.fuel, f.signature}) {
      flush_parts.insert(cast<Instruction>(store->getValueOperand()));
    }
    if (committing.contains(f.fuel->getParent())) continue;
    std::uint64_t w = weight(f.fuel->getParent());
    if (paired) {
      registers += w * 2;
      continue;
    }
    for (const StoreInst* store : {f.fuel, f.signature}) {
      const Value* amount = cast<BinaryOperator>(store->getValueOperand())->getOperand(1);
      registers += w * (isa<Constant>(amount) && !is_immediate(amount) ? 2 : 1);
    }
  }
  for (const Instruction* instruction : ours) {
    if (flush_parts.contains(instruction) || committing.contains(instruction->getParent())) {
      continue;
    }
    if (const auto* phi = dyn_cast<PHINode>(instruction)) {
      for (unsigned i = 0; i < phi->getNumIncomingValues(); ++i) {
        if (isa<Constant>(phi->getIncomingValue(i)) &&
            !committing.contains(phi->getIncomingBlock(i))) {
          registers += weight(phi->getIncomingBlock(i));
        }
      }
      continue;
    }
    if (isa<ICmpInst>(instruction)) {  // a loop entry's test: compare (or flags) and branch
      registers += weight(instruction->getParent()) * 2;
      continue;
    }
    const auto* update = dyn_cast<BinaryOperator>(instruction);
    if (update == nullptr) continue;
    std::uint64_t w = weight(update->getParent());
    // AArch64 loads a large constant before the eor; x86-64 reads it from the function's table
    // as the xor's memory operand (load_constants_from_table).
    bool large = update->getOpcode() == Instruction::Xor && isa<Constant>(update->getOperand(1)) &&
                 paired;
    registers += w * (large ? 2 : 1);
  }
  return registers;
}

// A flush that adds a computed amount to a word, word = word op (pending op constant), is one
// read-modify-write of the word only if the code generator leaves the amount whole; left to
// itself it reassociates the block's constant outwards, (word op pending) op constant, and
// then loads, updates and stores the word. An empty assembly statement between the amount and
// its use (no instruction; the value stays in its register) keeps the amount whole.
void keep_one_update(StoreInst& store, LoadInst* word) {
  auto* update = dyn_cast<BinaryOperator>(store.getValueOperand());
  if (update == nullptr || update->getOperand(0) != word) return;
  Value* amount = update->getOperand(1);
  if (isa<Constant>(amount)) return;  // an immediate operand already
  auto* shape = FunctionType::get(amount->getType(), {amount->getType()}, /*isVarArg=*/false);
  auto* whole = CallInst::Create(InlineAsm::get(shape, "", "=r,0", /*hasSideEffects=*/false),
                                 {amount}, "", update->getIterator());
  whole->setDoesNotAccessMemory();
  whole->setDoesNotThrow();
  whole->addFnAttr(Attribute::WillReturn);
  update->setOperand(1, whole);
}

}  // namespace pelmo::fuel_pass
