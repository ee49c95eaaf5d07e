// The simulated CUDA runtime: versions, devices, streams, events, memory (sync and stream
// ordered), memory information, host functions, error texts and function attributes.
//
// Streams, events and memory are the core's (core/core.h), the same objects the simulated driver
// hands out, so a buffer, stream or event made through one API is usable through the other. As
// NVIDIA's runtime does, a call that needs a context makes the primary context of the calling
// thread's device current when no context is; the runtime keeps one retain of each primary
// context it started, which cudaDeviceReset drops. Function attributes and occupancy come from the
// simulated driver's functions (cudaFunction_t is a CUfunction), which this library reaches
// through libcuda.so at run time.
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core.h"
#include "core/status_texts.h"
#include "gpu/driver/sys/library.h"
#include "gpu/driver/sys/types.h"
#include "gpu/runtime/sys/status.h"
#include "gpu/runtime/sys/types.h"

using namespace pelmo::gpu::runtime::sys;
namespace simdev = pelmo::simdev;
namespace drv = pelmo::gpu::driver::sys;

// C linkage keeps the exported names unmangled, so programs link to them, or look them up, under
// the plain CUDA names.
#define SIMDEV_EXPORT extern "C" PELMO_SIMDEV_API

// Begins an entry point. __func__ expands in the caller, so the core sees the CUDA function's own
// name, followed by the named arguments. A nonzero answer from the core ends the call at once with
// that status, recorded like a real failure. The macro returns from the enclosing function, so it
// fits only functions returning cudaError_t, and it must come before any work with side effects.
#define SIMDEV_ENTER(...)                                                                 \
  if (int injected = simdev::enter(__func__, simdev::args({__VA_ARGS__})); injected != 0) \
  return record(injected)

namespace {

// Sticky per thread: a later successful call leaves it alone, and only cudaGetLastError sets it
// back to cudaSuccess.
thread_local cudaError_t last_error = cudaSuccess;
// The device used when the thread has no current context. A new thread starts at 0, whatever other
// threads chose, and cudaSetDevice is the one place that changes it.
thread_local int thread_device = 0;

// Every failing call becomes the thread's last error, except "not ready", which is an answer.
cudaError_t record(int status) {
  // Returns the same status it was given, so callers can write "return record(...)". After an
  // error 400 followed by a success, the thread's last error is still 400, because success is not
  // stored.
  const auto error = static_cast<cudaError_t>(status);
  if (error != cudaSuccess && error != cudaErrorNotReady) last_error = error;
  return error;
}

// The core numbers its statuses like the driver API; the runtime uses the same numbers for all
// of them (cudaErrorMemoryAllocation is 2, cudaErrorInvalidResourceHandle 400, ...).
cudaError_t from_core(int status) { return record(status); }

// Primary contexts started by the runtime, one retain each.
struct RuntimeContexts {
  // Guards the map below, which all threads share.
  std::mutex mutex;
  // Context by device ordinal. An entry stands for exactly one retain held by this library, so it
  // may be added only after a successful retain and must go when the device is reset.
  std::unordered_map<int, void*> retained;
};
RuntimeContexts& runtime_contexts() {
  // Built once on first use and not destroyed at exit, so calls made from other static destructors
  // still find a live mutex and map.
  static auto* contexts = new RuntimeContexts;
  return *contexts;
}

// Finds or starts the primary context of a device and returns a core status without recording it;
// the calling entry point does that through from_core.
int primary_context_of(int ordinal, void** context) {
  RuntimeContexts& rc = runtime_contexts();
  // The lock is held across both the lookup and the retain. Otherwise two threads using a device
  // for the first time could each take a retain, while the map has room to remember one.
  std::lock_guard lock(rc.mutex);
  auto it = rc.retained.find(ordinal);
  if (it != rc.retained.end()) {
    *context = it->second;
    return simdev::status::kSuccess;
  }
  // A failed retain leaves no entry behind, so the next call for this device tries again instead
  // of returning a bad context.
  if (int s = simdev::primary_context_retain(ordinal, context); s != 0) return s;
  rc.retained.emplace(ordinal, *context);
  return simdev::status::kSuccess;
}

// Makes sure a context is current on the calling thread.
int ensure_context() {
  // The core must be initialised before it is asked about contexts or devices.
  simdev::initialise();
  // A context that is already current wins, even when it was made through the driver API or
  // belongs to a device other than thread_device.
  if (simdev::current_context() != nullptr) return simdev::status::kSuccess;
  if (int s = simdev::check_device(thread_device); s != 0) return s;
  void* context = nullptr;
  if (int s = primary_context_of(thread_device, &context); s != 0) return s;
  // Making it current means that the next call on this thread takes the short way out above.
  return simdev::set_current_context(context);
}

// Returns from the enclosing entry point with a recorded error when no context can be had. Where
// argument checks come before it, a call with bad arguments fails without starting a context.
#define SIMDEV_NEED_CONTEXT() \
  if (int context_status = ensure_context(); context_status != 0) return from_core(context_status)

// The core takes host and device addresses alike as 64-bit numbers, so both kinds of pointer pass
// through here.
std::uint64_t address_of(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// ---- the simulated driver, for functions ---------------------------------------------------

struct DriverFunctions {
  // Each pointer stays null when the driver library or its symbol can't be found, so every user
  // has to test the one it needs before calling it.
  drv::CUresult (*get_attribute)(int*, drv::CUfunction_attribute, drv::CUfunction) = nullptr;
  drv::CUresult (*set_attribute)(drv::CUfunction, drv::CUfunction_attribute, int) = nullptr;
  drv::CUresult (*set_cache_config)(drv::CUfunction, drv::CUfunc_cache) = nullptr;
  drv::CUresult (*driver_version)(int*) = nullptr;
};

// Resolves the driver's functions on first use. The static's initialiser runs once even when
// threads race for it, and its result is kept for good: a lookup that failed is not repeated later
// in the process.
const DriverFunctions& driver() {
  static const DriverFunctions functions = [] {
    DriverFunctions f;
    // The driver is normally loaded already (functions come from its modules). Its file is
    // lib<stem>.so by the first of the driver's search names.
    const std::string file = "lib" + std::string(drv::Library::kSearchNames[0]) + ".so";
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so the functions
    // come from the same driver instance that made the caller's handles.
    void* library = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    // Loads the driver when nobody has yet. RTLD_LOCAL keeps its symbols out of the global scope,
    // where they could satisfy lookups by other libraries.
    if (library == nullptr) library = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    // With no driver at all the table stays all null; the function calls then report an invalid
    // device function and the version query uses its own number.
    if (library == nullptr) return f;
    f.get_attribute =
        reinterpret_cast<decltype(f.get_attribute)>(dlsym(library, "cuFuncGetAttribute"));
    f.set_attribute =
        reinterpret_cast<decltype(f.set_attribute)>(dlsym(library, "cuFuncSetAttribute"));
    f.set_cache_config =
        reinterpret_cast<decltype(f.set_cache_config)>(dlsym(library, "cuFuncSetCacheConfig"));
    f.driver_version =
        reinterpret_cast<decltype(f.driver_version)>(dlsym(library, "cuDriverGetVersion"));
    // The library handle is not closed, so the resolved pointers stay valid for the rest of the
    // process.
    return f;
  }();
  return functions;
}

// A driver status about a function, as the runtime reports it: an unknown function is an
// invalid device function.
cudaError_t from_driver_function(int status) {
  // Both statuses are folded into one runtime error; any other status, success included, keeps its
  // number.
  if (status == simdev::status::kInvalidHandle || status == simdev::status::kInvalidValue) {
    return record(cudaErrorInvalidDeviceFunction);
  }
  return record(status);
}

// Queries one attribute of a driver function and returns the bare status, so that each caller can
// choose how to report it. Nothing is recorded here.
int function_attribute(const void* func, int attribute, int* value) {
  const DriverFunctions& d = driver();
  // This runtime error number is neither of the two that from_driver_function translates, so it
  // reaches the application unchanged.
  if (d.get_attribute == nullptr) return cudaErrorInvalidDeviceFunction;
  // The opaque pointer is itself the driver's handle; the const_cast only fits it to the driver's
  // type.
  return d.get_attribute(value, static_cast<drv::CUfunction_attribute>(attribute),
                         static_cast<drv::CUfunction>(const_cast<void*>(func)));
}

// CUfunction_attribute numbers.
namespace fattr {
// Plain ints rather than enum values, so that a constant and an int pointer deduce the same pair
// type in the lists the functions below loop over.
inline constexpr int kMaxThreadsPerBlock = drv::CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK;
inline constexpr int kSharedSizeBytes = drv::CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES;
inline constexpr int kConstSizeBytes = drv::CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES;
inline constexpr int kLocalSizeBytes = drv::CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES;
inline constexpr int kNumRegs = drv::CU_FUNC_ATTRIBUTE_NUM_REGS;
inline constexpr int kPtxVersion = drv::CU_FUNC_ATTRIBUTE_PTX_VERSION;
inline constexpr int kBinaryVersion = drv::CU_FUNC_ATTRIBUTE_BINARY_VERSION;
inline constexpr int kCacheModeCa = drv::CU_FUNC_ATTRIBUTE_CACHE_MODE_CA;
inline constexpr int kMaxDynamicSharedSizeBytes =
    drv::CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES;
inline constexpr int kPreferredSharedMemoryCarveout =
    drv::CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT;
}  // namespace fattr

// Turns a failed query into 0 and records nothing. For the limits used below, 0 means that no
// block fits, so a missing attribute gives a low answer instead of an error.
int device_attribute_or_zero(int attribute) {
  int value = 0;
  if (simdev::device_attribute(thread_device, attribute, &value) != 0) return 0;
  return value;
}

// Blocks of `block_size` threads with `shared_bytes` of shared memory each that fit on one
// multiprocessor at once.
int resident_blocks(int block_size, std::size_t shared_bytes) {
  // At least 1, because the warp size is a divisor below and a failed query gives 0.
  const int warp = std::max(1, device_attribute_or_zero(simdev::attribute::kWarpSize));
  const int threads_per_sm =
      device_attribute_or_zero(simdev::attribute::kMaxThreadsPerMultiprocessor);
  const int blocks_per_sm =
      device_attribute_or_zero(simdev::attribute::kMaxBlocksPerMultiprocessor);
  const auto shared_per_sm = static_cast<std::size_t>(
      device_attribute_or_zero(simdev::attribute::kMaxSharedMemoryPerMultiprocessor));
  // Threads are occupied in whole warps, so the block size is rounded up: with a warp of 32, a
  // block of 33 threads takes (33 + 31) / 32 * 32 = 64. Callers must pass a positive block_size,
  // since 0 would round to 0 and be divided by in the next step.
  const int rounded = (block_size + warp - 1) / warp * warp;
  // The tighter of the two limits counts: with room for 2048 threads and 32 blocks, blocks of 256
  // give min(32, 8) = 8.
  int blocks = std::min(blocks_per_sm, threads_per_sm / rounded);
  // Without shared memory this limit does not apply, and the test also keeps the division away
  // from zero. For example, 100000 bytes per multiprocessor and 30000 per block allow 3 blocks.
  if (shared_bytes > 0) {
    blocks = std::min<int>(blocks, static_cast<int>(shared_per_sm / shared_bytes));
  }
  return std::max(0, blocks);
}

// ---- error texts ---------------------------------------------------------------------------

// "cudaErrorInvalidValue" -> "invalid value", "cudaErrorECCUncorrectable" -> "ECC uncorrectable":
// the name in words, acronyms kept.
std::string describe(std::string_view name) {
  // The name must be at least as long as the prefix, since remove_prefix does not check this. The
  // prefix is cut by length, not compared.
  name.remove_prefix(std::string_view("cudaError").size());
  auto upper = [&](std::size_t i) {
    // The cast matters: the character functions are undefined for negative values, which a plain
    // char can hold.
    return std::isupper(static_cast<unsigned char>(name[i])) != 0;
  };
  auto lower = [&](std::size_t i) {
    return std::islower(static_cast<unsigned char>(name[i])) != 0;
  };
  // Starts with one empty word, so that words.back() is valid for the first letter.
  std::vector<std::string> words(1);
  // In "ECCUncorrectable" the second and third capitals follow a capital and have no small letter
  // after them, so they stay in the word. The "U" is followed by "n" and starts a new one, which
  // gives "ECC" and "Uncorrectable".
  for (std::size_t i = 0; i < name.size(); ++i) {
    // A capital starts a word after a small letter or a digit, and ends an acronym when a small
    // letter follows it ("ECCUncorrectable").
    const bool starts =
        i > 0 && upper(i) && (!upper(i - 1) || (i + 1 < name.size() && lower(i + 1)));
    if (starts) words.emplace_back();
    words.back() += name[i];
  }
  std::string out;
  for (std::string& word : words) {
    // A word with any small letter is ordinary and is lowered whole; one made of capitals or
    // digits alone is an acronym and is kept, so "ECC" survives while "Uncorrectable" becomes
    // "uncorrectable".
    if (std::any_of(word.begin(), word.end(),
                    [](char c) { return std::islower(static_cast<unsigned char>(c)); })) {
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// cudaSuccess lacks the "cudaError" prefix, so describe would cut it down to "ss"; its text is
// therefore written out here.
constexpr simdev::StatusTexts<cudaError_t>::Named kWrittenDescriptions[] = {
    {cudaSuccess, "no error"},
};

// The names and descriptions of every status of the list.
const simdev::StatusTexts<cudaError_t>& texts() {
  // The status list is included with PELMO_STATUS defined to turn each entry into a pair of value
  // and name, so a status added to the list gets its texts without a change here. The table is
  // built on first use and stays until the process ends.
  static const auto* table = new simdev::StatusTexts<cudaError_t>(
      {
#define PELMO_STATUS(name, value) {name, #name},
#include "gpu/runtime/sys/status.inc"
#undef PELMO_STATUS
      },
      kWrittenDescriptions, describe, "unrecognized error code", "unrecognized error code");
  return *table;
}

// CUDA packs a version as major * 1000 + minor * 10, so 12 * 1000 + 6 * 10 is 12.6.
constexpr int kRuntimeVersion = 12060;

}  // namespace

// ---- versions and errors -------------------------------------------------------------------

SIMDEV_EXPORT cudaError_t cudaRuntimeGetVersion(int* runtimeVersion) {
  // Needs neither a device nor a context, so it answers even before the core is initialised.
  SIMDEV_ENTER();
  if (runtimeVersion == nullptr) return record(cudaErrorInvalidValue);
  *runtimeVersion = kRuntimeVersion;
  return cudaSuccess;
}

SIMDEV_EXPORT cudaError_t cudaDriverGetVersion(int* driverVersion) {
  SIMDEV_ENTER();
  if (driverVersion == nullptr) return record(cudaErrorInvalidValue);
  const DriverFunctions& d = driver();
  // A missing driver or a failed query is not an error here: the runtime's own number stands in,
  // overwriting whatever the failed query may have left in the output.
  if (d.driver_version == nullptr || d.driver_version(driverVersion) != 0) {
    *driverVersion = kRuntimeVersion;
  }
  return cudaSuccess;
}

// Reads and clears the thread's error: after a failure with 400, the first call returns 400 and
// the second cudaSuccess. The status from enter is dropped on purpose of the return value, which
// must be the earlier error and not one injected into this call.
SIMDEV_EXPORT cudaError_t cudaGetLastError() {
  (void)simdev::enter(__func__, "");
  const cudaError_t error = last_error;
  last_error = cudaSuccess;
  return error;
}

// Like cudaGetLastError but without the reset, so repeated calls give the same answer until
// another call fails or the error is fetched.
SIMDEV_EXPORT cudaError_t cudaPeekAtLastError() {
  (void)simdev::enter(__func__, "");
  return last_error;
}

// SIMDEV_ENTER can't be used here because the function returns text, not a status; the call is
// still announced to the core, and the last error is left alone.
SIMDEV_EXPORT const char* cudaGetErrorName(cudaError_t error) {
  (void)simdev::enter(__func__, simdev::args({{"error", error}}));
  return texts().name(error);
}

// Gives the sentence for a status, either the written one or the one describe derives from the
// name.
SIMDEV_EXPORT const char* cudaGetErrorString(cudaError_t error) {
  (void)simdev::enter(__func__, simdev::args({{"error", error}}));
  return texts().description(error);
}

// ---- devices -------------------------------------------------------------------------------

SIMDEV_EXPORT cudaError_t cudaGetDeviceCount(int* count) {
  SIMDEV_ENTER();
  if (count == nullptr) return record(cudaErrorInvalidValue);
  simdev::initialise();
  *count = simdev::device_count();
  // The count is written first, so a caller without devices gets both a valid 0 and
  // cudaErrorNoDevice.
  return *count == 0 ? record(cudaErrorNoDevice) : cudaSuccess;
}

SIMDEV_EXPORT cudaError_t cudaSetDevice(int device) {
  SIMDEV_ENTER({"device", device});
  simdev::initialise();
  // An ordinal out of range is refused before any state of the thread changes.
  if (int s = simdev::check_device(device); s != 0) return from_core(s);
  // The choice is stored before the context is started, so it holds even if one of the next two
  // steps fails.
  thread_device = device;
  void* context = nullptr;
  if (int s = primary_context_of(device, &context); s != 0) return from_core(s);
  // Replaces whatever context was current on this thread, including one set through the driver
  // API.
  return from_core(simdev::set_current_context(context));
}

SIMDEV_EXPORT cudaError_t cudaGetDevice(int* device) {
  SIMDEV_ENTER();
  if (device == nullptr) return record(cudaErrorInvalidValue);
  // The current context decides the answer, so a switch made through the driver API shows up here.
  // Without one, the thread's choice is returned and no context is started just to answer.
  if (simdev::current_context() != nullptr &&
      simdev::context_device(nullptr, device) == simdev::status::kSuccess) {
    return cudaSuccess;
  }
  *device = thread_device;
  return cudaSuccess;
}

// Starts a device's primary context ahead of use. Unlike cudaSetDevice, it neither makes that
// context current nor changes the thread's device.
SIMDEV_EXPORT cudaError_t cudaInitDevice(int device, unsigned int deviceFlags, unsigned int flags) {
  SIMDEV_ENTER({"device", device}, {"device_flags", deviceFlags}, {"flags", flags});
  simdev::initialise();
  // The ordinal is checked before the flags, so a call wrong in both ways reports the device.
  if (int s = simdev::check_device(device); s != 0) return from_core(s);
  if (flags != 0) return record(cudaErrorInvalidValue);
  void* context = nullptr;
  if (int s = primary_context_of(device, &context); s != 0) return from_core(s);
  // The flags are applied once the context is running and retained by the runtime.
  return from_core(simdev::primary_context_set_flags(device, deviceFlags));
}

SIMDEV_EXPORT cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  SIMDEV_ENTER({"flags", flags});
  simdev::initialise();
  // Acts on the primary context of the thread's device, without first making a context current.
  return from_core(simdev::primary_context_set_flags(thread_device, flags));
}

SIMDEV_EXPORT cudaError_t cudaGetDeviceFlags(unsigned int* flags) {
  SIMDEV_ENTER();
  if (flags == nullptr) return record(cudaErrorInvalidValue);
  // The flags belong to the current context, so one has to exist before they can be read.
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::context_flags(flags));
}

SIMDEV_EXPORT cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  SIMDEV_ENTER({"attr", attr}, {"device", device});
  if (value == nullptr) return record(cudaErrorInvalidValue);
  simdev::initialise();
  // The attribute number goes to the core untranslated, and the core also judges whether device
  // and attribute are valid.
  return from_core(simdev::device_attribute(device, attr, value));
}

SIMDEV_EXPORT cudaError_t cudaGetDeviceProperties_v2(cudaDeviceProp* prop, int device) {
  SIMDEV_ENTER({"device", device});
  if (prop == nullptr) return record(cudaErrorInvalidValue);
  simdev::initialise();
  if (int s = simdev::check_device(device); s != 0) return from_core(s);
  // Clearing first does two jobs: fields not set below read as 0, and the name copied next is
  // zero-terminated.
  std::memset(prop, 0, sizeof *prop);
  using enum drv::CUdevice_attribute;
  // A failed query leaves 0 in the field rather than failing the whole call.
  auto attr = [device](int attribute) {
    int value = 0;
    (void)simdev::device_attribute(device, attribute, &value);
    return value;
  };
  const std::string name = simdev::device_name(device);
  // Copies at most one byte less than the array holds, so a longer name is cut and the last byte
  // stays the terminator.
  std::memcpy(prop->name, name.data(), std::min(name.size(), sizeof prop->name - 1));
  const auto uuid = simdev::device_uuid(device);
  // The smaller of the two sizes bounds the copy, so neither side is overrun.
  std::memcpy(&prop->uuid, uuid.data(), std::min(uuid.size(), sizeof prop->uuid));
  // Asked for directly because the attribute queries return an int, which can't hold the size of a
  // device of 2 GiB or more.
  prop->totalGlobalMem = simdev::device_total_memory(device);
  prop->sharedMemPerBlock = attr(CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK);
  prop->regsPerBlock = attr(CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK);
  prop->warpSize = attr(CU_DEVICE_ATTRIBUTE_WARP_SIZE);
  prop->memPitch = attr(CU_DEVICE_ATTRIBUTE_MAX_PITCH);
  prop->maxThreadsPerBlock = attr(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK);
  // Relies on the X, Y and Z attributes having consecutive numbers, so X + 1 is Y and X + 2 is Z.
  for (int i = 0; i < 3; ++i) {
    prop->maxThreadsDim[i] = attr(CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X + i);
    prop->maxGridSize[i] = attr(CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X + i);
  }
  prop->clockRate = attr(CU_DEVICE_ATTRIBUTE_CLOCK_RATE);
  prop->totalConstMem = attr(CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY);
  prop->major = attr(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR);
  prop->minor = attr(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR);
  prop->textureAlignment = attr(CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT);
  prop->texturePitchAlignment = attr(CU_DEVICE_ATTRIBUTE_TEXTURE_PITCH_ALIGNMENT);
  prop->deviceOverlap = attr(CU_DEVICE_ATTRIBUTE_GPU_OVERLAP);
  prop->multiProcessorCount = attr(CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT);
  prop->kernelExecTimeoutEnabled = attr(CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT);
  prop->integrated = attr(CU_DEVICE_ATTRIBUTE_INTEGRATED);
  prop->canMapHostMemory = attr(CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY);
  prop->computeMode = attr(CU_DEVICE_ATTRIBUTE_COMPUTE_MODE);
  prop->surfaceAlignment = attr(CU_DEVICE_ATTRIBUTE_SURFACE_ALIGNMENT);
  prop->concurrentKernels = attr(CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS);
  prop->ECCEnabled = attr(CU_DEVICE_ATTRIBUTE_ECC_ENABLED);
  prop->pciBusID = attr(CU_DEVICE_ATTRIBUTE_PCI_BUS_ID);
  prop->pciDeviceID = attr(CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID);
  prop->pciDomainID = attr(CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID);
  prop->tccDriver = attr(CU_DEVICE_ATTRIBUTE_TCC_DRIVER);
  prop->asyncEngineCount = attr(CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT);
  prop->unifiedAddressing = attr(CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING);
  prop->memoryClockRate = attr(CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE);
  prop->memoryBusWidth = attr(CU_DEVICE_ATTRIBUTE_GLOBAL_MEMORY_BUS_WIDTH);
  prop->l2CacheSize = attr(CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE);
  prop->persistingL2CacheMaxSize = attr(CU_DEVICE_ATTRIBUTE_MAX_PERSISTING_L2_CACHE_SIZE);
  prop->maxThreadsPerMultiProcessor = attr(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR);
  prop->streamPrioritiesSupported = attr(CU_DEVICE_ATTRIBUTE_STREAM_PRIORITIES_SUPPORTED);
  prop->globalL1CacheSupported = attr(CU_DEVICE_ATTRIBUTE_GLOBAL_L1_CACHE_SUPPORTED);
  prop->localL1CacheSupported = attr(CU_DEVICE_ATTRIBUTE_LOCAL_L1_CACHE_SUPPORTED);
  prop->sharedMemPerMultiprocessor = attr(CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_MULTIPROCESSOR);
  prop->regsPerMultiprocessor = attr(CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_MULTIPROCESSOR);
  prop->managedMemory = attr(CU_DEVICE_ATTRIBUTE_MANAGED_MEMORY);
  prop->isMultiGpuBoard = attr(CU_DEVICE_ATTRIBUTE_MULTI_GPU_BOARD);
  prop->multiGpuBoardGroupID = attr(CU_DEVICE_ATTRIBUTE_MULTI_GPU_BOARD_GROUP_ID);
  prop->hostNativeAtomicSupported = attr(CU_DEVICE_ATTRIBUTE_HOST_NATIVE_ATOMIC_SUPPORTED);
  prop->singleToDoublePrecisionPerfRatio =
      attr(CU_DEVICE_ATTRIBUTE_SINGLE_TO_DOUBLE_PRECISION_PERF_RATIO);
  prop->pageableMemoryAccess = attr(CU_DEVICE_ATTRIBUTE_PAGEABLE_MEMORY_ACCESS);
  prop->concurrentManagedAccess = attr(CU_DEVICE_ATTRIBUTE_CONCURRENT_MANAGED_ACCESS);
  prop->computePreemptionSupported = attr(CU_DEVICE_ATTRIBUTE_COMPUTE_PREEMPTION_SUPPORTED);
  prop->canUseHostPointerForRegisteredMem =
      attr(CU_DEVICE_ATTRIBUTE_CAN_USE_HOST_POINTER_FOR_REGISTERED_MEM);
  prop->cooperativeLaunch = attr(CU_DEVICE_ATTRIBUTE_COOPERATIVE_LAUNCH);
  // The larger limit that a kernel must ask for, as opposed to sharedMemPerBlock, which it gets by
  // default.
  prop->sharedMemPerBlockOptin = attr(CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN);
  prop->pageableMemoryAccessUsesHostPageTables =
      attr(CU_DEVICE_ATTRIBUTE_PAGEABLE_MEMORY_ACCESS_USES_HOST_PAGE_TABLES);
  prop->directManagedMemAccessFromHost =
      attr(CU_DEVICE_ATTRIBUTE_DIRECT_MANAGED_MEM_ACCESS_FROM_HOST);
  prop->maxBlocksPerMultiProcessor = attr(CU_DEVICE_ATTRIBUTE_MAX_BLOCKS_PER_MULTIPROCESSOR);
  prop->accessPolicyMaxWindowSize = attr(CU_DEVICE_ATTRIBUTE_MAX_ACCESS_POLICY_WINDOW_SIZE);
  prop->reservedSharedMemPerBlock = attr(CU_DEVICE_ATTRIBUTE_RESERVED_SHARED_MEMORY_PER_BLOCK);
  prop->hostRegisterSupported = attr(CU_DEVICE_ATTRIBUTE_HOST_REGISTER_SUPPORTED);
  prop->sparseCudaArraySupported = attr(CU_DEVICE_ATTRIBUTE_SPARSE_CUDA_ARRAY_SUPPORTED);
  prop->hostRegisterReadOnlySupported = attr(CU_DEVICE_ATTRIBUTE_READ_ONLY_HOST_REGISTER_SUPPORTED);
  prop->timelineSemaphoreInteropSupported =
      attr(CU_DEVICE_ATTRIBUTE_TIMELINE_SEMAPHORE_INTEROP_SUPPORTED);
  prop->memoryPoolsSupported = attr(CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED);
  prop->gpuDirectRDMASupported = attr(CU_DEVICE_ATTRIBUTE_GPU_DIRECT_RDMA_SUPPORTED);
  prop->gpuDirectRDMAFlushWritesOptions =
      attr(CU_DEVICE_ATTRIBUTE_GPU_DIRECT_RDMA_FLUSH_WRITES_OPTIONS);
  prop->gpuDirectRDMAWritesOrdering = attr(CU_DEVICE_ATTRIBUTE_GPU_DIRECT_RDMA_WRITES_ORDERING);
  prop->memoryPoolSupportedHandleTypes = attr(CU_DEVICE_ATTRIBUTE_MEMPOOL_SUPPORTED_HANDLE_TYPES);
  return cudaSuccess;
}

SIMDEV_EXPORT cudaError_t cudaDeviceSynchronize() {
  SIMDEV_ENTER();
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::context_synchronize());
}

// Does the same as cudaDeviceSynchronize, under the runtime's older name for it.
SIMDEV_EXPORT cudaError_t cudaThreadSynchronize() {
  SIMDEV_ENTER();
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::context_synchronize());
}

// Destroys the primary context of the thread's device, as NVIDIA's runtime does: its memory,
// streams and events go with it, whoever retained it.
SIMDEV_EXPORT cudaError_t cudaDeviceReset() {
  SIMDEV_ENTER();
  simdev::initialise();
  // Stays the thread's device after the reset, so the next call that needs a context starts a
  // fresh one on it.
  const int device = thread_device;
  void* current = simdev::current_context();
  // No ordinal is negative, so this can't match the device by accident.
  int current_device = -1;
  // Only a current context of this very device is drained and detached, because the thread must
  // not keep a destroyed context current. A context of another device stays as it is.
  if (current != nullptr && simdev::context_device(current, &current_device) == 0 &&
      current_device == device) {
    (void)simdev::context_synchronize();
    (void)simdev::set_current_context(nullptr);
  }
  {
    // Forgotten before the reset: an entry left behind would make primary_context_of hand out the
    // destroyed context. The braces release the lock before the core is called.
    RuntimeContexts& rc = runtime_contexts();
    std::lock_guard lock(rc.mutex);
    rc.retained.erase(device);
  }
  const int s = simdev::primary_context_reset(device);
  // Resetting a device whose context was never started is not an error.
  return s == simdev::status::kInvalidContext ? cudaSuccess : from_core(s);
}

SIMDEV_EXPORT cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority,
                                                           int* greatestPriority) {
  SIMDEV_ENTER();
  // In CUDA a smaller number means a higher priority, so the greatest is the negative end. Either
  // pointer may be null, and the range is the same for all devices.
  if (leastPriority != nullptr) *leastPriority = 0;
  if (greatestPriority != nullptr) *greatestPriority = -5;
  return cudaSuccess;
}

// ---- memory --------------------------------------------------------------------------------

SIMDEV_EXPORT cudaError_t cudaMalloc(void** devPtr, size_t size) {
  SIMDEV_ENTER({"size", size});
  if (devPtr == nullptr) return record(cudaErrorInvalidValue);
  // Comes before the test for zero bytes, so even an empty request starts the context.
  SIMDEV_NEED_CONTEXT();
  if (size == 0) {  // NVIDIA's runtime answers a zero-byte request with a null pointer
    *devPtr = nullptr;
    return cudaSuccess;
  }
  std::uint64_t address = 0;
  // __func__ tells the core which entry point the allocation came from. On failure the caller's
  // pointer is left unwritten.
  if (int s = simdev::allocate(size, simdev::MemoryKind::kDevice, &address, __func__); s != 0) {
    return from_core(s);
  }
  *devPtr = reinterpret_cast<void*>(address);
  // The address did not exist when SIMDEV_ENTER passed on the arguments, so it is added to the
  // call now.
  simdev::annotate(simdev::args({{"ptr", *devPtr}}));
  return cudaSuccess;
}

SIMDEV_EXPORT cudaError_t cudaMallocAsync(void** devPtr, size_t size, cudaStream_t hStream) {
  SIMDEV_ENTER({"size", size}, {"stream", hStream});
  if (devPtr == nullptr) return record(cudaErrorInvalidValue);
  SIMDEV_NEED_CONTEXT();
  // Checked before the shortcut for zero bytes, so an invalid stream is reported even when nothing
  // is allocated.
  if (int s = simdev::check_stream(hStream); s != 0) return from_core(s);
  if (size == 0) {
    *devPtr = nullptr;
    return cudaSuccess;
  }
  // Stream-ordered, as cuMemAllocAsync: usable by work ordered after this point of the stream.
  std::uint64_t address = 0;
  if (int s = simdev::allocate_async(size, hStream, &address, __func__); s != 0) {
    return from_core(s);
  }
  *devPtr = reinterpret_cast<void*>(address);
  simdev::annotate(simdev::args({{"ptr", *devPtr}}));
  return cudaSuccess;
}

SIMDEV_EXPORT cudaError_t cudaFree(void* devPtr) {
  SIMDEV_ENTER({"ptr", devPtr});
  // Freeing null succeeds as a no-op and does not start a context.
  if (devPtr == nullptr) return cudaSuccess;
  SIMDEV_NEED_CONTEXT();
  // The expected kind goes with the address, so the core can tell device memory from the pinned
  // memory that cudaFreeHost gives back.
  return from_core(simdev::free_now(address_of(devPtr), simdev::MemoryKind::kDevice, __func__));
}

SIMDEV_EXPORT cudaError_t cudaFreeAsync(void* devPtr, cudaStream_t hStream) {
  SIMDEV_ENTER({"ptr", devPtr}, {"stream", hStream});
  SIMDEV_NEED_CONTEXT();
  // Null frees nothing, but the stream is still checked, as it is for an empty cudaMallocAsync.
  if (devPtr == nullptr) return from_core(simdev::check_stream(hStream));
  return from_core(simdev::free_async(address_of(devPtr), hStream, __func__));
}

SIMDEV_EXPORT cudaError_t cudaMallocHost(void** ptr, size_t size) {
  SIMDEV_ENTER({"size", size});
  if (ptr == nullptr) return record(cudaErrorInvalidValue);
  SIMDEV_NEED_CONTEXT();
  std::uint64_t address = 0;
  // Pinned host memory comes from the same allocator as device memory and differs only in its
  // kind. A size of zero is passed on and not answered here, unlike in cudaMalloc.
  if (int s = simdev::allocate(size, simdev::MemoryKind::kPinnedHost, &address, __func__); s != 0) {
    return from_core(s);
  }
  *ptr = reinterpret_cast<void*>(address);
  return cudaSuccess;
}

SIMDEV_EXPORT cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
  SIMDEV_ENTER({"size", size}, {"flags", flags});
  constexpr unsigned kKnown =
      cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined;
  // Any bit outside the three known flags fails the call. The accepted ones do not change the
  // request: all combinations ask for the same pinned memory.
  if (pHost == nullptr || (flags & ~kKnown) != 0) return record(cudaErrorInvalidValue);
  SIMDEV_NEED_CONTEXT();
  std::uint64_t address = 0;
  if (int s = simdev::allocate(size, simdev::MemoryKind::kPinnedHost, &address, __func__); s != 0) {
    return from_core(s);
  }
  *pHost = reinterpret_cast<void*>(address);
  return cudaSuccess;
}

SIMDEV_EXPORT cudaError_t cudaFreeHost(void* ptr) {
  SIMDEV_ENTER({"ptr", ptr});
  // Same rule as cudaFree: null is a no-op without a context.
  if (ptr == nullptr) return cudaSuccess;
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::free_now(address_of(ptr), simdev::MemoryKind::kPinnedHost, __func__));
}

SIMDEV_EXPORT cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
  SIMDEV_ENTER({"ptr", ptr}, {"size", size}, {"flags", flags});
  // An empty range is refused here, before a context is started for it.
  if (ptr == nullptr || size == 0) return record(cudaErrorInvalidValue);
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::register_host(ptr, size, __func__));
}

SIMDEV_EXPORT cudaError_t cudaHostUnregister(void* ptr) {
  SIMDEV_ENTER({"ptr", ptr});
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::unregister_host(ptr, __func__));
}

SIMDEV_EXPORT cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
  SIMDEV_ENTER();
  SIMDEV_NEED_CONTEXT();
  // Queried into locals, so that the caller's variables change only on success and the core gets
  // two valid pointers.
  std::size_t free_bytes = 0, total_bytes = 0;
  if (int s = simdev::memory_info(&free_bytes, &total_bytes); s != 0) return from_core(s);
  // Either output may be left out by a caller that wants only the other.
  if (free != nullptr) *free = free_bytes;
  if (total != nullptr) *total = total_bytes;
  return cudaSuccess;
}

namespace {
// Maps the public direction to the core's. cudaMemcpyDefault leaves the direction for the core to
// work out from the addresses.
std::optional<simdev::CopyKind> copy_kind(cudaMemcpyKind kind) {
  switch (kind) {
    case cudaMemcpyHostToHost:
      return simdev::CopyKind::kHostToHost;
    case cudaMemcpyHostToDevice:
      return simdev::CopyKind::kHostToDevice;
    case cudaMemcpyDeviceToHost:
      return simdev::CopyKind::kDeviceToHost;
    case cudaMemcpyDeviceToDevice:
      return simdev::CopyKind::kDeviceToDevice;
    case cudaMemcpyDefault:
      return simdev::CopyKind::kInferred;
  }
  // Reached when a caller casts some other integer to the enum; memcpy_on turns it into an error.
  return std::nullopt;
}

// Shared by the blocking and the stream-ordered copy. The entry point's name comes in as an
// argument because __func__ in here would name this helper.
cudaError_t memcpy_on(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                      cudaStream_t stream, bool async, const char* entry) {
  const std::optional<simdev::CopyKind> k = copy_kind(kind);
  // The direction is judged before the size, so a bad kind fails even with zero bytes, while a
  // valid kind with zero bytes succeeds without looking at the pointers.
  if (!k) return record(cudaErrorInvalidMemcpyDirection);
  if (count == 0) return cudaSuccess;
  return from_core(simdev::copy(address_of(dst), address_of(src), count, *k, stream, async, entry));
}
}  // namespace

SIMDEV_EXPORT cudaError_t cudaMemcpy(void* dst, const void* src, size_t count,
                                     cudaMemcpyKind kind) {
  SIMDEV_ENTER({"dst", dst}, {"src", src}, {"bytes", count}, {"kind", kind});
  SIMDEV_NEED_CONTEXT();
  // The blocking form passes a null stream, CUDA's default one, and async as false.
  return memcpy_on(dst, src, count, kind, nullptr, false, __func__);
}

SIMDEV_EXPORT cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count,
                                          cudaMemcpyKind kind, cudaStream_t stream) {
  SIMDEV_ENTER({"dst", dst}, {"src", src}, {"bytes", count}, {"kind", kind}, {"stream", stream});
  SIMDEV_NEED_CONTEXT();
  return memcpy_on(dst, src, count, kind, stream, true, __func__);
}

SIMDEV_EXPORT cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  SIMDEV_ENTER({"dst", devPtr}, {"value", value}, {"bytes", count});
  SIMDEV_NEED_CONTEXT();
  if (count == 0) return cudaSuccess;
  // Only the low byte of value is used, as in C's memset: 0x1234 fills with 0x34.
  return from_core(simdev::memset(address_of(devPtr), static_cast<std::uint8_t>(value), 1, count, 1,
                                  count, nullptr, false, __func__));
}

SIMDEV_EXPORT cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count,
                                          cudaStream_t stream) {
  SIMDEV_ENTER({"dst", devPtr}, {"value", value}, {"bytes", count}, {"stream", stream});
  SIMDEV_NEED_CONTEXT();
  // Nothing to fill, but a bad stream is still reported.
  if (count == 0) return from_core(simdev::check_stream(stream));
  return from_core(simdev::memset(address_of(devPtr), static_cast<std::uint8_t>(value), 1, count, 1,
                                  count, stream, true, __func__));
}

// ---- streams -------------------------------------------------------------------------------

namespace {
// Common part of the three creation calls; it records errors itself, so they return its result
// directly.
cudaError_t create_stream(cudaStream_t* pStream, unsigned int flags, int priority) {
  // cudaStreamNonBlocking is the single flag accepted. The priority is not checked here but handed
  // to the core as given.
  if (pStream == nullptr || (flags & ~static_cast<unsigned>(cudaStreamNonBlocking)) != 0) {
    return record(cudaErrorInvalidValue);
  }
  SIMDEV_NEED_CONTEXT();
  void* stream = nullptr;
  if (int s = simdev::stream_create(flags, priority, &stream); s != 0) return from_core(s);
  *pStream = static_cast<cudaStream_t>(stream);
  // Adds the new handle to the call, since it was unknown on entry.
  simdev::annotate(simdev::args({{"stream", stream}}));
  return cudaSuccess;
}
}  // namespace

SIMDEV_EXPORT cudaError_t cudaStreamCreateWithPriority(cudaStream_t* pStream, unsigned int flags,
                                                       int priority) {
  SIMDEV_ENTER({"flags", flags}, {"priority", priority});
  return create_stream(pStream, flags, priority);
}

SIMDEV_EXPORT cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
  SIMDEV_ENTER({"flags", flags});
  // Priority 0 is the least urgent end of the range that cudaDeviceGetStreamPriorityRange reports.
  return create_stream(pStream, flags, 0);
}

SIMDEV_EXPORT cudaError_t cudaStreamCreate(cudaStream_t* pStream) {
  SIMDEV_ENTER();
  return create_stream(pStream, cudaStreamDefault, 0);
}

SIMDEV_EXPORT cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  SIMDEV_ENTER({"stream", stream});
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::stream_destroy(stream));
}

SIMDEV_EXPORT cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  SIMDEV_ENTER({"stream", stream});
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::stream_synchronize(stream));
}

SIMDEV_EXPORT cudaError_t cudaStreamQuery(cudaStream_t stream) {
  SIMDEV_ENTER({"stream", stream});
  SIMDEV_NEED_CONTEXT();
  // Work still pending comes back as cudaErrorNotReady, which record returns without storing, so
  // polling does not disturb the last error.
  return from_core(simdev::stream_query(stream));
}

SIMDEV_EXPORT cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event,
                                              unsigned int flags) {
  SIMDEV_ENTER({"stream", stream}, {"event", event}, {"flags", flags});
  // The external flag is accepted, but it does not change the wait that is queued.
  if ((flags & ~static_cast<unsigned>(cudaEventWaitExternal)) != 0) {
    return record(cudaErrorInvalidValue);
  }
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::stream_wait_event(stream, event));
}

SIMDEV_EXPORT cudaError_t cudaStreamGetFlags(cudaStream_t hStream, unsigned int* flags) {
  SIMDEV_ENTER({"stream", hStream});
  if (flags == nullptr) return record(cudaErrorInvalidValue);
  SIMDEV_NEED_CONTEXT();
  // The core writes the output itself, which is why the null test has to come first; the two
  // getters below work the same way.
  return from_core(simdev::stream_flags(hStream, flags));
}

SIMDEV_EXPORT cudaError_t cudaStreamGetPriority(cudaStream_t hStream, int* priority) {
  SIMDEV_ENTER({"stream", hStream});
  if (priority == nullptr) return record(cudaErrorInvalidValue);
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::stream_priority(hStream, priority));
}

SIMDEV_EXPORT cudaError_t cudaStreamGetId(cudaStream_t hStream, unsigned long long* streamId) {
  SIMDEV_ENTER({"stream", hStream});
  if (streamId == nullptr) return record(cudaErrorInvalidValue);
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::stream_id(hStream, streamId));
}

SIMDEV_EXPORT cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
  SIMDEV_ENTER({"stream", stream}, {"fn", reinterpret_cast<void*>(fn)}, {"data", userData});
  if (fn == nullptr) return record(cudaErrorInvalidValue);
  SIMDEV_NEED_CONTEXT();
  // The lambda copies the function and the data pointer, not the data. What userData points to
  // stays the caller's and must live until the function has run.
  return from_core(simdev::enqueue_host(stream, [fn, userData] { fn(userData); }));
}

// ---- events --------------------------------------------------------------------------------

namespace {
// Common part of both creation calls. For example, cudaEventInterprocess alone is refused, but
// together with cudaEventDisableTiming it passes.
cudaError_t create_event(cudaEvent_t* event, unsigned int flags) {
  constexpr unsigned kKnown =
      cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
  // An interprocess event must have timing disabled, as in NVIDIA's runtime.
  if (event == nullptr || (flags & ~kKnown) != 0 ||
      ((flags & cudaEventInterprocess) != 0 && (flags & cudaEventDisableTiming) == 0)) {
    return record(cudaErrorInvalidValue);
  }
  SIMDEV_NEED_CONTEXT();
  // The caller's handle is written only after the core has created the event.
  void* created = nullptr;
  if (int s = simdev::event_create(flags, &created); s != 0) return from_core(s);
  *event = static_cast<cudaEvent_t>(created);
  simdev::annotate(simdev::args({{"event", created}}));
  return cudaSuccess;
}
}  // namespace

SIMDEV_EXPORT cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  SIMDEV_ENTER({"flags", flags});
  return create_event(event, flags);
}

SIMDEV_EXPORT cudaError_t cudaEventCreate(cudaEvent_t* event) {
  SIMDEV_ENTER();
  return create_event(event, cudaEventDefault);
}

SIMDEV_EXPORT cudaError_t cudaEventDestroy(cudaEvent_t event) {
  SIMDEV_ENTER({"event", event});
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::event_destroy(event));
}

SIMDEV_EXPORT cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  SIMDEV_ENTER({"event", event}, {"stream", stream});
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::event_record(event, stream));
}

SIMDEV_EXPORT cudaError_t cudaEventRecordWithFlags(cudaEvent_t event, cudaStream_t stream,
                                                   unsigned int flags) {
  SIMDEV_ENTER({"event", event}, {"stream", stream}, {"flags", flags});
  // As with cudaStreamWaitEvent, the external flag is let through and the recording is the same as
  // without it.
  if ((flags & ~static_cast<unsigned>(cudaEventRecordExternal)) != 0) {
    return record(cudaErrorInvalidValue);
  }
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::event_record(event, stream));
}

SIMDEV_EXPORT cudaError_t cudaEventQuery(cudaEvent_t event) {
  SIMDEV_ENTER({"event", event});
  SIMDEV_NEED_CONTEXT();
  // An event not reached yet gives cudaErrorNotReady, which does not become the last error.
  return from_core(simdev::event_query(event));
}

SIMDEV_EXPORT cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  SIMDEV_ENTER({"event", event});
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::event_synchronize(event));
}

SIMDEV_EXPORT cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  SIMDEV_ENTER({"start", start}, {"end", end});
  // The result goes straight into the caller's float, so null is refused before the events are
  // looked at.
  if (ms == nullptr) return record(cudaErrorInvalidValue);
  SIMDEV_NEED_CONTEXT();
  return from_core(simdev::event_elapsed(ms, start, end));
}

// ---- functions and occupancy ---------------------------------------------------------------

SIMDEV_EXPORT cudaError_t cudaGetFuncBySymbol(cudaFunction_t* functionPtr, const void* symbolPtr) {
  SIMDEV_ENTER({"symbol", symbolPtr});
  if (functionPtr == nullptr) return record(cudaErrorInvalidValue);
  // The simulation registers no host stubs: a symbol is usable when it is a driver function.
  int unused = 0;
  // Reading one attribute serves as the test, and its value is thrown away. Any failure, a missing
  // driver included, is reported as an invalid device function.
  if (symbolPtr == nullptr ||
      function_attribute(symbolPtr, fattr::kMaxThreadsPerBlock, &unused) != 0) {
    return record(cudaErrorInvalidDeviceFunction);
  }
  *functionPtr = static_cast<cudaFunction_t>(const_cast<void*>(symbolPtr));
  return cudaSuccess;
}

SIMDEV_EXPORT cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  SIMDEV_ENTER({"func", func});
  if (attr == nullptr) return record(cudaErrorInvalidValue);
  if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
  // Collected in a local and copied out at the end, so a query that fails halfway leaves the
  // caller's struct untouched.
  cudaFuncAttributes out{};
  int value = 0;
  // Pairs an attribute with the member it fills, for the members that are ints like the driver's
  // answer and can be written directly.
  struct Field {
    int attribute;
    int* target;
  };
  const Field ints[] = {
      {fattr::kMaxThreadsPerBlock, &out.maxThreadsPerBlock},
      {fattr::kNumRegs, &out.numRegs},
      {fattr::kPtxVersion, &out.ptxVersion},
      {fattr::kBinaryVersion, &out.binaryVersion},
      {fattr::kCacheModeCa, &out.cacheModeCA},
      {fattr::kMaxDynamicSharedSizeBytes, &out.maxDynamicSharedSizeBytes},
      {fattr::kPreferredSharedMemoryCarveout, &out.preferredShmemCarveout},
  };
  for (const Field& f : ints) {
    if (int s = function_attribute(func, f.attribute, f.target); s != 0) {
      return from_driver_function(s);
    }
  }
  // These members are size_t while the driver writes an int, so each answer goes through value and
  // is widened.
  for (auto [attribute, target] : {std::pair{fattr::kSharedSizeBytes, &out.sharedSizeBytes},
                                   std::pair{fattr::kConstSizeBytes, &out.constSizeBytes},
                                   std::pair{fattr::kLocalSizeBytes, &out.localSizeBytes}}) {
    if (int s = function_attribute(func, attribute, &value); s != 0) return from_driver_function(s);
    *target = static_cast<std::size_t>(value);
  }
  *attr = out;
  return cudaSuccess;
}

SIMDEV_EXPORT cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr,
                                               int value) {
  SIMDEV_ENTER({"func", func}, {"attr", attr}, {"value", value});
  const DriverFunctions& d = driver();
  // Both cases are caught before the call: a null function and a driver that could not be
  // resolved.
  if (func == nullptr || d.set_attribute == nullptr) return record(cudaErrorInvalidDeviceFunction);
  // The cast needs no table because the runtime and driver enums share their numbers: the dynamic
  // shared size is 8 and the carveout 9 in both.
  return from_driver_function(d.set_attribute(static_cast<drv::CUfunction>(const_cast<void*>(func)),
                                              static_cast<drv::CUfunction_attribute>(attr), value));
}

SIMDEV_EXPORT cudaError_t cudaFuncSetCacheConfig(const void* func, cudaFuncCache cacheConfig) {
  SIMDEV_ENTER({"func", func}, {"config", cacheConfig});
  const DriverFunctions& d = driver();
  if (func == nullptr || d.set_cache_config == nullptr) {
    return record(cudaErrorInvalidDeviceFunction);
  }
  // The cache preferences also have the same numbers in both APIs, so a cast is enough.
  return from_driver_function(
      d.set_cache_config(static_cast<drv::CUfunction>(const_cast<void*>(func)),
                         static_cast<drv::CUfunc_cache>(cacheConfig)));
}

namespace {
cudaError_t max_active_blocks(int* numBlocks, const void* func, int blockSize,
                              size_t dynamicSMemSize, unsigned int flags) {
  // Refusing a blockSize of 0 or less here is what allows resident_blocks to divide by the rounded
  // size.
  if (numBlocks == nullptr || blockSize <= 0 ||
      (flags & ~static_cast<unsigned>(cudaOccupancyDisableCachingOverride)) != 0) {
    return record(cudaErrorInvalidValue);
  }
  SIMDEV_NEED_CONTEXT();
  int max_threads = 0, static_shared = 0, max_dynamic = 0;
  for (auto [attribute, target] : {std::pair{fattr::kMaxThreadsPerBlock, &max_threads},
                                   std::pair{fattr::kSharedSizeBytes, &static_shared},
                                   std::pair{fattr::kMaxDynamicSharedSizeBytes, &max_dynamic}}) {
    // The first failing query ends the call, and numBlocks is not written.
    if (int s = function_attribute(func, attribute, target); s != 0) return from_driver_function(s);
  }
  // A block the function cannot run with fits zero times.
  if (blockSize > max_threads || dynamicSMemSize > static_cast<std::size_t>(max_dynamic)) {
    *numBlocks = 0;
    return cudaSuccess;
  }
  *numBlocks =
      resident_blocks(blockSize, static_cast<std::size_t>(static_shared) + dynamicSMemSize);
  return cudaSuccess;
}
}  // namespace

SIMDEV_EXPORT cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
    int* numBlocks, const void* func, int blockSize, size_t dynamicSMemSize, unsigned int flags) {
  SIMDEV_ENTER({"func", func}, {"block", blockSize}, {"dynamic_shared", dynamicSMemSize},
               {"flags", flags});
  return max_active_blocks(numBlocks, func, blockSize, dynamicSMemSize, flags);
}

SIMDEV_EXPORT cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks,
                                                                        const void* func,
                                                                        int blockSize,
                                                                        size_t dynamicSMemSize) {
  SIMDEV_ENTER({"func", func}, {"block", blockSize}, {"dynamic_shared", dynamicSMemSize});
  // Passing 0 for the flags makes this the same computation as the variant above with no override.
  return max_active_blocks(numBlocks, func, blockSize, dynamicSMemSize, 0);
}

SIMDEV_EXPORT cudaError_t cudaOccupancyAvailableDynamicSMemPerBlock(size_t* dynamicSmemSize,
                                                                    const void* func, int numBlocks,
                                                                    int blockSize) {
  SIMDEV_ENTER({"func", func}, {"blocks", numBlocks}, {"block", blockSize});
  // numBlocks is a divisor below, so zero has to be refused as well as negative counts.
  if (dynamicSmemSize == nullptr || numBlocks <= 0 || blockSize <= 0) {
    return record(cudaErrorInvalidValue);
  }
  SIMDEV_NEED_CONTEXT();
  int max_threads = 0, static_shared = 0;
  for (auto [attribute, target] : {std::pair{fattr::kMaxThreadsPerBlock, &max_threads},
                                   std::pair{fattr::kSharedSizeBytes, &static_shared}}) {
    if (int s = function_attribute(func, attribute, target); s != 0) return from_driver_function(s);
  }
  // Asks with zero shared bytes, so that only the thread and block limits count. If they already
  // rule out numBlocks blocks, no amount of shared memory helps and the answer is 0.
  if (blockSize > max_threads || resident_blocks(blockSize, 0) < numBlocks) {
    *dynamicSmemSize = 0;
    return cudaSuccess;
  }
  const auto per_sm = static_cast<std::size_t>(
      device_attribute_or_zero(simdev::attribute::kMaxSharedMemoryPerMultiprocessor));
  // The opt-in limit caps a single block, however much of the multiprocessor's memory its share
  // would be.
  const auto per_block = static_cast<std::size_t>(
      device_attribute_or_zero(simdev::attribute::kMaxSharedMemoryPerBlockOptin));
  // An equal share for each block, capped, less the static part: 100000 bytes for 4 blocks is
  // 25000 each, a cap of 20000 leaves 20000, and 500 static bytes leave 19500. The sizes are
  // unsigned, so the comparison before the subtraction keeps a larger static part from wrapping
  // round to a huge number.
  const std::size_t share = std::min(per_block, per_sm / static_cast<std::size_t>(numBlocks));
  *dynamicSmemSize = share > static_cast<std::size_t>(static_shared) ? share - static_shared : 0;
  return cudaSuccess;
}
