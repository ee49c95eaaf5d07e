// Driver entry points: primary contexts and the current context.
#include "driver/common.h"

using namespace pelmo::simdev::driver;
namespace simdev = pelmo::simdev;

namespace {

// Changes only the pointer type between the core's untyped handles and the driver's, so null stays
// null.
CUcontext as_context(void* handle) { return static_cast<CUcontext>(handle); }

}  // namespace

// In each function below SIMDEV_ENTER comes before the initialisation check, so a call made too
// early is still logged, and an injected status takes precedence over CUDA_ERROR_NOT_INITIALIZED.
SIMDEV_EXPORTS_BEGIN

CUresult cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
  SIMDEV_ENTER({"device", dev});
  SIMDEV_REQUIRE_INIT();
  void* handle = nullptr;
  SIMDEV_RETURN_IF_ERROR(simdev::primary_context_retain(dev, &handle));
  // The retain has already succeeded at this point. Without the release, the caller would get an
  // error and still hold a reference it does not know about. A bad device is reported ahead of a
  // null pointer.
  if (pctx == nullptr) {
    simdev::primary_context_release(dev);
    return CUDA_ERROR_INVALID_VALUE;
  }
  *pctx = as_context(handle);
  // The handle is known only after the retain, so it cannot be among the arguments given to
  // SIMDEV_ENTER.
  simdev::annotate(simdev::args({{"ctx", handle}}));
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
  SIMDEV_ENTER({"device", dev});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::primary_context_release(dev));
}

CUresult cuDevicePrimaryCtxReset_v2(CUdevice dev) {
  SIMDEV_ENTER({"device", dev});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::primary_context_reset(dev));
}

CUresult cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int* flags, int* active) {
  SIMDEV_ENTER({"device", dev});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::primary_context_state(dev, flags, active));
}

CUresult cuDevicePrimaryCtxSetFlags_v2(CUdevice dev, unsigned int flags) {
  SIMDEV_ENTER({"device", dev}, {"flags", flags});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::primary_context_set_flags(dev, flags));
}

CUresult cuCtxGetCurrent(CUcontext* pctx) {
  SIMDEV_ENTER();
  SIMDEV_REQUIRE_INIT();
  // Having no current context is not treated as an error here: whatever current_context returns is
  // stored and the call succeeds.
  if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *pctx = as_context(simdev::current_context());
  return CUDA_SUCCESS;
}

CUresult cuCtxSetCurrent(CUcontext ctx) {
  SIMDEV_ENTER({"ctx", ctx});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::set_current_context(ctx));
}

CUresult cuCtxPushCurrent_v2(CUcontext ctx) {
  SIMDEV_ENTER({"ctx", ctx});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::push_context(ctx));
}

CUresult cuCtxPopCurrent_v2(CUcontext* pctx) {
  SIMDEV_ENTER();
  SIMDEV_REQUIRE_INIT();
  void* handle = nullptr;
  SIMDEV_RETURN_IF_ERROR(simdev::pop_context(&handle));
  // The pop has taken effect by now; a null pctx just discards the handle. When the pop fails,
  // *pctx is left untouched.
  if (pctx != nullptr) *pctx = as_context(handle);
  return CUDA_SUCCESS;
}

CUresult cuCtxGetDevice(CUdevice* device) {
  SIMDEV_ENTER();
  SIMDEV_REQUIRE_INIT();
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // A null context selects the calling thread's current one. A missing context comes back as the
  // returned status.
  return result(simdev::context_device(nullptr, device));
}

CUresult cuCtxGetFlags(unsigned int* flags) {
  SIMDEV_ENTER();
  SIMDEV_REQUIRE_INIT();
  return result(simdev::context_flags(flags));
}

CUresult cuCtxSetFlags(unsigned int flags) {
  SIMDEV_ENTER({"flags", flags});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::set_context_flags(flags));
}

CUresult cuCtxSynchronize() {
  SIMDEV_ENTER();
  SIMDEV_REQUIRE_INIT();
  return result(simdev::context_synchronize());
}

CUresult cuCtxGetApiVersion(CUcontext ctx, unsigned int* version) {
  SIMDEV_ENTER({"ctx", ctx});
  SIMDEV_REQUIRE_INIT();
  if (version == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // The ordinal is not used; the lookup only confirms that ctx is valid, or that a current context
  // exists when ctx is null. The version is the number cuDriverGetVersion reports.
  int ordinal = 0;
  SIMDEV_RETURN_IF_ERROR(simdev::context_device(ctx, &ordinal));
  *version = 12060;
  return CUDA_SUCCESS;
}

CUresult cuCtxGetId(CUcontext ctx, unsigned long long* ctxId) {
  SIMDEV_ENTER({"ctx", ctx});
  SIMDEV_REQUIRE_INIT();
  if (ctxId == nullptr) return CUDA_ERROR_INVALID_VALUE;
  void* handle = ctx != nullptr ? static_cast<void*>(ctx) : simdev::current_context();
  // The id comes from the device, not the handle: device 0 gives 1 and device 1 gives 2.
  int ordinal = 0;
  SIMDEV_RETURN_IF_ERROR(simdev::context_device(handle, &ordinal));
  *ctxId = static_cast<unsigned long long>(ordinal) + 1;
  return CUDA_SUCCESS;
}

CUresult cuCtxGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
  SIMDEV_ENTER();
  SIMDEV_REQUIRE_INIT();
  // Looked up only to fail when no context is current. Either output pointer may be null, and
  // smaller numbers mean higher priority.
  int ordinal = 0;
  SIMDEV_RETURN_IF_ERROR(current_device(&ordinal));
  if (leastPriority != nullptr) *leastPriority = 0;
  if (greatestPriority != nullptr) *greatestPriority = -5;
  return CUDA_SUCCESS;
}

SIMDEV_EXPORTS_END
