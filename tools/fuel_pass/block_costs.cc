// Block costs N_b, the translation unit identity that block constants K_b derive from, and how
// AArch64 code loads the constants.

#include <algorithm>
#include <cstdint>
#include <string>

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "fuel_pass.h"
#include "instruction_count.h"

namespace pelmo::fuel_pass {

// N_b: instructions that do work. A block that only returns (or only ends) has nothing to count
// and carries no metering.
std::uint64_t block_cost(const BasicBlock& block) {
  const std::uint64_t cost = working_instructions(block);
  const Instruction* end = block.getTerminator();
  bool only_ends = cost == 1 && end != nullptr &&
                   (isa<ReturnInst>(end) || isa<UnreachableInst>(end) || isa<ResumeInst>(end));
  return only_ends ? 0 : cost;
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

// x86-64 has no exclusive or with a 64-bit immediate: a signature constant left in the code
// costs a movabs into a scratch register and the xor. The function's constants are read from a
// table of its own instead, which the code generator folds into the xor as a PC-relative memory
// operand: one instruction per update of a register (a flush's update of the thread's word takes
// its constant from a register either way). The table is a constant in .rodata, read-only at run
// time; it is made after the optimiser's last pass, so nothing folds its loads back into
// immediates (a later pass that did would leave the movabs, as before).
void load_constants_from_table(Function& function, const SmallPtrSetImpl<Instruction*>& ours) {
  Type* word_type = Type::getInt64Ty(function.getContext());
  SmallVector<BinaryOperator*, 32> mixings;
  SmallVector<std::uint64_t, 32> values;
  DenseMap<std::uint64_t, unsigned> slots;
  for (Instruction& instruction : instructions(function)) {
    auto* mixing = dyn_cast<BinaryOperator>(&instruction);
    if (mixing == nullptr || !ours.contains(mixing) || mixing->getOpcode() != Instruction::Xor) {
      continue;
    }
    // A flush's exclusive or goes to the thread's word in memory, from a register either way.
    auto* constant = dyn_cast<ConstantInt>(mixing->getOperand(1));
    if (constant == nullptr || constant->getBitWidth() != 64 ||
        constant->getValue().isSignedIntN(32) ||
        any_of(mixing->users(), [](const User* user) { return isa<StoreInst>(user); })) {
      continue;
    }
    mixings.push_back(mixing);
    if (slots.try_emplace(constant->getZExtValue(), values.size()).second) {
      values.push_back(constant->getZExtValue());
    }
  }
  if (mixings.empty()) return;
  Module& module = *function.getParent();
  auto* initial = ConstantDataArray::get(function.getContext(), values);
  auto* table = new GlobalVariable(module, initial->getType(), /*isConstant=*/true,
                                   GlobalValue::PrivateLinkage, initial,
                                   function.getName() + ".pelmo_constants");
  table->setSection(".rodata.pelmo_constants");
  table->setAlignment(Align(8));
  table->setUnnamedAddr(GlobalValue::UnnamedAddr::Global);
  // An inline function's copies are merged at link time: its table goes with the copy kept.
  if (Comdat* group = function.getComdat()) table->setComdat(group);
  // A loop with few constants reads them at the end of its preheader, from where they stay in
  // registers, as the movabs before the loop did (a read inside the loop would also keep the code
  // generator from turning a choice between two constants into a conditional move). A loop with
  // many reads each where it is used: held in registers they would be spilled, at a load and a
  // store per constant each time the loop is entered.
  constexpr unsigned kHeldConstants = 4;
  DominatorTree tree(function);
  LoopInfo loops(tree);
  DenseMap<const Loop*, SmallPtrSet<const Value*, kHeldConstants + 1>> constants_of;
  for (BinaryOperator* mixing : mixings) {
    if (const Loop* loop = loops.getLoopFor(mixing->getParent())) {
      constants_of[loop].insert(mixing->getOperand(1));
    }
  }
  DenseMap<std::pair<BasicBlock*, unsigned>, Value*> loaded;
  for (BinaryOperator* mixing : mixings) {
    unsigned slot = slots.lookup(cast<ConstantInt>(mixing->getOperand(1))->getZExtValue());
    Instruction* before = mixing;
    if (Loop* loop = loops.getLoopFor(mixing->getParent());
        loop != nullptr && constants_of[loop].size() <= kHeldConstants) {
      if (BasicBlock* preheader = loop->getLoopPreheader()) before = preheader->getTerminator();
    }
    Value*& load = loaded[{before->getParent(), slot}];
    if (load == nullptr || !cast<Instruction>(load)->comesBefore(before)) {
      IRBuilder<> at(before);
      Value* address = at.CreateConstInBoundsGEP2_64(initial->getType(), table, 0, slot);
      load = at.CreateAlignedLoad(word_type, address, Align(8));
    }
    mixing->setOperand(1, load);
  }
}

}  // namespace pelmo::fuel_pass
