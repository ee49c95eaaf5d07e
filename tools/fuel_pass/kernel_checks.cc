// The checking twin of a kernel module traces its loads and stores with clang's
// -fsanitize-coverage=trace-loads,trace-stores, which reports accesses of 1, 2, 4, 8 and 16 bytes
// and nothing else: memcpy, memmove and memset (whether the source calls them, a loop became one
// or an aggregate is copied), atomic read-modify-writes and compare-and-exchanges, and loads or
// stores of other sizes go unseen. This pass hands each of those to the module's
// pelmo_simdev_check_range(address, bytes, flags) as one range before it runs; flags bit 0 is a
// write, bit 1 says the bytes may lie at any alignment (a memory intrinsic copies bytes), bit 2
// that they must be aligned to their size (an atomic).
#include "kernel_checks.h"

#include <cstdint>
#include <tuple>

#include "llvm/ADT/SmallVector.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Module.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Support/CommandLine.h"

namespace pelmo::fuel_pass {
namespace {

using namespace llvm;

cl::opt<bool> access_checks(
    "fuel-kernel-access-checks", cl::init(false),
    cl::desc("Check the memory intrinsics, atomics and odd-sized accesses of a kernel module's "
             "checking twin through pelmo_simdev_check_range"));

cl::opt<bool> only_checks("fuel-checks-only", cl::init(false),
                          cl::desc("Add the checks of -fuel-kernel-access-checks, meter nothing"));

constexpr char kCheck[] = "pelmo_simdev_check_range";
constexpr int kWrite = 1;
constexpr int kAnyAlignment = 2;
constexpr int kOwnAlignment = 4;

// The sizes clang's tracing reports itself.
bool traced(TypeSize bytes) {
  if (bytes.isScalable()) return false;
  const std::uint64_t n = bytes.getFixedValue();
  return n == 1 || n == 2 || n == 4 || n == 8 || n == 16;
}

struct KernelAccessChecks : PassInfoMixin<KernelAccessChecks> {
  PreservedAnalyses run(Module& module, ModuleAnalysisManager&) {
    LLVMContext& context = module.getContext();
    const DataLayout& layout = module.getDataLayout();
    IntegerType* size_type = layout.getIntPtrType(context);
    const auto bytes_of = [&](Type* type) {
      return ConstantInt::get(size_type, layout.getTypeStoreSize(type).getKnownMinValue());
    };
    // (before, address, bytes, flags)
    SmallVector<std::tuple<Instruction*, Value*, Value*, int>, 32> ranges;
    for (Function& function : module) {
      if (function.isDeclaration() || function.getName() == kCheck) continue;
      for (Instruction& inst : instructions(function)) {
        if (auto* transfer = dyn_cast<MemTransferInst>(&inst)) {
          ranges.emplace_back(&inst, transfer->getRawSource(), transfer->getLength(), kAnyAlignment);
          ranges.emplace_back(&inst, transfer->getRawDest(), transfer->getLength(),
                              kWrite | kAnyAlignment);
        } else if (auto* set = dyn_cast<MemSetInst>(&inst)) {
          ranges.emplace_back(&inst, set->getRawDest(), set->getLength(), kWrite | kAnyAlignment);
        } else if (auto* rmw = dyn_cast<AtomicRMWInst>(&inst)) {
          ranges.emplace_back(&inst, rmw->getPointerOperand(),
                              bytes_of(rmw->getValOperand()->getType()), kWrite | kOwnAlignment);
        } else if (auto* exchange = dyn_cast<AtomicCmpXchgInst>(&inst)) {
          ranges.emplace_back(&inst, exchange->getPointerOperand(),
                              bytes_of(exchange->getNewValOperand()->getType()),
                              kWrite | kOwnAlignment);
        } else if (auto* load = dyn_cast<LoadInst>(&inst)) {
          if (!traced(layout.getTypeStoreSize(load->getType()))) {
            ranges.emplace_back(&inst, load->getPointerOperand(), bytes_of(load->getType()), 0);
          }
        } else if (auto* store = dyn_cast<StoreInst>(&inst)) {
          Type* type = store->getValueOperand()->getType();
          if (!traced(layout.getTypeStoreSize(type))) {
            ranges.emplace_back(&inst, store->getPointerOperand(), bytes_of(type), kWrite);
          }
        }
      }
    }
    if (ranges.empty()) return PreservedAnalyses::all();
    PointerType* pointer = PointerType::getUnqual(context);
    IntegerType* flags_type = Type::getInt32Ty(context);
    FunctionCallee check = module.getOrInsertFunction(kCheck, Type::getVoidTy(context), pointer,
                                                      size_type, flags_type);
    for (auto& [before, address, bytes, flags] : ranges) {
      IRBuilder<> builder(before);
      builder.CreateCall(check, {builder.CreatePointerCast(address, pointer),
                                 builder.CreateZExtOrTrunc(bytes, size_type),
                                 ConstantInt::get(flags_type, flags)});
    }
    return PreservedAnalyses::none();
  }
};

}  // namespace

bool checks_only() { return only_checks; }

void register_kernel_access_checks(PassBuilder& builder) {
  builder.registerOptimizerLastEPCallback([](ModulePassManager& passes, OptimizationLevel) {
    if (access_checks || only_checks) passes.addPass(KernelAccessChecks());
  });
  // For `opt -load-pass-plugin=... -passes=fuel-kernel-access-checks`.
  builder.registerPipelineParsingCallback(
      [](StringRef name, ModulePassManager& passes, ArrayRef<PassBuilder::PipelineElement>) {
        if (name != "fuel-kernel-access-checks") return false;
        passes.addPass(KernelAccessChecks());
        return true;
      });
}

}  // namespace pelmo::fuel_pass
