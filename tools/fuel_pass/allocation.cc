// Redirection of the allocation interface to the accounted front.

#include "llvm/ADT/STLExtras.h"
#include "llvm/IR/Constants.h"
#include "fuel_pass.h"

namespace pelmo::fuel_pass {

const StringSet<>& allocation_interface() {
  static const StringSet<> names = {
#define PELMO_ALLOCATION_FUNCTION(name) #name,
#include "metering/allocation_interface.inc"
#undef PELMO_ALLOCATION_FUNCTION
  };
  return names;
}

// The releases: operator delete and delete[] in every form, and free. They return nothing that
// could fail and never raise.
bool is_accounted_release(StringRef name) {
  return allocation_interface().contains(name) &&
         (name.starts_with("_ZdlPv") || name.starts_with("_ZdaPv") || name == "free" ||
          name == "__libc_free");
}

// Points uses of the undefined allocation functions at prefixed declarations of the same type. A
// function the module defines itself is left alone, and instructions in the unmetered copies keep
// calling the original.
void FuelPass::redirect_allocations(Module& module,
                                    const SmallPtrSetImpl<Function*>& unmetered_copies) {
  // Collected first, because getOrInsertFunction below adds functions to the list being walked.
  SmallVector<Function*, 8> interface;
  for (Function& function : module) {
    if (function.isDeclaration() && allocation_interface().contains(function.getName())) {
      interface.push_back(&function);
    }
  }
  for (Function* function : interface) {
    FunctionCallee front = module.getOrInsertFunction(
        (kAccountedPrefix + function->getName()).str(), function->getFunctionType());
    auto* declared = cast<Function>(front.getCallee());
    // Hidden visibility makes the reference bind within the linked library, so the front must be
    // defined there.
    declared->setVisibility(GlobalValue::HiddenVisibility);
    // Uses inside constants (tables of function pointers) are rewritten through the constant.
    SmallVector<Constant*, 4> constants;
    // Setting a use unlinks it from this list, so the iterator has to move on beforehand.
    for (Use& use : make_early_inc_range(function->uses())) {
      User* user = use.getUser();
      if (auto* instruction = dyn_cast<Instruction>(user)) {
        if (unmetered_copies.contains(instruction->getFunction())) continue;
        use.set(declared);
        // `builtin` licenses treating the call as the language's allocation; the front is not.
        if (auto* call = dyn_cast<CallBase>(instruction); call && call->isCallee(&use)) {
          call->removeFnAttr(Attribute::Builtin);
        }
      } else if (isa<GlobalVariable>(user)) {
        use.set(declared);
      } else if (auto* constant = dyn_cast<Constant>(user); constant && !isa<GlobalValue>(user)) {
        // A constant can use the function several times but must be rewritten once. That waits
        // until the walk ends, since it changes the use list and may destroy the constant.
        if (!is_contained(constants, constant)) constants.push_back(constant);
      }
    }
    for (Constant* constant : constants) constant->handleOperandChange(function, declared);
  }
}

}  // namespace pelmo::fuel_pass
