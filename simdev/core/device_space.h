// Device memory apart from the host's.
//
// A discrete GPU's memory is not reachable from host code: a host thread that dereferences a
// device pointer ends with a segmentation fault. The simulated device's allocations therefore come
// from regions of the address space reserved for them and shared with no host data, and while no
// device work runs those regions are closed to every thread (PROT_NONE): a host access then stops
// the process with a line naming the address, where a GPU's process would have crashed too. The
// regions are open while any device work runs (kernels, copies, fills, library routines on a
// stream's worker or on the calling thread), to every thread of the process, since this machine
// has no per-thread protection: a host access racing with running device work is not caught.
//
// PELMO_SIMDEV_HOSTCHECK=0 in the environment (or simdev_set_host_access_check) leaves the regions
// open all the time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelmo::simdev::internal {

// Storage for a device allocation of `bytes` (> 0), aligned to 256 bytes, or null when no region
// can take it. `fresh`: whole huge pages of their own, aligned to one, new pages that read as
// zeros (for large allocations whose fill is put off); else 256-byte granules holding whatever was
// there. *storage_bytes is set to the storage's size, which device_space_release takes back.
std::byte* device_space_allocate(std::size_t bytes, bool fresh, std::size_t* storage_bytes);
// Gives back storage of device_space_allocate (`bytes`: its storage size). Whole huge pages inside it go
// back to the system.
void device_space_release(std::byte* storage, std::size_t bytes);
// Whether an address lies inside the regions (lock-free; safe in a signal handler).
bool in_device_space(std::uintptr_t address);

// DeviceAccess (core.h) for a stream's worker, which holds access across consecutive device items
// and lets it go before host code (a host function) or waiting.
class LazyDeviceAccess {
 public:
  LazyDeviceAccess() = default;
  ~LazyDeviceAccess() { release(); }
  LazyDeviceAccess(const LazyDeviceAccess&) = delete;
  LazyDeviceAccess& operator=(const LazyDeviceAccess&) = delete;
  void acquire();
  void release();

 private:
  bool held_ = false;
};

// Whether the regions are closed while no device work runs (default: on, unless
// PELMO_SIMDEV_HOSTCHECK=0); turning it off opens them at once.
void set_host_access_check(bool on);
bool host_access_check();
void reset_host_access_check();  // back to the environment's default

}  // namespace pelmo::simdev::internal
