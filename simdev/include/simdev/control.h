/* The control interface of the simulated CUDA platform, for tests.
 *
 * These C functions are exported by libpelmo_simdev_core.so, which every simulated library
 * (libcuda.so, libcudart.so, ...) links; a test links them through the CMake target
 * `simdev::control`. The state they steer is process-wide.
 *
 * Call log: every call of a simulated entry point appends one record (entry point name and the
 * key arguments as "key=value" items separated by spaces, in call order). Integer values are
 * decimal, addresses and handles 0x-prefixed hexadecimal. Values that become known only during the
 * call (such as the address an allocation returned) are appended to the same record. A call that
 * got an injected status carries "injected=<status>". Per-entry counts are exact; the records
 * themselves stop at SIMDEV_LOG_CAPACITY (later records are counted in simdev_log_dropped()).
 *
 * Keys logged by the driver entry points the object-model tests rely on:
 *   cuLaunchKernel      function name grid_x grid_y grid_z block_x block_y block_z shared stream
 *                       params (the kernel's parameter count)
 *   cuEventCreate       flags, then event
 *   cuEventRecord       event stream          cuStreamWaitEvent  stream event flags
 *   cuMemsetD8Async     dst value bytes stream
 *   cuMemAlloc_v2       bytes, then dptr       cuMemAllocAsync    bytes stream, then dptr
 *   cuMemFreeAsync      dptr stream            cuMemFree_v2       dptr
 *   cuCtxSetCurrent     ctx                    cuCtxSynchronize   (no arguments)
 *   cuStreamCreate      flags, then stream     cuStreamDestroy_v2 stream
 *   cuMemcpyHtoDAsync_v2 / cuMemcpyDtoHAsync_v2 / cuMemcpyDtoDAsync_v2  dst src bytes stream
 */
#ifndef PELMO_SIMDEV_CONTROL_H_
#define PELMO_SIMDEV_CONTROL_H_

#include <stddef.h>

#define SIMDEV_CONTROL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

enum { SIMDEV_LOG_CAPACITY = 1 << 16 };

/* ---- call log ---- */
/* Number of records in the log. */
SIMDEV_CONTROL_API size_t simdev_log_size(void);
/* Entry point name / argument text of record `index` (0-based), or NULL past the end. The text is
 * a copy owned by the calling thread, valid until its next call of one of these two functions. */
SIMDEV_CONTROL_API const char* simdev_log_entry(size_t index);
SIMDEV_CONTROL_API const char* simdev_log_args(size_t index);
/* Calls of `entry` since the last clear (exact, also beyond the record capacity). */
SIMDEV_CONTROL_API size_t simdev_log_count(const char* entry);
/* Records not kept because the log was full. */
SIMDEV_CONTROL_API size_t simdev_log_dropped(void);
/* Empties the log and the counts. */
SIMDEV_CONTROL_API void simdev_log_clear(void);

/* ---- fault injection ---- */
/* Makes calls number nth, nth+1, ..., nth+times-1 of `entry`, counted from this call on (nth = 1
 * is the next call), return `status` without doing anything else. times = 0 means every call from
 * the nth on. Several injections may be active; the earliest made wins for a call. */
SIMDEV_CONTROL_API void simdev_inject_failure(const char* entry, unsigned long long nth,
                                              int status, unsigned long long times);
/* Cancels every injection not yet used up. */
SIMDEV_CONTROL_API void simdev_clear_injections(void);

/* ---- devices ---- */
/* Number of simulated devices (1 to 64; default 1). Returns 0, or 1 for a count out of range. */
SIMDEV_CONTROL_API int simdev_set_device_count(int count);
/* Sets a CUdevice_attribute of a device, e.g. 115 (memory pools supported) or 75/76 (compute
 * capability major/minor). Returns 0, or 1 for a bad device or attribute. */
SIMDEV_CONTROL_API int simdev_set_device_attribute(int device, int attribute, int value);
/* Sets the total memory of a device (what cuMemGetInfo_v2 and cuDeviceTotalMem_v2 report, and
 * the bound past which allocations fail with CUDA_ERROR_OUT_OF_MEMORY). Without a call, every
 * device has 16 GiB, or the decimal number of bytes in PELMO_SIMDEV_DEVICE_MEMORY when the
 * platform starts. */
SIMDEV_CONTROL_API int simdev_set_device_total_memory(int device, unsigned long long bytes);

/* ---- kernel execution ---- */
/* Number of threads that run the blocks of a grid (the launching stream's worker counts as one;
 * default: the machine's hardware threads, at least 2). 0 is treated as 1. */
SIMDEV_CONTROL_API void simdev_set_kernel_threads(unsigned threads);
SIMDEV_CONTROL_API unsigned simdev_kernel_threads(void);

/* ---- memory checker and leak report ---- */
typedef enum simdev_violation {
  SIMDEV_VIOLATION_UNKNOWN_ADDRESS = 1, /* not inside any allocation, live or recently freed */
  SIMDEV_VIOLATION_OVERRUN = 2,         /* starts inside a live allocation, runs past its end */
  SIMDEV_VIOLATION_USE_AFTER_FREE = 3,  /* inside an allocation that was freed */
  SIMDEV_VIOLATION_BAD_FREE = 4,        /* free of an address that is no allocation's start */
  SIMDEV_VIOLATION_UNORDERED = 5,       /* use not ordered after a stream-ordered allocation */
  SIMDEV_VIOLATION_MISALIGNED = 6,      /* kernel access of 4 bytes or more, address not 4-aligned */
  SIMDEV_VIOLATION_OVERLAP = 7,         /* device-to-device copy whose ranges overlap */
  SIMDEV_VIOLATION_UNINITIALISED = 8,   /* read of device memory nothing wrote (initcheck) */
} simdev_violation;

/* Uninitialised-memory checking (off by default; PELMO_SIMDEV_INITCHECK=1 in the environment
 * turns it on from the start, and simdev_reset returns to that). While on, every device
 * allocation made keeps a bit per byte of whether it was written (host-to-device and
 * device-to-device copies, memsets, stores of checked kernels, library outputs); loads of checked
 * kernels and device-to-host copies of bytes never written are reported as
 * SIMDEV_VIOLATION_UNINITIALISED (not sticky). A kernel that has no checked accesses (a plain
 * module) counts as writing the whole of its pointer parameters' allocations. */
SIMDEV_CONTROL_API void simdev_set_initcheck(int on);
SIMDEV_CONTROL_API int simdev_initcheck(void);

/* Host access to device memory (on by default; PELMO_SIMDEV_HOSTCHECK=0 in the environment turns
 * it off from the start, and simdev_reset returns to that). While on, device allocations lie in
 * address ranges that are closed to every thread while no device work runs (kernels, copies,
 * memsets, library routines; host functions queued on streams are host code): host code that
 * reads or writes device memory then stops the process with "simdev: host code touched device
 * memory at 0x..." and SIGSEGV, as on a GPU. A host access that happens while device work runs is
 * not caught (the ranges are open to every thread then). */
SIMDEV_CONTROL_API void simdev_set_host_access_check(int on);
SIMDEV_CONTROL_API int simdev_host_access_check(void);

typedef struct simdev_report {
  size_t violations;             /* recorded since the last reset */
  size_t live_allocations;       /* device, managed and page-locked host allocations */
  unsigned long long live_bytes; /* their sizes */
  size_t live_globals;           /* globals of loaded modules */
  size_t live_streams;           /* created and not destroyed (default streams not counted) */
  size_t live_events;
  size_t live_modules;
  size_t retained_contexts;      /* sum of the primary contexts' retain counts */
} simdev_report;

SIMDEV_CONTROL_API void simdev_get_report(simdev_report* report);
/* Kind and text of violation `index`, e.g. "cuMemcpyHtoD_v2 dst: use after free of
 * [0x..., +64) in an allocation of 64 bytes at 0x..."; 0 / NULL past the end. The text is a copy
 * owned by the calling thread, valid until its next call of this function. */
SIMDEV_CONTROL_API int simdev_violation_kind(size_t index);
SIMDEV_CONTROL_API const char* simdev_violation_text(size_t index);

/* ---- held streams ---- */
/* Holds a stream (a CUstream or cudaStream_t; NULL = the calling thread's current context's
 * legacy default stream): work queued on it stays unfinished until it is released. Work that is
 * already running finishes. Calls that wait for the stream's work block meanwhile: synchronizing
 * it (or the context), and copies into pageable host memory, which return only once copied.
 * Returns 0, or the driver status for a bad handle. */
SIMDEV_CONTROL_API int simdev_hold_stream(void* stream);
SIMDEV_CONTROL_API int simdev_release_stream(void* stream);
/* Releases every held stream, destroyed ones included (their queued work still runs). */
SIMDEV_CONTROL_API void simdev_release_all_streams(void);
/* Number of queued, unfinished items of a stream (-1 for a bad handle). */
SIMDEV_CONTROL_API long long simdev_stream_pending(void* stream);

/* ---- reset ---- */
/* Releases every held stream and waits for all queued work, then clears the log, the injections,
 * the violations and the contexts' sticky errors, and restores the device count, attributes,
 * total memories and kernel thread count to their defaults. Live objects (contexts, streams,
 * events, modules, allocations) stay valid: call it between tests, when the previous test has
 * released its objects. */
SIMDEV_CONTROL_API void simdev_reset(void);

#ifdef __cplusplus
}  // extern "C"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::simdev::control {

// One call-log record, with typed access to its "key=value" items.
struct Call {
  std::string entry;
  std::string args;

  // The text of item `key`, if present.
  std::optional<std::string> arg(std::string_view key) const {
    std::string_view rest = args;
    while (!rest.empty()) {
      std::size_t end = rest.find(' ');
      std::string_view item = rest.substr(0, end);
      std::size_t eq = item.find('=');
      if (eq != std::string_view::npos && item.substr(0, eq) == key) {
        return std::string(item.substr(eq + 1));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return std::nullopt;
  }
  // The value of item `key` as an unsigned integer (decimal or 0x-hex), if present and numeric.
  std::optional<std::uint64_t> num(std::string_view key) const {
    std::optional<std::string> text = arg(key);
    if (!text) return std::nullopt;
    std::string_view s = *text;
    int base = 10;
    if (s.starts_with("0x")) {
      s.remove_prefix(2);
      base = 16;
    }
    std::uint64_t value = 0;
    bool negative = s.starts_with('-');
    if (negative) s.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return negative ? std::uint64_t{0} - value : value;
  }
};

// The whole log, or the records of one entry point, in call order.
inline std::vector<Call> calls(std::string_view entry = {}) {
  std::vector<Call> out;
  std::size_t n = simdev_log_size();
  for (std::size_t i = 0; i < n; ++i) {
    const char* name = simdev_log_entry(i);
    if (name == nullptr) break;
    if (!entry.empty() && entry != name) continue;
    Call call{name, {}};
    const char* text = simdev_log_args(i);
    call.args = text != nullptr ? text : "";
    out.push_back(std::move(call));
  }
  return out;
}

inline simdev_report report() {
  simdev_report r{};
  simdev_get_report(&r);
  return r;
}

}  // namespace pelmo::simdev::control
#endif

#endif  // PELMO_SIMDEV_CONTROL_H_
