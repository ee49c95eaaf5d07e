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

}  // namespace pelmo::fuel_pass
