// What metered code may not contain, and the marks that tell an audit of a linked binary which of
// its functions came through the pass. The list of refused interfaces and its reasons are in
// docs/integrity.md.
#pragma once

#include <cstdint>

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallPtrSet.h"

namespace llvm {
class Function;
class Module;
}  // namespace llvm

namespace pelmo::fuel {

// Reports every construct of `module` that metered code may not contain as a compile error (one
// per finding, naming file, line and what is refused) through the module's diagnostic handler.
// Runs on the code as written, before the pass adds its own references to the runtime. Returns
// whether the module is clean.
bool check_policy(llvm::Module& module);

// The kinds of functions the marks tell apart (the 32-bit word after each mark's offset).
enum class MarkKind : std::uint32_t {
  kMetered = 1,        // block metering and commits
  kUnmetered = 2,      // the package's own unmetered code (a library built in mark-only mode)
  kUnmeteredCopy = 3,  // the pass's unmetered twin of a metered explicit instantiation
  kLoadTime = 4,       // a load-time initialiser of metered code (bracketed, not metered)
};

// Adds a mark for `function` in the section `.pelmo.compiled`: an 8-byte record of the function's
// address relative to the record (signed 32-bit) and its kind. Each mark shares the function's
// comdat group, so the linker keeps exactly the marks of the bodies it keeps.
void mark_function(llvm::Function& function, MarkKind kind);

// Whether the pass runs in mark-only mode over the package's own unmetered libraries (set by
// -fuel-mark-unmetered): it then only marks every defined function as kUnmetered.
bool mark_only();

// The pass's two calls. admit() runs first, on the module as the compiler made it: in mark-only
// mode it marks every defined function and returns false (nothing is metered); otherwise it runs
// check_policy() and returns whether metering may go on. mark_compiled() runs last and marks the
// functions the pass metered, the load-time initialisers it bracketed and the unmetered twins it
// made.
bool admit(llvm::Module& module);
void mark_compiled(llvm::ArrayRef<llvm::Function*> metered,
                   const llvm::SmallPtrSetImpl<llvm::Function*>& load_time,
                   const llvm::SmallPtrSetImpl<llvm::Function*>& unmetered_copies);

}  // namespace pelmo::fuel
