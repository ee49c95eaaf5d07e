// Redirection of the C library's bulk routines in metered code (see runtime_calls.cc).
#pragma once

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"

namespace pelmo::fuel_pass {

// Sends metered code's uses of the C library routines of metering/runtime/c_library.inc to their
// metered versions and rewrites the memory intrinsics (memcpy, memmove, memset) that metered
// functions contain; functions in `unmetered` are left alone. Runs before blocks are costed.
void redirect_runtime_calls(llvm::Module& module,
                            const llvm::SmallPtrSetImpl<llvm::Function*>& unmetered);

// Whether `name` is the metered version of a routine that c_library.inc lists as a leaf: one that
// calls no code of the caller's, commits nothing and raises no failure.
bool is_leaf_routine(llvm::StringRef name);

// Drops the bodies that the module has of those routines only as copies of a definition made
// elsewhere too (available_externally or linkonce: inline members of classes that the C++
// library instantiates in its shared copy as well), so that no optimisation inlines them and
// their calls reach redirect_runtime_calls. Runs at the start of the pipeline of metered code.
void keep_runtime_routines_external(llvm::Module& module);

struct KeepRuntimeRoutinesExternal : llvm::PassInfoMixin<KeepRuntimeRoutinesExternal> {
  llvm::PreservedAnalyses run(llvm::Module& module, llvm::ModuleAnalysisManager&) {
    keep_runtime_routines_external(module);
    return llvm::PreservedAnalyses::none();
  }
};

}  // namespace pelmo::fuel_pass
