// Access checks of a kernel module's checking twin: the accesses that clang's load and store
// tracing leaves out, handed to the simulated driver's checker (simdev/kernel.h).
#pragma once

namespace llvm {
class PassBuilder;
}

namespace pelmo::fuel_pass {

// With -fuel-kernel-access-checks, adds the pass that checks every memory intrinsic (memcpy,
// memmove, memset: explicit calls, loop idioms and aggregate copies alike), every atomic
// read-modify-write and compare-and-exchange, and every load or store of a size the tracing does
// not report (not 1, 2, 4, 8 or 16 bytes), each as one range.
void register_kernel_access_checks(llvm::PassBuilder& builder);

// Whether the module is only checked, not metered (-fuel-checks-only): the checking twin of a
// module built without metering.
bool checks_only();

}  // namespace pelmo::fuel_pass
