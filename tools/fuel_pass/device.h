// Device-code metering: kernel modules (simdev/device_metering.h) metered on the device.
#pragma once

namespace llvm {
class PassBuilder;
}

namespace pelmo::fuel_pass {

// Adds the two device passes to a pipeline: the blocks are chosen and costed at its start, the
// pending words and commits are laid out at its end (before the host metering, which then leaves
// a device module alone).
void register_device_metering(llvm::PassBuilder& builder);

}  // namespace pelmo::fuel_pass
