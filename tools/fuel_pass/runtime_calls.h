// Redirection of the C library's bulk routines in metered code (see runtime_calls.cc).
#pragma once

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/Module.h"

namespace pelmo::fuel_pass {

// Sends metered code's uses of the C library routines of metering/runtime/c_library.inc to their
// metered versions and rewrites the memory intrinsics (memcpy, memmove, memset) that metered
// functions contain; functions in `unmetered` are left alone. Runs before blocks are costed.
void redirect_runtime_calls(llvm::Module& module,
                            const llvm::SmallPtrSetImpl<llvm::Function*>& unmetered);

}  // namespace pelmo::fuel_pass
