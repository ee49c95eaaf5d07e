// Driver entry points: streams and events.
#include "driver/common.h"

using namespace pelmo::simdev::driver;
namespace simdev = pelmo::simdev;

namespace {

// The masks list the accepted flag bits; a bit outside them makes creation fail. For example,
// stream flags of 4 leave 4 after masking out CU_STREAM_NON_BLOCKING (1) and are refused.
constexpr unsigned kKnownStreamFlags = CU_STREAM_NON_BLOCKING;
constexpr unsigned kKnownEventFlags =
    CU_EVENT_BLOCKING_SYNC | CU_EVENT_DISABLE_TIMING | CU_EVENT_INTERPROCESS;

// Common tail of the two creation entry points. They run SIMDEV_ENTER themselves because it logs
// __func__, which in here would be the helper's name. The caller's handle is written only on
// success, so a failure leaves *phStream unchanged.
CUresult create_stream(CUstream* phStream, unsigned flags, int priority) {
  SIMDEV_REQUIRE_INIT();
  if (phStream == nullptr || (flags & ~kKnownStreamFlags) != 0) return CUDA_ERROR_INVALID_VALUE;
  void* handle = nullptr;
  SIMDEV_RETURN_IF_ERROR(simdev::stream_create(flags, priority, &handle));
  *phStream = static_cast<CUstream>(handle);
  // The handle did not exist when the entry macro logged the arguments, so it is added now.
  simdev::annotate(simdev::args({{"stream", handle}}));
  return CUDA_SUCCESS;
}

// Shared by both record entry points, which do their own logging first, for the same reason as
// create_stream.
CUresult record(CUevent hEvent, CUstream hStream) {
  SIMDEV_REQUIRE_INIT();
  return result(simdev::event_record(hEvent, hStream));
}

}  // namespace

// Everything up to SIMDEV_EXPORTS_END gets C linkage and default visibility, so the loader can
// find it by its plain name. The helpers above stay internal.
SIMDEV_EXPORTS_BEGIN

CUresult cuStreamCreate(CUstream* phStream, unsigned int Flags) {
  SIMDEV_ENTER({"flags", Flags});
  return create_stream(phStream, Flags, 0);
}

CUresult cuStreamCreateWithPriority(CUstream* phStream, unsigned int flags, int priority) {
  // The priority is logged as the caller gave it, before clamping: a request for -9 is logged as
  // -9 and created as -5, and 3 becomes 0.
  SIMDEV_ENTER({"flags", flags}, {"priority", priority});
  // Priorities run from 0 (least) to -5 (greatest); others are clamped, as the driver does.
  return create_stream(phStream, flags, priority > 0 ? 0 : (priority < -5 ? -5 : priority));
}

CUresult cuStreamDestroy_v2(CUstream hStream) {
  // Logging and injection come before the initialisation check, so an injected status is returned
  // even when cuInit has not been called.
  SIMDEV_ENTER({"stream", hStream});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::stream_destroy(hStream));
}

CUresult cuStreamSynchronize(CUstream hStream) {
  SIMDEV_ENTER({"stream", hStream});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::stream_synchronize(hStream));
}

CUresult cuStreamQuery(CUstream hStream) {
  SIMDEV_ENTER({"stream", hStream});
  SIMDEV_REQUIRE_INIT();
  // Unfinished work comes back as a status like any other; result() only casts the core's number
  // to CUresult.
  return result(simdev::stream_query(hStream));
}

CUresult cuStreamWaitEvent(CUstream hStream, CUevent hEvent, unsigned int Flags) {
  SIMDEV_ENTER({"stream", hStream}, {"event", hEvent}, {"flags", Flags});
  SIMDEV_REQUIRE_INIT();
  // Accepts 0 and CU_EVENT_WAIT_EXTERNAL (1). The flag is not passed on, so both wait in the same
  // way.
  if (Flags > CU_EVENT_WAIT_EXTERNAL) return CUDA_ERROR_INVALID_VALUE;
  return result(simdev::stream_wait_event(hStream, hEvent));
}

CUresult cuStreamGetFlags(CUstream hStream, unsigned int* flags) {
  SIMDEV_ENTER({"stream", hStream});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::stream_flags(hStream, flags));
}

CUresult cuStreamGetPriority(CUstream hStream, int* priority) {
  SIMDEV_ENTER({"stream", hStream});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::stream_priority(hStream, priority));
}

CUresult cuStreamGetId(CUstream hStream, unsigned long long* streamId) {
  SIMDEV_ENTER({"stream", hStream});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::stream_id(hStream, streamId));
}

CUresult cuStreamGetCtx(CUstream hStream, CUcontext* pctx) {
  SIMDEV_ENTER({"stream", hStream});
  SIMDEV_REQUIRE_INIT();
  // The output is written here and not by the core, so null has to be refused before the lookup.
  if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  void* context = nullptr;
  SIMDEV_RETURN_IF_ERROR(simdev::stream_context(hStream, &context));
  *pctx = static_cast<CUcontext>(context);
  return CUDA_SUCCESS;
}

CUresult cuStreamIsCapturing(CUstream hStream, CUstreamCaptureStatus* captureStatus) {
  SIMDEV_ENTER({"stream", hStream});
  SIMDEV_REQUIRE_INIT();
  if (captureStatus == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // The answer is the same for every stream, but the handle is still checked so that a bad one
  // gives an error instead of a capture status.
  SIMDEV_RETURN_IF_ERROR(simdev::check_stream(hStream));
  *captureStatus = CU_STREAM_CAPTURE_STATUS_NONE;  // capture is not simulated
  return CUDA_SUCCESS;
}

CUresult cuLaunchHostFunc(CUstream hStream, CUhostFn fn, void* userData) {
  SIMDEV_ENTER({"stream", hStream}, {"fn", reinterpret_cast<void*>(fn)});
  SIMDEV_REQUIRE_INIT();
  if (fn == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // The lambda runs later, in stream order, so it copies both pointers. What userData points to
  // must stay alive until then.
  return result(simdev::enqueue_host(hStream, [fn, userData] { fn(userData); }));
}

CUresult cuStreamAddCallback(CUstream hStream, CUstreamCallback callback, void* userData,
                             unsigned int flags) {
  SIMDEV_ENTER({"stream", hStream}, {"callback", reinterpret_cast<void*>(callback)});
  SIMDEV_REQUIRE_INIT();
  if (callback == nullptr || flags != 0) return CUDA_ERROR_INVALID_VALUE;
  // The callback gets the handle given at the call and CUDA_SUCCESS as its status, whatever
  // happened earlier on the stream.
  return result(simdev::enqueue_host(
      hStream, [hStream, callback, userData] { callback(hStream, CUDA_SUCCESS, userData); }));
}

CUresult cuEventCreate(CUevent* phEvent, unsigned int Flags) {
  SIMDEV_ENTER({"flags", Flags});
  SIMDEV_REQUIRE_INIT();
  if (phEvent == nullptr || (Flags & ~kKnownEventFlags) != 0) return CUDA_ERROR_INVALID_VALUE;
  // Interprocess events must have timing disabled.
  if ((Flags & CU_EVENT_INTERPROCESS) && !(Flags & CU_EVENT_DISABLE_TIMING)) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  void* handle = nullptr;
  SIMDEV_RETURN_IF_ERROR(simdev::event_create(Flags, &handle));
  *phEvent = static_cast<CUevent>(handle);
  simdev::annotate(simdev::args({{"event", handle}}));
  return CUDA_SUCCESS;
}

CUresult cuEventDestroy_v2(CUevent hEvent) {
  SIMDEV_ENTER({"event", hEvent});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::event_destroy(hEvent));
}

CUresult cuEventRecord(CUevent hEvent, CUstream hStream) {
  SIMDEV_ENTER({"event", hEvent}, {"stream", hStream});
  return record(hEvent, hStream);
}

CUresult cuEventRecordWithFlags(CUevent hEvent, CUstream hStream, unsigned int flags) {
  SIMDEV_ENTER({"event", hEvent}, {"stream", hStream}, {"flags", flags});
  // Checked before record() tests for initialisation, so a bad flag gives an invalid value even
  // before cuInit. An accepted flag has no further effect.
  if (flags > CU_EVENT_RECORD_EXTERNAL) return CUDA_ERROR_INVALID_VALUE;
  return record(hEvent, hStream);
}

CUresult cuEventQuery(CUevent hEvent) {
  SIMDEV_ENTER({"event", hEvent});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::event_query(hEvent));
}

CUresult cuEventSynchronize(CUevent hEvent) {
  SIMDEV_ENTER({"event", hEvent});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::event_synchronize(hEvent));
}

CUresult cuEventElapsedTime(float* pMilliseconds, CUevent hStart, CUevent hEnd) {
  SIMDEV_ENTER({"start", hStart}, {"end", hEnd});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::event_elapsed(pMilliseconds, hStart, hEnd));
}

// The name CUDA 13's headers give cuEventElapsedTime (same prototype and behaviour); not in the
// loader's list, exported beside it so that programs built with those headers link.
CUresult cuEventElapsedTime_v2(float* pMilliseconds, CUevent hStart, CUevent hEnd) {
  // Repeats the body of cuEventElapsedTime so that the log shows the name that was called;
  // forwarding to it would log twice and consult the injected status twice. Keep the two in step.
  SIMDEV_ENTER({"start", hStart}, {"end", hEnd});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::event_elapsed(pMilliseconds, hStart, hEnd));
}

// Closes the extern "C" block and restores the visibility pushed at the start, so new entry points
// belong above this line.
SIMDEV_EXPORTS_END
