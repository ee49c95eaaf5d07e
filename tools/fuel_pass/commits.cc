// Commits: before every return (written out in place in the register form) and at the entries
// of loops, whose threshold test is placed with the block updates (flushes.cc).

#include <algorithm>
#include <cstdint>
#include <optional>

#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/MDBuilder.h"
#include "llvm/TargetParser/Triple.h"
#include "fuel_pass.h"

namespace pelmo::fuel_pass {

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

// A lower bound of a pending fuel amount, or nothing when it is not known: every amount is a sum
// of block costs (positive constants) and of the thread's word, which holds the same and is never
// below zero, so a value seen again on a cycle is at least zero.
std::optional<std::int64_t> pending_lower_bound(const Value* value,
                                                SmallPtrSetImpl<const Value*>& visiting,
                                                const Value* word) {
  constexpr std::int64_t kEnough = INT64_MAX / 2;  // sums of two bounds cannot overflow
  if (auto* constant = dyn_cast<ConstantInt>(value)) {
    if (constant->getValue().isNegative()) return std::nullopt;
    return std::min(constant->getSExtValue(), kEnough);
  }
  if (auto* load = dyn_cast<LoadInst>(value)) {
    return load->getPointerOperand() == word ? std::optional<std::int64_t>(0) : std::nullopt;
  }
  if (!visiting.insert(value).second) return 0;
  std::optional<std::int64_t> bound;
  if (auto* add = dyn_cast<BinaryOperator>(value); add && add->getOpcode() == Instruction::Add) {
    auto left = pending_lower_bound(add->getOperand(0), visiting, word);
    auto right = pending_lower_bound(add->getOperand(1), visiting, word);
    if (left && right) bound = std::min(*left + *right, kEnough);
  } else if (auto* phi = dyn_cast<PHINode>(value)) {
    for (const Value* incoming : phi->incoming_values()) {
      auto each = pending_lower_bound(incoming, visiting, word);
      if (!each) return std::nullopt;
      bound = bound ? std::min(*bound, *each) : *each;
    }
  }
  return bound;
}

// The commit before a return, written out in place: the pending amounts go from registers
// straight into the exported words, with the same atomic operations, tests and order as
// __commit_tls and without a call or a round trip through the thread's words. The thread's
// words are written as __commit_tls leaves them; the exhaustion path gets them exactly as
// __commit_tls would see them.
void FuelPass::expand_commit(CallInst* commit, Value* fuel, Value* signature, StoreInst* to_fuel,
                             StoreInst* to_signature) {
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
  BasicBlock* charge = block("commit.fuel");
  BasicBlock* exhausted = block("commit.exhausted");
  BasicBlock* mix = block("commit.signature");
  BasicBlock* mix_atomic = block("commit.signature.mix");

  // Fuel first, so that a budget spent here prints a signature without this thread's part. Where
  // every path to the return adds a cost after the last flush, there is always fuel to commit.
  SmallPtrSet<const Value*, 16> visiting;
  auto bound = pending_lower_bound(spent, visiting, fuel);
  bool always_spent = bound && *bound >= 1;
  // Pending fuel below one is then zero: the word is left at zero whichever way the commit goes.
  bool never_negative = bound && *bound >= 0;
  builder.SetInsertPoint(head);
  if (always_spent) {
    builder.CreateBr(charge);
  } else {
    builder.CreateCondBr(builder.CreateICmpSGE(spent, builder.getInt64(1)), charge, mix, likely);
  }
  builder.SetInsertPoint(charge);
  // The budget is spent when old - spent < 0 in exact arithmetic, that is old < spent: the same
  // as a new value below zero or one that wrapped around below INT64_MIN (spent is positive).
  if (Triple(function.getParent()->getTargetTriple()).getArch() == Triple::x86_64) {
    // The flags of the locked subtraction decide: jl is exactly old < spent, overflow included.
    // No other code of the function reads the budget, and every commit writes it by an atomic
    // operation, so no ordering beyond the instruction's own is needed.
    auto* type = FunctionType::get(Type::getVoidTy(context),
                                   {fuel_remaining_->getType(), word_type}, false);
    auto* subtract = InlineAsm::get(type, "lock subq $1, $0\n\tjl ${2:l}",
                                    "*m,r,!i,~{memory},~{dirflag},~{fpsr},~{flags}",
                                    /*hasSideEffects=*/true);
    CallBrInst* call = builder.CreateCallBr(subtract, mix, {exhausted}, {fuel_remaining_, spent});
    call->addParamAttr(0, Attribute::get(context, Attribute::ElementType, word_type));
  } else {
    Value* old_value = builder.CreateAtomicRMW(AtomicRMWInst::Sub, fuel_remaining_, spent,
                                               Align(8), AtomicOrdering::Monotonic);
    Value* is_spent = builder.CreateICmpSLT(old_value, spent);
    builder.CreateCondBr(is_spent, exhausted, mix, unlikely);
  }
  builder.SetInsertPoint(exhausted);
  builder.CreateStore(spent, fuel);
  builder.CreateStore(mixed, signature);
  builder.CreateCall(exhausted_);
  builder.CreateBr(mix);

  builder.SetInsertPoint(mix);
  if (never_negative) {
    builder.CreateStore(builder.getInt64(0), fuel);
  } else {
    PHINode* fuel_left = builder.CreatePHI(word_type, 3);
    fuel_left->addIncoming(spent, head);
    fuel_left->addIncoming(builder.getInt64(0), charge);
    fuel_left->addIncoming(builder.getInt64(0), exhausted);
    builder.CreateStore(fuel_left, fuel);
  }
  builder.CreateCondBr(builder.CreateICmpNE(mixed, builder.getInt64(0)), mix_atomic, done, likely);
  builder.SetInsertPoint(mix_atomic);
  builder.CreateAtomicRMW(AtomicRMWInst::Xor, runtime_signature_, mixed, Align(8),
                          AtomicOrdering::Monotonic);
  builder.CreateBr(done);

  builder.SetInsertPoint(commit);
  builder.CreateStore(builder.getInt64(0), signature);
  commit->eraseFromParent();
}

// Whether every call of `function` runs this module's definition of it: one of local linkage, or
// an external one bound within the library (the linker refuses a second). Inline functions and
// template instantiations are not: the linker keeps one translation unit's copy of them, which the
// language promises to be the same but a plug-in may make differ.
bool is_this_modules(const Function& function) {
  if (function.hasLocalLinkage()) return true;
  return function.hasExternalLinkage() && !function.isDeclaration() &&
         (function.isDSOLocal() || function.isImplicitDSOLocal());
}

// Whether, at the point `from` of `block` (scanning back from it, itself included), the thread's
// words hold nothing: on every path there the last call that may touch them is of a function of
// this module that commits (and binds to this module's copy) and returned normally, so its
// commit left both words at zero. Pending amounts in registers are the caller's to check.
bool FuelPass::words_clear_at(const BasicBlock* block, const Instruction* from) const {
  SmallPtrSet<const BasicBlock*, 16> seen;
  SmallVector<std::pair<const BasicBlock*, const Instruction*>, 8> work;  // block, scan from
  work.push_back({block, from});
  while (!work.empty()) {
    auto [at_block, start] = work.pop_back_val();
    const CallBase* last = nullptr;
    for (const Instruction* at = start; at != nullptr && last == nullptr; at = at->getPrevNode()) {
      if (const auto* call = dyn_cast<CallBase>(at); call != nullptr && may_write_words(*call)) {
        last = call;
      }
    }
    if (last != nullptr) {
      const Function* callee = last->getCalledFunction();
      if (callee == nullptr || !committing_.contains(callee) || !is_this_modules(*callee)) {
        return false;
      }
      continue;
    }
    if (at_block->isEntryBlock() || pred_empty(at_block)) return false;  // the caller's amounts
    for (const BasicBlock* before : predecessors(at_block)) {
      // Reached by unwinding, the call did not return.
      if (const auto* invoke = dyn_cast<InvokeInst>(before->getTerminator());
          invoke != nullptr && invoke->getUnwindDest() == at_block) {
        return false;
      }
      if (seen.insert(before).second) work.push_back({before, before->getTerminator()});
    }
  }
  return true;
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

}  // namespace pelmo::fuel_pass
