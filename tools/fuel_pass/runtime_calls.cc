// Metered code pays for the bytes the C library's bulk routines touch for it.
//
//  * Calls and uses as values of the routines of metering/runtime/c_library.inc go to
//    `__pelmo_rt_NAME` in the metering runtime, which does the work and charges the thread's
//    pending fuel. Only declarations are redirected: a module that defines NAME runs its own,
//    metered, definition. A body the module has only as a copy of a definition made elsewhere
//    too (available_externally, or linkonce: an inline member the C++ library compiles as well)
//    is dropped at the start of the pipeline, before inlining could copy it into metered code.
//  * The memory intrinsics are the compiler's own memcpy, memmove and memset. One of unknown or
//    large length goes to the same routines. One of a small constant length, the copy of a
//    structure, is written out as integer loads and stores: the block that holds it then costs
//    what they cost, and the backend has no intrinsic left that it could turn into a library call.
//    The backend still emits library calls of its own for the copy of a large structure passed by
//    value; that work is bounded by the structure's size, a constant of the source.

#include "runtime_calls.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"

using namespace llvm;

namespace pelmo::fuel_pass {
namespace {

constexpr StringLiteral kRoutinePrefix = "__pelmo_rt_";
// Intrinsics of at most this many bytes, of constant length, are written out in place.
constexpr std::uint64_t kWrittenOutBytes = 64;

const StringSet<>& routines() {
  static const StringSet<> names = {
#define PELMO_RUNTIME_ROUTINE(name) #name,
#include "metering/runtime/c_library.inc"
#undef PELMO_RUNTIME_ROUTINE
  };
  return names;
}

const StringSet<>& leaf_routines() {
  static const StringSet<> names = {
#define PELMO_RUNTIME_ROUTINE(name)
#define PELMO_RUNTIME_LEAF(name) #name,
#include "metering/runtime/c_library.inc"
#undef PELMO_RUNTIME_LEAF
#undef PELMO_RUNTIME_ROUTINE
  };
  return names;
}

// Call-site facts that held of the C library's routine and do not of its metered version (which
// writes the thread's fuel word), and the `builtin` mark that lets the backend treat it as the
// library routine.
void forget_library_facts(CallBase& call) {
  call.removeFnAttr(Attribute::Memory);
  call.removeFnAttr(Attribute::Builtin);
  call.removeFnAttr(Attribute::NoBuiltin);
}

Function* routine(Module& module, StringRef name, FunctionType* type) {
  FunctionCallee callee = module.getOrInsertFunction((kRoutinePrefix + name).str(), type);
  auto* function = cast<Function>(callee.getCallee());
  function->setVisibility(GlobalValue::HiddenVisibility);
  return function;
}

void redirect_declarations(Module& module, const SmallPtrSetImpl<Function*>& unmetered) {
  SmallVector<Function*, 16> declared;
  for (Function& function : module) {
    if (function.isDeclaration() && !function.isIntrinsic() &&
        routines().contains(function.getName())) {
      declared.push_back(&function);
    }
  }
  for (Function* function : declared) {
    Function* metered = routine(module, function->getName(), function->getFunctionType());
    SmallVector<Constant*, 4> constants;
    for (Use& use : make_early_inc_range(function->uses())) {
      User* user = use.getUser();
      if (auto* instruction = dyn_cast<Instruction>(user)) {
        if (unmetered.contains(instruction->getFunction())) continue;
        use.set(metered);
        if (auto* call = dyn_cast<CallBase>(instruction); call && call->isCallee(&use)) {
          forget_library_facts(*call);
        }
      } else if (isa<GlobalVariable>(user)) {
        use.set(metered);
      } else if (auto* constant = dyn_cast<Constant>(user); constant && !isa<GlobalValue>(user)) {
        if (!is_contained(constants, constant)) constants.push_back(constant);
      }
    }
    for (Constant* constant : constants) constant->handleOperandChange(function, metered);
  }
}

// The widest integer of at most `left` bytes, up to 8.
unsigned piece_bytes(std::uint64_t left) {
  return left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
}

Value* byte_address(IRBuilder<>& builder, Value* base, std::uint64_t offset) {
  return offset == 0 ? base : builder.CreateConstInBoundsGEP1_64(builder.getInt8Ty(), base, offset);
}

// memcpy and memmove of `length` bytes as loads and stores; every load comes before every store,
// which is what memmove needs and memcpy allows.
void write_out_transfer(MemTransferInst& transfer, std::uint64_t length) {
  IRBuilder<> builder(&transfer);
  bool is_volatile = transfer.isVolatile();
  SmallVector<std::pair<Value*, std::uint64_t>, 8> loaded;
  for (std::uint64_t offset = 0; offset < length;) {
    unsigned bytes = piece_bytes(length - offset);
    Type* type = builder.getIntNTy(8 * bytes);
    loaded.push_back({builder.CreateAlignedLoad(type, byte_address(builder, transfer.getSource(),
                                                                   offset),
                                                Align(1), is_volatile),
                      offset});
    offset += bytes;
  }
  for (auto [value, offset] : loaded) {
    builder.CreateAlignedStore(value, byte_address(builder, transfer.getDest(), offset), Align(1),
                               is_volatile);
  }
  transfer.eraseFromParent();
}

void write_out_set(MemSetInst& set, std::uint64_t length) {
  IRBuilder<> builder(&set);
  Value* byte = builder.CreateZExtOrTrunc(set.getValue(), builder.getInt8Ty());
  for (std::uint64_t offset = 0; offset < length;) {
    unsigned bytes = piece_bytes(length - offset);
    Type* type = builder.getIntNTy(8 * bytes);
    // The byte repeated over the piece: zero-extended and multiplied by 0x0101...
    Value* splat = builder.CreateMul(
        builder.CreateZExt(byte, type),
        ConstantInt::get(type, APInt::getSplat(8 * bytes, APInt(8, 1))));
    builder.CreateAlignedStore(splat, byte_address(builder, set.getDest(), offset), Align(1),
                               set.isVolatile());
    offset += bytes;
  }
  set.eraseFromParent();
}

// An intrinsic of unknown or large length: a call of the metered routine.
void call_routine(MemIntrinsic& intrinsic, Module& module) {
  IRBuilder<> builder(&intrinsic);
  LLVMContext& context = module.getContext();
  Type* pointer = PointerType::getUnqual(context);
  Type* size = module.getDataLayout().getIntPtrType(context);
  Value* length = builder.CreateZExtOrTrunc(intrinsic.getLength(), size);
  CallInst* call = nullptr;
  if (auto* set = dyn_cast<MemSetInst>(&intrinsic)) {
    Type* value_type = builder.getInt32Ty();
    auto* type = FunctionType::get(pointer, {pointer, value_type, size}, false);
    call = builder.CreateCall(routine(module, "memset", type),
                              {set->getDest(), builder.CreateZExt(set->getValue(), value_type),
                               length});
  } else {
    auto* transfer = cast<MemTransferInst>(&intrinsic);
    auto* type = FunctionType::get(pointer, {pointer, pointer, size}, false);
    StringRef name = isa<MemMoveInst>(transfer) ? "memmove" : "memcpy";
    call = builder.CreateCall(routine(module, name, type),
                              {transfer->getDest(), transfer->getSource(), length});
  }
  call->setDebugLoc(intrinsic.getDebugLoc());
  intrinsic.eraseFromParent();
}

void rewrite_intrinsics(Function& function, Module& module) {
  SmallVector<MemIntrinsic*, 8> found;
  for (Instruction& instruction : instructions(function)) {
    auto* intrinsic = dyn_cast<MemIntrinsic>(&instruction);
    if (intrinsic == nullptr) continue;
    // The `.inline` forms promise no library call; only small constant lengths exist of them.
    Intrinsic::ID id = intrinsic->getIntrinsicID();
    if (id == Intrinsic::memcpy || id == Intrinsic::memmove || id == Intrinsic::memset ||
        id == Intrinsic::memcpy_inline || id == Intrinsic::memset_inline) {
      found.push_back(intrinsic);
    }
  }
  for (MemIntrinsic* intrinsic : found) {
    auto* constant = dyn_cast<ConstantInt>(intrinsic->getLength());
    bool inline_form = intrinsic->getIntrinsicID() == Intrinsic::memcpy_inline ||
                       intrinsic->getIntrinsicID() == Intrinsic::memset_inline;
    if (constant != nullptr && (constant->getZExtValue() <= kWrittenOutBytes || inline_form)) {
      std::uint64_t length = constant->getZExtValue();
      if (auto* set = dyn_cast<MemSetInst>(intrinsic)) {  // memset.inline among them
        write_out_set(*set, length);
      } else {
        write_out_transfer(*cast<MemTransferInst>(intrinsic), length);
      }
      continue;
    }
    call_routine(*intrinsic, module);
  }
}

}  // namespace

bool is_leaf_routine(StringRef name) {
  return name.consume_front(kRoutinePrefix) && leaf_routines().contains(name);
}

void keep_runtime_routines_external(Module& module) {
  for (Function& function : module) {
    if ((function.hasAvailableExternallyLinkage() || function.hasLinkOnceLinkage()) &&
        routines().contains(function.getName())) {
      function.deleteBody();
    }
  }
}

void redirect_runtime_calls(Module& module, const SmallPtrSetImpl<Function*>& unmetered) {
  redirect_declarations(module, unmetered);
  SmallVector<Function*, 64> defined;
  for (Function& function : module) {
    if (!function.isDeclaration() && !unmetered.contains(&function)) defined.push_back(&function);
  }
  for (Function* function : defined) rewrite_intrinsics(*function, module);
}

}  // namespace pelmo::fuel_pass
