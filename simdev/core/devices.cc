// Devices, their attributes and their primary contexts; the per-thread current context.
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "core/internal.h"
#include "simdev/control.h"

namespace pelmo::simdev {
namespace internal {
namespace {

// Keeps one process-wide platform object with the devices' settings and their primary contexts,
// plus a stack of context handles for each thread. Calls turn an ordinal into a context through
// context_of_device, or a handle (null for the current one) through active_context, which also
// demands that the context is retained. The platform mutex guards the device settings and the
// creation of contexts, while each context's own mutex guards its retain count and flags. A
// context's streams, events and memory are torn down at its last release or at a reset. The C
// functions at the end change the settings that the queries read.
constexpr int kMaxDevices = 64;
// 16 shifted left by 30 bits is 17179869184 bytes, or 16 GiB.
constexpr std::uint64_t kDefaultTotalMemory = 16ull << 30;

// Attributes of a plausible recent data-centre GPU (compute capability 9.0), in the driver's
// numbering. Attributes not listed read 0.
const std::map<int, int>& default_attributes() {
  static const std::map<int, int> table = {
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 1024},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X, 1024},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y, 1024},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z, 64},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X, 2147483647},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y, 65535},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z, 65535},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, 49152},
      {driver_api::CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY, 65536},
      {driver_api::CU_DEVICE_ATTRIBUTE_WARP_SIZE, 32},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_PITCH, 2147483647},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK, 65536},
      {driver_api::CU_DEVICE_ATTRIBUTE_CLOCK_RATE, 1755000},  // kHz
      {driver_api::CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT, 512},
      {driver_api::CU_DEVICE_ATTRIBUTE_GPU_OVERLAP, 1},
      {driver_api::CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 132},
      {driver_api::CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY, 1},
      {driver_api::CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS, 1},
      {driver_api::CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE, 2619000},  // kHz
      {driver_api::CU_DEVICE_ATTRIBUTE_GLOBAL_MEMORY_BUS_WIDTH, 5120},
      {driver_api::CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE, 52428800},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR, 2048},
      {driver_api::CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT, 2},
      {driver_api::CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING, 1},
      {driver_api::CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, 9},
      {driver_api::CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, 0},
      {driver_api::CU_DEVICE_ATTRIBUTE_STREAM_PRIORITIES_SUPPORTED, 1},
      {driver_api::CU_DEVICE_ATTRIBUTE_GLOBAL_L1_CACHE_SUPPORTED, 1},
      {driver_api::CU_DEVICE_ATTRIBUTE_LOCAL_L1_CACHE_SUPPORTED, 1},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_MULTIPROCESSOR, 233472},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_MULTIPROCESSOR, 65536},
      {driver_api::CU_DEVICE_ATTRIBUTE_MANAGED_MEMORY, 1},
      {driver_api::CU_DEVICE_ATTRIBUTE_SINGLE_TO_DOUBLE_PRECISION_PERF_RATIO, 2},
      {driver_api::CU_DEVICE_ATTRIBUTE_CONCURRENT_MANAGED_ACCESS, 1},
      {driver_api::CU_DEVICE_ATTRIBUTE_COMPUTE_PREEMPTION_SUPPORTED, 1},
      {driver_api::CU_DEVICE_ATTRIBUTE_COOPERATIVE_LAUNCH, 1},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, 232448},
      {driver_api::CU_DEVICE_ATTRIBUTE_HOST_REGISTER_SUPPORTED, 1},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_BLOCKS_PER_MULTIPROCESSOR, 32},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_PERSISTING_L2_CACHE_SIZE, 52428800},
      {driver_api::CU_DEVICE_ATTRIBUTE_MAX_ACCESS_POLICY_WINDOW_SIZE, 134217728},
      {driver_api::CU_DEVICE_ATTRIBUTE_RESERVED_SHARED_MEMORY_PER_BLOCK, 1024},
      {driver_api::CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, 1},
      {driver_api::CU_DEVICE_ATTRIBUTE_CLUSTER_LAUNCH, 1},
  };
  return table;
}

// Each device has its own copy of the default table, so changing an attribute of one device leaves
// the others as they were.
struct Device {
  std::map<int, int> attributes = default_attributes();
  std::uint64_t total_memory = kDefaultTotalMemory;
};

// Both vectors are built at their full size of 64 and do not grow here, so a device can be
// configured before device_count is raised to include it. Context slots start null and are filled
// by context_of_device.
struct Platform {
  std::atomic<bool> initialised{false};
  std::mutex mutex;
  int device_count = 1;
  std::vector<Device> devices = std::vector<Device>(kMaxDevices);
  std::vector<std::shared_ptr<Context>> contexts = std::vector<std::shared_ptr<Context>>(kMaxDevices);
  HandleTable<Context> handles{HandleKind::kContext};
};

// PELMO_SIMDEV_DEVICE_MEMORY (decimal bytes) sets the memory of every device when the platform
// starts, for runs whose instances exceed the default; a value that is no positive decimal number
// is reported and ignored.
void apply_memory_from_environment(Platform& p) {
  // Runs inside the static initialiser of platform(), so it works on the object it is given and
  // needs no lock. Calling platform() from here would re-enter that initialiser.
  const char* text = std::getenv("PELMO_SIMDEV_DEVICE_MEMORY");
  if (text == nullptr) return;
  std::uint64_t bytes = 0;
  const char* end = text + std::strlen(text);
  const auto [at, ec] = std::from_chars(text, end, bytes);
  // The whole text must be consumed: "17179869184" passes, while "16G" stops at the G and leaves
  // at short of end. An empty text or a number too large for 64 bits sets ec, and 0 is refused
  // separately.
  if (ec != std::errc() || at != end || bytes == 0) {
    diagnose(std::string("ignored PELMO_SIMDEV_DEVICE_MEMORY='") + text +
             "': not a positive decimal number of bytes");
    return;
  }
  for (Device& d : p.devices) d.total_memory = bytes;
}

// The function-local static makes the first caller build the platform while other threads wait, so
// the environment is read once, before any caller sees the object.
Platform& platform() {
  // Never destroyed: streams may outlive static destruction.
  static Platform* p = [] {
    auto* created = new Platform;
    apply_memory_from_environment(*created);
    return created;
  }();
  return *p;
}

// Makes the context on first use and returns the same object from then on, which keeps its handle
// constant. The ordinal indexes the vector unchecked, so callers pass it through check_device
// first.
std::shared_ptr<Context> context_of_device(int ordinal) {
  Platform& p = platform();
  std::lock_guard lock(p.mutex);
  // A reference to the slot, so the assignment below stores the new context in the platform. The
  // lock stops two threads from each making one.
  std::shared_ptr<Context>& c = p.contexts[ordinal];
  if (c == nullptr) {
    c = std::make_shared<Context>();
    c->ordinal = ordinal;
    c->handle = p.handles.insert(c);
  }
  return c;
}

// The current-context stack of the calling thread; the back is current.
thread_local std::vector<void*> context_stack;

}  // namespace

// Resolves a handle to a context that can be used now. Having no current context and an unknown
// handle both give kInvalidContext, while a known context with no retains gives
// kContextIsDestroyed. The mutex is let go on return, so another thread may release the context
// afterwards; the shared pointer only keeps the object itself alive.
std::expected<std::shared_ptr<Context>, int> active_context(void* handle) {
  if (handle == nullptr) {
    // A null entry can be on top of the stack, because set_current_context(nullptr) overwrites the
    // top instead of removing it. It counts as no context.
    if (context_stack.empty() || context_stack.back() == nullptr) {
      return std::unexpected(status::kInvalidContext);
    }
    handle = context_stack.back();
  }
  std::shared_ptr<Context> c = platform().handles.find(handle);
  if (c == nullptr) return std::unexpected(status::kInvalidContext);
  std::lock_guard lock(c->mutex);
  if (c->retains == 0) return std::unexpected(status::kContextIsDestroyed);
  return c;
}

std::vector<std::shared_ptr<Context>> all_contexts() { return platform().handles.snapshot(); }

// Adds up retains, not contexts: one context retained three times counts as 3, so each missing
// release shows up in the report.
std::size_t retained_context_count() {
  std::size_t n = 0;
  for (const auto& c : all_contexts()) {
    std::lock_guard lock(c->mutex);
    n += static_cast<std::size_t>(c->retains);
  }
  return n;
}

// The ordinal is not checked here and must lie in 0 to 63.
std::uint64_t total_memory_of(int ordinal) {
  Platform& p = platform();
  std::lock_guard lock(p.mutex);
  return p.devices[ordinal].total_memory;
}

// Puts back one device with default attributes and memory, and clears sticky errors. Contexts keep
// their handles, retains and flags, and the platform stays initialised.
void reset_devices() {
  for (const auto& c : all_contexts()) c->sticky_error.store(0);
  Platform& p = platform();
  std::lock_guard lock(p.mutex);
  p.device_count = 1;
  for (Device& d : p.devices) d = Device{};
}

}  // namespace internal

using internal::Context;
using internal::platform;

// The release store pairs with the acquire load in is_initialised, so a thread that reads true
// also sees what the initialising thread wrote before this call.
void initialise() { platform().initialised.store(true, std::memory_order_release); }

bool is_initialised() { return platform().initialised.load(std::memory_order_acquire); }

int device_count() {
  auto& p = platform();
  std::lock_guard lock(p.mutex);
  return p.device_count;
}

// Takes the platform mutex through device_count, so it must not be called with that mutex held;
// std::mutex is not recursive. The functions below call it before they lock.
int check_device(int ordinal) {
  return ordinal >= 0 && ordinal < device_count() ? status::kSuccess : status::kInvalidDevice;
}

int device_attribute(int ordinal, int attribute, int* value) {
  if (int s = check_device(ordinal)) return s;
  if (attribute < 0 || value == nullptr) return status::kInvalidValue;
  auto& p = platform();
  std::lock_guard lock(p.mutex);
  // Computed before the table is consulted: ordinal 0 reads 1 and ordinal 3 reads 4.
  if (attribute == driver_api::CU_DEVICE_ATTRIBUTE_PCI_BUS_ID) {  // one bus per device
    *value = ordinal + 1;
    return status::kSuccess;
  }
  const auto& attributes = p.devices[ordinal].attributes;
  auto it = attributes.find(attribute);
  *value = it == attributes.end() ? 0 : it->second;
  return status::kSuccess;
}

std::string device_name(int ordinal) { return "Pelmo Simulated GPU " + std::to_string(ordinal); }

std::array<unsigned char, 16> device_uuid(int ordinal) {
  std::array<unsigned char, 16> uuid = {'p', 'e', 'l', 'm', 'o', '-', 's', 'i',
                                        'm', 'd', 'e', 'v', 0, 0, 0, 0};
  // The ordinal fills the last four bytes, highest byte first, so device 5 ends in 0, 0, 0, 5 and
  // no two ordinals share a UUID.
  uuid[12] = static_cast<unsigned char>(ordinal >> 24);
  uuid[13] = static_cast<unsigned char>(ordinal >> 16);
  uuid[14] = static_cast<unsigned char>(ordinal >> 8);
  uuid[15] = static_cast<unsigned char>(ordinal);
  return uuid;
}

std::uint64_t device_total_memory(int ordinal) { return internal::total_memory_of(ordinal); }

// Retains nest: each success needs its own release, unless a reset drops them all. The thread's
// current context is not changed.
int primary_context_retain(int ordinal, void** context) {
  if (int s = check_device(ordinal)) return s;
  if (context == nullptr) return status::kInvalidValue;
  std::shared_ptr<Context> c = internal::context_of_device(ordinal);
  std::lock_guard lock(c->mutex);
  ++c->retains;
  *context = c->handle;
  return status::kSuccess;
}

namespace {

std::atomic<void (*)(void*)> context_reset_hook{nullptr};  // the driver's: unloads modules

// Ends a primary context's state as the driver does at a reset or at the last release: waits
// for its queued work (kernels still running, copies), then destroys its streams, events and
// allocations (later uses of them are reported as uses of destroyed or freed objects), and the
// driver unloads its modules.
void end_primary_context(Context& c, int ordinal, std::string_view by) {
  // Must be called without the context's mutex held, as both callers do: a hook that reaches
  // active_context for this context locks that mutex. The retain count is still untouched here, so
  // a retained context stays usable to the hook.
  internal::synchronize_context(c);
  internal::destroy_context_streams_and_events(c);
  internal::destroy_context_memory(ordinal, by);
  // The pointer is loaded once, so the null test and the call use the same hook even if another
  // thread replaces it in between.
  if (auto* hook = context_reset_hook.load(std::memory_order_acquire)) hook(c.handle);
}

}  // namespace

void set_context_reset_hook(void (*hook)(void* context)) {
  context_reset_hook.store(hook, std::memory_order_release);
}

int primary_context_release(int ordinal) {
  if (int s = check_device(ordinal)) return s;
  std::shared_ptr<Context> c = internal::context_of_device(ordinal);
  {
    std::lock_guard lock(c->mutex);
    if (c->retains == 0) return status::kInvalidContext;
    // Only the last retain goes on to the teardown. After three retains, two releases return here
    // with the count at 2 and then 1, and the third ends the context.
    if (c->retains > 1) {
      --c->retains;
      return status::kSuccess;
    }
  }
  // The last release resets the context (NVIDIA's driver: "The context is automatically reset
  // once the last reference to it is released").
  end_primary_context(*c, ordinal, "cuDevicePrimaryCtxRelease");
  // The mutex was free during the teardown, so the count is read afresh. If another thread
  // retained meanwhile, it falls from 2 to 1 and the flags and sticky error stay.
  std::lock_guard lock(c->mutex);
  if (c->retains == 0) return status::kInvalidContext;  // a concurrent release or reset won
  if (--c->retains == 0) {
    c->flags = 0;
    c->sticky_error.store(0);
  }
  return status::kSuccess;
}

int primary_context_state(int ordinal, unsigned* flags, int* active) {
  if (int s = check_device(ordinal)) return s;
  if (flags == nullptr || active == nullptr) return status::kInvalidValue;
  std::shared_ptr<Context> c = internal::context_of_device(ordinal);
  std::lock_guard lock(c->mutex);
  *flags = c->flags;
  *active = c->retains > 0 ? 1 : 0;
  return status::kSuccess;
}

// Needs no retain: the flags are stored even on an inactive context and last until the final
// release or a reset clears them.
int primary_context_set_flags(int ordinal, unsigned flags) {
  if (int s = check_device(ordinal)) return s;
  std::shared_ptr<Context> c = internal::context_of_device(ordinal);
  std::lock_guard lock(c->mutex);
  c->flags = flags;
  return status::kSuccess;
}

// Drops the count to 0 whatever it was, and succeeds even when nothing was retained. A release
// that follows without a new retain gets kInvalidContext.
int primary_context_reset(int ordinal) {
  if (int s = check_device(ordinal)) return s;
  std::shared_ptr<Context> c = internal::context_of_device(ordinal);
  end_primary_context(*c, ordinal, "cuDevicePrimaryCtxReset");
  std::lock_guard lock(c->mutex);
  c->retains = 0;
  c->sticky_error.store(0);
  c->flags = 0;
  return status::kSuccess;
}

void* current_context() {
  return internal::context_stack.empty() ? nullptr : internal::context_stack.back();
}

int set_current_context(void* context) {
  // Only the handle is looked up, not the retains, so a context that is not retained can be made
  // current; calls that go through active_context then refuse it.
  if (context != nullptr && platform().handles.find(context) == nullptr) {
    return status::kInvalidContext;
  }
  auto& stack = internal::context_stack;
  if (stack.empty()) {
    // Null on an empty stack leaves it empty, while null on a filled stack blanks the top entry
    // and keeps those below.
    if (context != nullptr) stack.push_back(context);
  } else {
    stack.back() = context;
  }
  return status::kSuccess;
}

int push_context(void* context) {
  // The separate null test is needed because active_context reads null as the current context and
  // would succeed when there is one. Pushing null then gives kInvalidContext.
  if (auto c = internal::active_context(context); !c || context == nullptr) {
    return c ? status::kInvalidContext : c.error();
  }
  internal::context_stack.push_back(context);
  return status::kSuccess;
}

int pop_context(void** context) {
  auto& stack = internal::context_stack;
  // A top entry blanked by set_current_context(nullptr) is refused and stays in place, so the
  // entries below it cannot be popped until a context is set again.
  if (stack.empty() || stack.back() == nullptr) return status::kInvalidContext;
  if (context != nullptr) *context = stack.back();
  stack.pop_back();
  return status::kSuccess;
}

int context_device(void* context, int* ordinal) {
  if (ordinal == nullptr) return status::kInvalidValue;
  auto c = internal::active_context(context);
  if (!c) return c.error();
  *ordinal = (*c)->ordinal;
  return status::kSuccess;
}

int context_flags(unsigned* flags) {
  if (flags == nullptr) return status::kInvalidValue;
  auto c = internal::active_context(nullptr);
  if (!c) return c.error();
  std::lock_guard lock((*c)->mutex);
  *flags = (*c)->flags;
  return status::kSuccess;
}

int set_context_flags(unsigned flags) {
  auto c = internal::active_context(nullptr);
  if (!c) return c.error();
  std::lock_guard lock((*c)->mutex);
  (*c)->flags = flags;
  return status::kSuccess;
}

int context_synchronize() {
  auto c = internal::active_context(nullptr);
  if (!c) return c.error();
  internal::synchronize_context(**c);
  return (*c)->sticky_error.load();  // a kernel that faulted meanwhile fails the wait
}

void set_sticky_error(void* context, int status) {
  // Does nothing when the context is unknown or no longer retained.
  if (auto c = internal::active_context(context)) (*c)->sticky_error.store(status);
}

int current_sticky_error() {
  // A thread without a current context reads 0, and so does one whose context is no longer
  // retained: this reports only a stored fault, not the state of the context.
  if (current_context() == nullptr) return 0;
  auto c = internal::active_context(nullptr);
  return c ? (*c)->sticky_error.load() : 0;
}

}  // namespace pelmo::simdev

extern "C" {

// Returns 0 or 1 for success or refusal, not a driver status, as do the two setters below.
// Lowering the count keeps the settings of the devices beyond it.
int simdev_set_device_count(int count) {
  if (count < 1 || count > pelmo::simdev::internal::kMaxDevices) return 1;
  auto& p = pelmo::simdev::internal::platform();
  std::lock_guard lock(p.mutex);
  p.device_count = count;
  return 0;
}

int simdev_set_device_attribute(int device, int attribute, int value) {
  auto& p = pelmo::simdev::internal::platform();
  // Checked against the limit of 64, not the current count, so device 3 can be set up while only
  // one is visible. An attribute missing from the table is added by the assignment below.
  if (device < 0 || device >= pelmo::simdev::internal::kMaxDevices || attribute < 0) return 1;
  std::lock_guard lock(p.mutex);
  p.devices[device].attributes[attribute] = value;
  return 0;
}

int simdev_set_device_total_memory(int device, unsigned long long bytes) {
  auto& p = pelmo::simdev::internal::platform();
  if (device < 0 || device >= pelmo::simdev::internal::kMaxDevices) return 1;
  std::lock_guard lock(p.mutex);
  // Replaces the default or the environment's value for this one device, until reset_devices
  // restores the default.
  p.devices[device].total_memory = bytes;
  return 0;
}

}  // extern "C"
