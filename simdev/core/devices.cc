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

constexpr int kMaxDevices = 64;
constexpr std::uint64_t kDefaultTotalMemory = 16ull << 30;

// Attributes of a plausible recent data-centre GPU (compute capability 9.0), in the driver's
// numbering. Attributes not listed read 0.
const std::map<int, int>& default_attributes() {
  static const std::map<int, int> table = {
      {1, 1024},         // max threads per block
      {2, 1024},         // max block dim x
      {3, 1024},         // max block dim y
      {4, 64},           // max block dim z
      {5, 2147483647},   // max grid dim x
      {6, 65535},        // max grid dim y
      {7, 65535},        // max grid dim z
      {8, 49152},        // max shared memory per block
      {9, 65536},        // total constant memory
      {10, 32},          // warp size
      {11, 2147483647},  // max pitch
      {12, 65536},       // max registers per block
      {13, 1755000},     // clock rate, kHz
      {14, 512},         // texture alignment
      {15, 1},           // gpu overlap
      {16, 132},         // multiprocessor count
      {19, 1},           // can map host memory
      {31, 1},           // concurrent kernels
      {36, 2619000},     // memory clock rate, kHz
      {37, 5120},        // global memory bus width
      {38, 52428800},    // L2 cache size
      {39, 2048},        // max threads per multiprocessor
      {40, 2},           // async engine count
      {41, 1},           // unified addressing
      {75, 9},           // compute capability major
      {76, 0},           // compute capability minor
      {78, 1},           // stream priorities supported
      {79, 1},           // global L1 cache supported
      {80, 1},           // local L1 cache supported
      {81, 233472},      // max shared memory per multiprocessor
      {82, 65536},       // max registers per multiprocessor
      {83, 1},           // managed memory
      {87, 2},           // single to double precision performance ratio
      {89, 1},           // concurrent managed access
      {90, 1},           // compute preemption supported
      {95, 1},           // cooperative launch
      {97, 232448},      // max shared memory per block, opt-in
      {99, 1},           // host register supported
      {106, 32},         // max blocks per multiprocessor
      {108, 52428800},   // max persisting L2 cache size
      {109, 134217728},  // max access policy window size
      {111, 1024},       // reserved shared memory per block
      {115, 1},          // memory pools supported
      {120, 1},          // cluster launch
  };
  return table;
}

struct Device {
  std::map<int, int> attributes = default_attributes();
  std::uint64_t total_memory = kDefaultTotalMemory;
};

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
  const char* text = std::getenv("PELMO_SIMDEV_DEVICE_MEMORY");
  if (text == nullptr) return;
  std::uint64_t bytes = 0;
  const char* end = text + std::strlen(text);
  const auto [at, ec] = std::from_chars(text, end, bytes);
  if (ec != std::errc() || at != end || bytes == 0) {
    diagnose(std::string("ignored PELMO_SIMDEV_DEVICE_MEMORY='") + text +
             "': not a positive decimal number of bytes");
    return;
  }
  for (Device& d : p.devices) d.total_memory = bytes;
}

Platform& platform() {
  // Never destroyed: streams may outlive static destruction.
  static Platform* p = [] {
    auto* created = new Platform;
    apply_memory_from_environment(*created);
    return created;
  }();
  return *p;
}

std::shared_ptr<Context> context_of_device(int ordinal) {
  Platform& p = platform();
  std::lock_guard lock(p.mutex);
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

std::expected<std::shared_ptr<Context>, int> active_context(void* handle) {
  if (handle == nullptr) {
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

std::size_t retained_context_count() {
  std::size_t n = 0;
  for (const auto& c : all_contexts()) {
    std::lock_guard lock(c->mutex);
    n += static_cast<std::size_t>(c->retains);
  }
  return n;
}

std::uint64_t total_memory_of(int ordinal) {
  Platform& p = platform();
  std::lock_guard lock(p.mutex);
  return p.devices[ordinal].total_memory;
}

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

void initialise() { platform().initialised.store(true, std::memory_order_release); }

bool is_initialised() { return platform().initialised.load(std::memory_order_acquire); }

int device_count() {
  auto& p = platform();
  std::lock_guard lock(p.mutex);
  return p.device_count;
}

int check_device(int ordinal) {
  return ordinal >= 0 && ordinal < device_count() ? status::kSuccess : status::kInvalidDevice;
}

int device_attribute(int ordinal, int attribute, int* value) {
  if (int s = check_device(ordinal)) return s;
  if (attribute < 0 || value == nullptr) return status::kInvalidValue;
  auto& p = platform();
  std::lock_guard lock(p.mutex);
  if (attribute == 33) {  // PCI bus id: one bus per device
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
  uuid[12] = static_cast<unsigned char>(ordinal >> 24);
  uuid[13] = static_cast<unsigned char>(ordinal >> 16);
  uuid[14] = static_cast<unsigned char>(ordinal >> 8);
  uuid[15] = static_cast<unsigned char>(ordinal);
  return uuid;
}

std::uint64_t device_total_memory(int ordinal) { return internal::total_memory_of(ordinal); }

int primary_context_retain(int ordinal, void** context) {
  if (int s = check_device(ordinal)) return s;
  if (context == nullptr) return status::kInvalidValue;
  std::shared_ptr<Context> c = internal::context_of_device(ordinal);
  std::lock_guard lock(c->mutex);
  ++c->retains;
  *context = c->handle;
  return status::kSuccess;
}

int primary_context_release(int ordinal) {
  if (int s = check_device(ordinal)) return s;
  std::shared_ptr<Context> c = internal::context_of_device(ordinal);
  std::lock_guard lock(c->mutex);
  if (c->retains == 0) return status::kInvalidContext;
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

int primary_context_set_flags(int ordinal, unsigned flags) {
  if (int s = check_device(ordinal)) return s;
  std::shared_ptr<Context> c = internal::context_of_device(ordinal);
  std::lock_guard lock(c->mutex);
  c->flags = flags;
  return status::kSuccess;
}

int primary_context_reset(int ordinal) {
  if (int s = check_device(ordinal)) return s;
  std::shared_ptr<Context> c = internal::context_of_device(ordinal);
  internal::synchronize_context(*c);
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
  if (context != nullptr && platform().handles.find(context) == nullptr) {
    return status::kInvalidContext;
  }
  auto& stack = internal::context_stack;
  if (stack.empty()) {
    if (context != nullptr) stack.push_back(context);
  } else {
    stack.back() = context;
  }
  return status::kSuccess;
}

int push_context(void* context) {
  if (auto c = internal::active_context(context); !c || context == nullptr) {
    return c ? status::kInvalidContext : c.error();
  }
  internal::context_stack.push_back(context);
  return status::kSuccess;
}

int pop_context(void** context) {
  auto& stack = internal::context_stack;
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
  if (auto c = internal::active_context(context)) (*c)->sticky_error.store(status);
}

int current_sticky_error() {
  if (current_context() == nullptr) return 0;
  auto c = internal::active_context(nullptr);
  return c ? (*c)->sticky_error.load() : 0;
}

}  // namespace pelmo::simdev

extern "C" {

int simdev_set_device_count(int count) {
  if (count < 1 || count > pelmo::simdev::internal::kMaxDevices) return 1;
  auto& p = pelmo::simdev::internal::platform();
  std::lock_guard lock(p.mutex);
  p.device_count = count;
  return 0;
}

int simdev_set_device_attribute(int device, int attribute, int value) {
  auto& p = pelmo::simdev::internal::platform();
  if (device < 0 || device >= pelmo::simdev::internal::kMaxDevices || attribute < 0) return 1;
  std::lock_guard lock(p.mutex);
  p.devices[device].attributes[attribute] = value;
  return 0;
}

int simdev_set_device_total_memory(int device, unsigned long long bytes) {
  auto& p = pelmo::simdev::internal::platform();
  if (device < 0 || device >= pelmo::simdev::internal::kMaxDevices) return 1;
  std::lock_guard lock(p.mutex);
  p.devices[device].total_memory = bytes;
  return 0;
}

}  // extern "C"
