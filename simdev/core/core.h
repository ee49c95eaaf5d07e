// The shared core of the simulated CUDA platform.
//
// libpelmo_simdev_core.so holds every piece of state that the six simulated libraries share: the
// call log and fault injection, the devices and their primary contexts, device memory with range
// checking, streams with their worker threads, events, and a pool of threads for running kernels.
// The simulated libcuda.so, libcudart.so, ... are thin C layers over this API, so a stream or a
// buffer made through one library is usable through any other. CMake target: `simdev_core`
// (include root simdev/, so `#include "core/core.h"`); it lands in ${PELMO_SIMDEV_LIB_DIR}.
//
// Conventions of this header:
//  - Functions that can fail return an `int` status in the numbering of the CUDA driver API
//    (0 = success; see `namespace status`). The runtime API uses the same numbers for every code
//    listed there, so its layer can pass most of them on unchanged.
//  - Handles (`void*`) are opaque tagged identifiers, never object addresses: a destroyed stream,
//    event or context stays invalid forever (no reuse), and a handle of one kind passed as another
//    is refused with `status::kInvalidHandle`. CUstream, cudaStream_t, CUevent, cudaEvent_t and
//    CUcontext values convert to and from `void*` as they are.
//  - The stream handles 0 (NULL), 1 (the legacy stream) and 2 (the per-thread stream) all mean the
//    legacy default stream of the calling thread's current context.
//  - Device addresses are the host addresses of the simulated device memory, so the platform's
//    own device work dereferences the pointer that `device_range` returns (and kernels their
//    pointer parameters) directly; host code may do so only inside a DeviceAccess (device
//    memory is closed to it otherwise, see simdev_set_host_access_check).
//  - Everything here is thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "gpu/driver/sys/status.h"
#include "gpu/driver/sys/types.h"

#define PELMO_SIMDEV_API __attribute__((visibility("default")))

namespace pelmo::simdev {

// The driver API's enumerators (statuses, device attributes) that the numbers below are.
namespace driver_api = ::pelmo::gpu::driver::sys;

// ---------------------------------------------------------------------------------------------
// Statuses, in the driver API's numbering: the driver's enumerators (gpu/driver/sys/status.inc).
namespace status {
inline constexpr int kSuccess = driver_api::CUDA_SUCCESS;
inline constexpr int kInvalidValue = driver_api::CUDA_ERROR_INVALID_VALUE;
inline constexpr int kOutOfMemory = driver_api::CUDA_ERROR_OUT_OF_MEMORY;
inline constexpr int kNotInitialized = driver_api::CUDA_ERROR_NOT_INITIALIZED;
inline constexpr int kInvalidDevice = driver_api::CUDA_ERROR_INVALID_DEVICE;
inline constexpr int kInvalidImage = driver_api::CUDA_ERROR_INVALID_IMAGE;
inline constexpr int kInvalidContext = driver_api::CUDA_ERROR_INVALID_CONTEXT;
inline constexpr int kFileNotFound = driver_api::CUDA_ERROR_FILE_NOT_FOUND;
inline constexpr int kInvalidHandle = driver_api::CUDA_ERROR_INVALID_HANDLE;
inline constexpr int kNotFound = driver_api::CUDA_ERROR_NOT_FOUND;
inline constexpr int kNotReady = driver_api::CUDA_ERROR_NOT_READY;
inline constexpr int kIllegalAddress = driver_api::CUDA_ERROR_ILLEGAL_ADDRESS;
inline constexpr int kPrimaryContextActive = driver_api::CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE;
inline constexpr int kContextIsDestroyed = driver_api::CUDA_ERROR_CONTEXT_IS_DESTROYED;
inline constexpr int kNotSupported = driver_api::CUDA_ERROR_NOT_SUPPORTED;
inline constexpr int kUnknown = driver_api::CUDA_ERROR_UNKNOWN;
}  // namespace status

// ---------------------------------------------------------------------------------------------
// Call log and fault injection.

// Wraps an integer that the log shall show in hexadecimal (addresses, handles).
struct Hex {
  std::uint64_t value;
};
template <class T>
Hex hex(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return Hex{reinterpret_cast<std::uintptr_t>(v)};
  } else {
    return Hex{static_cast<std::uint64_t>(v)};
  }
}

// One "key=value" item of a logged call. Integers print in decimal, `Hex` and pointers as 0x...,
// texts as they are (a null text prints as "null").
struct Arg {
  template <class T>
  Arg(std::string_view k, T v) : key(k) {
    if constexpr (std::is_same_v<T, Hex>) {
      value = format_hex(v.value);
    } else if constexpr (std::is_same_v<T, bool>) {
      value = v ? "1" : "0";
    } else if constexpr (std::is_enum_v<T>) {
      value = std::to_string(static_cast<long long>(v));
    } else if constexpr (std::is_integral_v<T>) {
      value = std::to_string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      value = std::to_string(v);
    } else if constexpr (std::is_convertible_v<T, std::string_view>) {
      value = text_or_null(v);
    } else {
      static_assert(std::is_pointer_v<T>, "log arguments are integers, texts, Hex or pointers");
      value = format_hex(reinterpret_cast<std::uintptr_t>(v));
    }
  }
  std::string_view key;
  std::string value;

 private:
  PELMO_SIMDEV_API static std::string format_hex(std::uint64_t v);
  template <class S>
  static std::string text_or_null(const S& s) {
    if constexpr (std::is_pointer_v<S>) {
      if (s == nullptr) return "null";
    }
    return std::string(std::string_view(s));
  }
};

// Joins items into the argument text of a log record: "key=value key=value".
PELMO_SIMDEV_API std::string args(std::initializer_list<Arg> items);

// The first thing every simulated entry point does. Appends (entry, args) to the call log, counts
// the call, and returns the status injected for this call of `entry` (see control.h), or 0 when
// the call shall run normally. An entry point that gets a non-zero value returns it at once,
// without any other effect; the log record then carries "injected=<status>".
[[nodiscard]] PELMO_SIMDEV_API int enter(const char* entry, std::string args);

// Appends " <text>" to the calling thread's most recent log record (for values known only after
// the work, such as the address an allocation returned). Does nothing when the thread has no
// record in the current log.
PELMO_SIMDEV_API void annotate(std::string_view text);

// Writes one line "simdev: <message>" to standard error (for diagnostics such as why a module
// image was refused).
PELMO_SIMDEV_API void diagnose(std::string_view message);

// ---------------------------------------------------------------------------------------------
// Initialisation and devices. Ordinals run from 0 to device_count() - 1.

// Marks the platform initialised (cuInit). Calls that need it return kNotInitialized before.
PELMO_SIMDEV_API void initialise();
[[nodiscard]] PELMO_SIMDEV_API bool is_initialised();

[[nodiscard]] PELMO_SIMDEV_API int device_count();
// kInvalidDevice for an ordinal outside [0, device_count()).
[[nodiscard]] PELMO_SIMDEV_API int check_device(int ordinal);
// Value of a CUdevice_attribute (driver numbering) of a device; unknown attributes read 0;
// kInvalidDevice / kInvalidValue for a bad ordinal / negative attribute.
[[nodiscard]] PELMO_SIMDEV_API int device_attribute(int ordinal, int attribute, int* value);
// The device's name ("Pelmo Simulated GPU <ordinal>"), its 16-byte UUID (fixed per ordinal) and
// total memory in bytes (settable through control.h). The ordinal must be valid.
[[nodiscard]] PELMO_SIMDEV_API std::string device_name(int ordinal);
[[nodiscard]] PELMO_SIMDEV_API std::array<unsigned char, 16> device_uuid(int ordinal);
[[nodiscard]] PELMO_SIMDEV_API std::uint64_t device_total_memory(int ordinal);

// Common attribute numbers (the driver's CUdevice_attribute enumerators) for the layers' own use.
namespace attribute {
inline constexpr int kMaxThreadsPerBlock = driver_api::CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK;
inline constexpr int kMaxBlockDimX = driver_api::CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X;
inline constexpr int kMaxBlockDimY = driver_api::CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y;
inline constexpr int kMaxBlockDimZ = driver_api::CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z;
inline constexpr int kMaxGridDimX = driver_api::CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X;
inline constexpr int kMaxGridDimY = driver_api::CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y;
inline constexpr int kMaxGridDimZ = driver_api::CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z;
inline constexpr int kMaxSharedMemoryPerBlock =
    driver_api::CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK;
inline constexpr int kWarpSize = driver_api::CU_DEVICE_ATTRIBUTE_WARP_SIZE;
inline constexpr int kMultiprocessorCount = driver_api::CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT;
inline constexpr int kComputeCapabilityMajor =
    driver_api::CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR;
inline constexpr int kComputeCapabilityMinor =
    driver_api::CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR;
inline constexpr int kMaxSharedMemoryPerMultiprocessor =
    driver_api::CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_MULTIPROCESSOR;
inline constexpr int kMaxThreadsPerMultiprocessor =
    driver_api::CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR;
inline constexpr int kMaxSharedMemoryPerBlockOptin =
    driver_api::CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN;
inline constexpr int kMaxBlocksPerMultiprocessor =
    driver_api::CU_DEVICE_ATTRIBUTE_MAX_BLOCKS_PER_MULTIPROCESSOR;
inline constexpr int kMemoryPoolsSupported = driver_api::CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED;
}  // namespace attribute

// ---------------------------------------------------------------------------------------------
// Contexts. Each device has one primary context; its handle never changes. The current context is
// a per-thread stack as in the driver (set_current replaces the top entry).

PELMO_SIMDEV_API int primary_context_retain(int ordinal, void** context);
// kInvalidContext when the primary context is not retained.
PELMO_SIMDEV_API int primary_context_release(int ordinal);
PELMO_SIMDEV_API int primary_context_state(int ordinal, unsigned* flags, int* active);
PELMO_SIMDEV_API int primary_context_set_flags(int ordinal, unsigned flags);
// Drops every retain of the device's primary context.
PELMO_SIMDEV_API int primary_context_reset(int ordinal);

// The calling thread's current context (null when none).
[[nodiscard]] PELMO_SIMDEV_API void* current_context();
// Sets the current context; null clears it. kInvalidContext for an unknown handle.
PELMO_SIMDEV_API int set_current_context(void* context);
PELMO_SIMDEV_API int push_context(void* context);
PELMO_SIMDEV_API int pop_context(void** context);
// Ordinal of a context's device; null means the current context (kInvalidContext when none, or
// when it is not retained any more).
PELMO_SIMDEV_API int context_device(void* context, int* ordinal);
// Flags of the current context (the primary context flags).
PELMO_SIMDEV_API int context_flags(unsigned* flags);
PELMO_SIMDEV_API int set_context_flags(unsigned flags);
// Waits until every stream of the current context has run all work queued so far.
PELMO_SIMDEV_API int context_synchronize();

// ---------------------------------------------------------------------------------------------
// Memory. Device allocations are aligned to 256 bytes. Every allocation belongs to the context
// that was current when it was made.

enum class MemoryKind : int {
  kDevice = 0,        // cuMemAlloc, cuMemAllocAsync, cudaMalloc, ...
  kPinnedHost = 1,    // page-locked host memory (cuMemAllocHost, cuMemHostAlloc, registered)
  kManaged = 2,       // cuMemAllocManaged
  kModuleGlobal = 3,  // a __device__ variable of a loaded module (registered, not allocated)
};

// Allocates `bytes` (> 0, else kInvalidValue) of the given kind in the current context
// (kInvalidContext when none). kOutOfMemory when the device's total memory would be exceeded.
// `entry` names the caller for the memory-check report.
PELMO_SIMDEV_API int allocate(std::size_t bytes, MemoryKind kind, std::uint64_t* address,
                              const char* entry);
// Stream-ordered allocation (cuMemAllocAsync): as `allocate` with kDevice, and the memory is
// usable only by work that runs after `stream` has reached this point. Work of another stream
// that runs before is a recorded violation (SIMDEV_VIOLATION_UNORDERED).
PELMO_SIMDEV_API int allocate_async(std::size_t bytes, void* stream, std::uint64_t* address,
                                    const char* entry);
// Frees an allocation at once (cuMemFree, cudaFree; work still queued that reads the memory keeps
// it alive until it has run). `kind` must match the allocation's (device and managed memory free
// through kDevice). A null address is a no-op success. An address that is not the start of a live
// allocation is a recorded violation and returns kInvalidValue (NVIDIA's driver's answer).
PELMO_SIMDEV_API int free_now(std::uint64_t address, MemoryKind kind, const char* entry);
// Stream-ordered free: the address is invalid for every call from now on; the memory goes back
// when the stream reaches this point. Work queued before the call that still holds the memory
// then (work of another stream not ordered before the free) is a recorded use after free.
// Checks as `free_now`.
PELMO_SIMDEV_API int free_async(std::uint64_t address, void* stream, const char* entry);

// Registers memory the caller mapped (external memory) as a device allocation of the current
// context. It is freed like one (free_now with kDevice); `release` runs once the free has happened
// and no queued work holds the range any more.
PELMO_SIMDEV_API int register_mapping(void* address, std::size_t bytes,
                                      std::function<void()> release, const char* entry);
// Registers caller-owned host memory as page-locked (cuMemHostRegister) / unregisters it.
PELMO_SIMDEV_API int register_host(const void* host, std::size_t bytes, const char* entry);
PELMO_SIMDEV_API int unregister_host(const void* host, const char* entry);
// Registers a module global (done by the module loader) / removes it at unload.
PELMO_SIMDEV_API void register_global(void* address, std::size_t bytes, void* context);
PELMO_SIMDEV_API void unregister_global(void* address);

// The memory checker. Returns the host pointer for the device range [address, address + bytes)
// if it lies wholly inside one live allocation (any kind); else records a violation (unknown
// address, overrun, or use after free, naming `entry` and `role`, e.g. "cuMemcpyHtoD_v2" and
// "dst") and returns kInvalidValue (NVIDIA's driver's answer for a bad address given to the API;
// not sticky). A range of 0 bytes is always accepted.
[[nodiscard]] PELMO_SIMDEV_API std::expected<std::byte*, int> device_range(
    std::uint64_t address, std::size_t bytes, std::string_view entry, std::string_view role);
// As `device_range`, and keeps the allocation's memory alive for as long as `owner` is held, even
// past a free: work queued on a stream holds the span it touches until it has run. The next work
// the calling thread queues (`enqueue`) is taken to be what uses the span: when it starts, the
// span's stream-ordered allocation must have been reached.
struct DeviceSpan {
  std::byte* data = nullptr;
  std::shared_ptr<const void> owner;
};
[[nodiscard]] PELMO_SIMDEV_API std::expected<DeviceSpan, int> device_span(
    std::uint64_t address, std::size_t bytes, std::string_view entry, std::string_view role);
// Large fresh allocations have their poison fill written at their first use through
// `device_range`/`device_span`; this writes every fill still put off, for work (kernels) that can
// reach any allocation.
PELMO_SIMDEV_API void settle_fresh_memory();
// Device memory is out of host code's reach while no device work runs (see
// simdev_set_host_access_check in control.h). A DeviceAccess opens it, to every thread, from
// construction to destruction: for the platform's own device work on the calling thread, and for
// tests that look at device memory in place. Nests.
class PELMO_SIMDEV_API DeviceAccess {
 public:
  DeviceAccess();
  ~DeviceAccess();
  DeviceAccess(const DeviceAccess&) = delete;
  DeviceAccess& operator=(const DeviceAccess&) = delete;
};
// Whether `address` lies inside a live allocation, without recording anything.
[[nodiscard]] PELMO_SIMDEV_API bool is_device_address(std::uint64_t address);
// Whether [host, host + bytes) lies inside page-locked host memory (so async copies from/to it
// really are asynchronous).
[[nodiscard]] PELMO_SIMDEV_API bool is_pinned_host(const void* host, std::size_t bytes);
// Start and size of the live allocation containing `address` (cuMemGetAddressRange).
PELMO_SIMDEV_API int address_range(std::uint64_t address, std::uint64_t* base, std::size_t* bytes);
// Free and total device memory of the current context's device.
PELMO_SIMDEV_API int memory_info(std::size_t* free, std::size_t* total);

// Copies and memsets, with the copy/memset semantics of the driver. `entry` names the caller for
// the checker. Device sides are checked when the call is made. On a null stream handle the
// operation runs on the legacy default stream.
//  - async = false: the call returns after the operation has completed.
//  - async = true: queued on the stream. A host source that is not page-locked is copied aside at
//    the call (the caller may reuse it at once); a host destination that is not page-locked makes
//    the call wait until the copy has run (so a held stream blocks it).
enum class CopyKind : int {
  kHostToDevice,
  kDeviceToHost,
  kDeviceToDevice,
  kHostToHost,
  kInferred,  // decided per side by is_device_address (unified addressing, cuMemcpy)
};
PELMO_SIMDEV_API int copy(std::uint64_t dst, std::uint64_t src, std::size_t bytes, CopyKind kind,
                          void* stream, bool async, const char* entry);
// Fills `count` elements of `element_size` (1, 2 or 4) bytes with the low bytes of `value`, in
// rows: `height` rows of `count` elements, `pitch` bytes apart (height 1 for a flat memset).
PELMO_SIMDEV_API int memset(std::uint64_t dst, std::uint32_t value, unsigned element_size,
                            std::size_t count, std::size_t height, std::size_t pitch,
                            void* stream, bool async, const char* entry);

// ---------------------------------------------------------------------------------------------
// Streams. Each stream runs its work in order on a worker thread of its own. Streams created
// without the non-blocking flag (1) also order against the legacy default stream, as in the
// driver.

using Work = std::move_only_function<void()>;

// Creates a stream in the current context (kInvalidContext when none).
PELMO_SIMDEV_API int stream_create(unsigned flags, int priority, void** stream);
// The stream is invalid from now on; work already queued still runs.
PELMO_SIMDEV_API int stream_destroy(void* stream);
// Validates a stream handle (kInvalidHandle, or kInvalidContext for the default stream without a
// current context).
PELMO_SIMDEV_API int check_stream(void* stream);
// Queues `work` to run in order on the stream, off the calling thread; returns at once.
PELMO_SIMDEV_API int enqueue(void* stream, Work work);
// As `enqueue`, for host code queued on a stream (host functions, callbacks): it runs as host
// code does, with device memory out of its reach unless other device work is running.
PELMO_SIMDEV_API int enqueue_host(void* stream, Work work);
// Waits until the stream has run everything queued so far.
PELMO_SIMDEV_API int stream_synchronize(void* stream);
// kSuccess when the stream is idle, kNotReady while queued work is unfinished.
PELMO_SIMDEV_API int stream_query(void* stream);
// Work queued on `stream` from now on waits for the event's most recent record (none: no wait).
PELMO_SIMDEV_API int stream_wait_event(void* stream, void* event);
PELMO_SIMDEV_API int stream_flags(void* stream, unsigned* flags);
PELMO_SIMDEV_API int stream_priority(void* stream, int* priority);
PELMO_SIMDEV_API int stream_context(void* stream, void** context);
// A unique id per stream (the legacy stream of each context has its own).
PELMO_SIMDEV_API int stream_id(void* stream, unsigned long long* id);

// ---------------------------------------------------------------------------------------------
// Events. Flags as in the driver: 1 blocking sync, 2 timing disabled, 4 interprocess.

PELMO_SIMDEV_API int event_create(unsigned flags, void** event);
PELMO_SIMDEV_API int event_destroy(void* event);
// Captures the work queued on the stream so far; the event completes when that work has run.
PELMO_SIMDEV_API int event_record(void* event, void* stream);
// kSuccess when the last record has completed (or the event was never recorded), kNotReady else.
PELMO_SIMDEV_API int event_query(void* event);
PELMO_SIMDEV_API int event_synchronize(void* event);
// Milliseconds between two completed records. kInvalidHandle when either event has timing
// disabled or was never recorded; kNotReady when either record is unfinished.
PELMO_SIMDEV_API int event_elapsed(float* milliseconds, void* start, void* end);
PELMO_SIMDEV_API int event_flags(void* event, unsigned* flags);

// ---------------------------------------------------------------------------------------------
// Kernel access checking. A module built for checking calls `check_kernel_access` for every load
// and store of its code (simdev/kernel.h). While a thread runs blocks of a launch, the launch's
// checks are set for it: accesses to its stack, to the launch's own host ranges and to static
// data of loaded objects pass; every other access must lie inside a live device allocation (or
// module global) that its stream-ordered allocation has reached. The first failing access of a
// launch is a recorded violation naming the kernel, and marks the launch faulted with the status
// a GPU gives it: CUDA_ERROR_MISALIGNED_ADDRESS for an access of 4 bytes or more at an address
// that is no multiple of 4 (not for the bytes a copy or fill moves), CUDA_ERROR_ILLEGAL_ADDRESS
// for the others. `flags`: bit 0 a write, bit 1 bytes of a copy or fill (any alignment), bit 2 an
// atomic (aligned to its own size).
struct LaunchChecks {
  std::string kernel;
  std::vector<std::shared_ptr<const void>> params;  // the spans (device_span owners) of the
                                                    // launch's pointer parameters
  std::vector<std::pair<const void*, std::size_t>> host_ranges;
  std::atomic<bool> faulted{false};
  std::atomic<int> fault_status{0};  // set with `faulted`
  std::atomic<bool> traced{false};   // check_kernel_access was called (a checked module)
  std::atomic<bool> uninitialised_reported{false};  // one report of an uninitialised read
};
// For uninitialised-memory checking: the allocation behind `span` counts as written over the
// span's range (library work that writes it), or, for `whole`, all of it.
PELMO_SIMDEV_API void note_device_write(const DeviceSpan& span, bool whole = false);
// Sets the checks of the calling thread (null: none, accesses are not checked).
PELMO_SIMDEV_API void set_thread_launch(LaunchChecks* checks);
PELMO_SIMDEV_API void check_kernel_access(const void* address, unsigned bytes, int flags);

// Sticky errors: after a kernel faulted, every later driver call in its context fails with
// `status` (as CUDA's context does after an illegal access) until the primary context is
// released by its last retain or reset. Null: the current context.
PELMO_SIMDEV_API void set_sticky_error(void* context, int status);
// The sticky error of the calling thread's current context, or 0.
[[nodiscard]] PELMO_SIMDEV_API int current_sticky_error();

// ---------------------------------------------------------------------------------------------
// Modules are the driver's business; it reports loads (+1) and unloads (-1) here for the
// leak report.
PELMO_SIMDEV_API void count_module(int delta);
// Called with a primary context's handle when its last release or a reset destroys what it held
// (after its streams, events and allocations), so that the driver unloads the context's modules.
// One hook; a later call replaces it.
PELMO_SIMDEV_API void set_context_reset_hook(void (*hook)(void* context));

// ---------------------------------------------------------------------------------------------
// Parallel work for CPU "kernels" (kernel grids, BLAS routines). Runs body(i) for every i in
// [0, count) on the kernel threads (their number is set through control.h) plus the calling
// thread, and returns when all have run. Each i runs exactly once; the order is unspecified.
PELMO_SIMDEV_API void parallel_for(std::uint64_t count,
                                   const std::function<void(std::uint64_t)>& body);

}  // namespace pelmo::simdev
