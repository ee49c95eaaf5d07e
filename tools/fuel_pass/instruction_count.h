// What a block's cost counts, on the host and on the device alike: the instructions that do work
// (phis, debug and pseudo instructions and lifetime markers do none).
#pragma once

#include <cstdint>

#include "llvm/IR/BasicBlock.h"
#include "llvm/IR/Instructions.h"

namespace pelmo::fuel_pass {

inline std::uint64_t working_instructions(const llvm::BasicBlock& block) {
  std::uint64_t count = 0;
  for (const llvm::Instruction& instruction : block) {
    if (llvm::isa<llvm::PHINode>(instruction) || instruction.isDebugOrPseudoInst() ||
        instruction.isLifetimeStartOrEnd()) {
      continue;
    }
    ++count;
  }
  return count;
}

}  // namespace pelmo::fuel_pass
