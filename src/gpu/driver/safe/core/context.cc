#include "gpu/driver/safe/core/context.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>

#include "common/panic.h"
#include "gpu/common/text.h"
#include "gpu/driver/result/result.h"
#include "gpu/driver/safe/core/event.h"
#include "gpu/driver/safe/core/external_memory.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/stream.h"
#include "gpu/driver/safe/rtsig/rtsig_fuel.h"
#include "gpu/driver/sys/status.h"

namespace pelmo::gpu::driver::safe {
namespace {

// Exit status of a process whose allocation exceeded its context's device-memory limit.
constexpr int kDeviceMemoryLimitExitStatus = 82;

// Initialises the driver, which loads its library on the first call. A library that cannot be
// found or lacks an entry point is a fatal failure of the loader, reported on standard error
// where it arose. The device count and context creation are what a program asks first, so for
// them it becomes an error value the program can print and act on instead of an escaping
// failure; every later driver call needs the library already loaded by these.
std::expected<void, DriverError> init_driver() {
  try {
    return result::init();
  } catch (const Panic&) {
    return std::unexpected(error_of_code(sys::CUDA_ERROR_SHARED_OBJECT_INIT_FAILED));
  }
}

// A process that supervises this one (pelmo-run's parent) names a descriptor in PELMO_ENDING_FD
// on which it reads why the process ended; the limit's facts go there as one line,
// "memory-limit <limit> <request> <held>". Only async-signal-safe calls: the process ends next.
void describe_limit_exit(std::size_t limit, std::size_t request, std::size_t held) noexcept {
  const char* named = std::getenv("PELMO_ENDING_FD");
  if (named == nullptr) return;
  int fd = 0;
  for (; *named >= '0' && *named <= '9' && fd < 1 << 20; ++named) fd = fd * 10 + (*named - '0');
  if (*named != '\0') return;
  char line[96] = "memory-limit";
  std::size_t n = 12;
  for (std::size_t value : {limit, request, held}) {
    char digits[24];
    std::size_t d = 0;
    do {
      digits[d++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    line[n++] = ' ';
    while (d > 0) line[n++] = digits[--d];
  }
  line[n++] = '\n';
  (void)::write(fd, line, n);
}

}  // namespace

std::uint32_t code_of(const DriverError& error) noexcept {
  return static_cast<std::uint32_t>(error.code());
}

DriverError error_of_code(std::uint32_t code) {
  return DriverError(static_cast<sys::CUresult>(code));
}

CudaContext::CudaContext(std::size_t ordinal, sys::CUdevice device,
                         sys::CUcontext context) noexcept
    : context_handle_(context), device_ordinal_(ordinal), device_handle_(device) {}

std::expected<abi::Shared<CudaContext>, DriverError> CudaContext::create(std::size_t ordinal) {
  if (auto initialized = init_driver(); !initialized) return std::unexpected(initialized.error());
  // The driver takes a 32-bit ordinal; a larger one must not silently name another device.
  if (ordinal > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(error_of_code(sys::CUDA_ERROR_INVALID_DEVICE));
  }
  auto device = result::device::get(static_cast<int>(ordinal));
  if (!device) return std::unexpected(device.error());
  auto retained = result::primary_ctx::retain(*device);
  if (!retained) return std::unexpected(retained.error());
  auto pools = result::device::get_attribute(*device, sys::CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED);
  if (!pools) {
    // Nothing owns the retain yet, so give it back here.
    (void)result::primary_ctx::release(*device);
    return std::unexpected(pools.error());
  }
  auto context = abi::Shared<CudaContext>::adopt(new CudaContext(ordinal, *device, *retained));
  context->pool_alloc_supported_ = *pools > 0;
  // On failure the context is released, which gives the primary context back.
  if (auto bound = context->make_current(); !bound) return std::unexpected(bound.error());
  return context;
}

std::expected<int, DriverError> CudaContext::device_count() {
  if (auto initialized = init_driver(); !initialized) return std::unexpected(initialized.error());
  return result::device::get_count();
}

CudaContext::~CudaContext() {
  // With a pending error the binding is skipped (and the error kept); the primary context is
  // released all the same.
  bind_for_release();
  if (sys::CUcontext handle = std::exchange(context_handle_, nullptr); handle != nullptr) {
    if (auto released = result::primary_ctx::release(device_handle_); !released) {
      record_error(released.error());
    }
  }
}

std::expected<std::string, DriverError> CudaContext::name() const {
  if (auto checked = check_err(); !checked) return std::unexpected(checked.error());
  return result::device::get_name(device_handle_);
}

std::expected<std::array<std::uint8_t, 16>, DriverError> CudaContext::uuid() const {
  if (auto checked = check_err(); !checked) return std::unexpected(checked.error());
  return result::device::get_uuid(device_handle_);
}

std::expected<int, DriverError> CudaContext::attribute(sys::CUdevice_attribute attribute) const {
  if (auto checked = check_err(); !checked) return std::unexpected(checked.error());
  return result::device::get_attribute(device_handle_, attribute);
}

std::expected<void, DriverError> CudaContext::check_err() const {
  const std::uint32_t code = pending_error_.exchange(0, std::memory_order_relaxed);
  if (code != 0) return std::unexpected(error_of_code(code));
  return {};
}

void CudaContext::record_error(const DriverError& error) const noexcept {
  record_error_code(code_of(error));
}

void CudaContext::record_error_code(std::uint32_t code) const noexcept {
  pending_error_.store(code, std::memory_order_relaxed);
}

std::expected<void, DriverError> CudaContext::make_current() const {
  auto current = result::ctx::get_current();
  if (!current) return std::unexpected(current.error());
  if (!current->has_value() || **current != context_handle_) {
    return result::ctx::set_current(context_handle_);
  }
  return {};
}

std::expected<void, DriverError> CudaContext::bind_to_thread() const {
  if (auto checked = check_err(); !checked) return std::unexpected(checked.error());
  return make_current();
}

void CudaContext::bind_for_release() const noexcept {
  if (auto bound = bind_to_thread(); !bound) record_error(bound.error());
}

std::expected<void, DriverError> CudaContext::synchronize() const {
  if (auto bound = bind_to_thread(); !bound) return std::unexpected(bound.error());
  return result::ctx::synchronize();
}

std::expected<void, DriverError> CudaContext::set_blocking_synchronize() const {
  return set_flags(sys::CU_CTX_SCHED_BLOCKING_SYNC);
}

std::expected<void, DriverError> CudaContext::set_flags(unsigned int flags) const {
  if (auto bound = bind_to_thread(); !bound) return std::unexpected(bound.error());
  return result::ctx::set_flags(flags);
}

void CudaContext::enable_memory_tracking(std::size_t limit) noexcept {
  // Only the call that turns tracking on sets the limit, also when two threads race here.
  bool was_on = false;
  if (!memory_tracking_on_.compare_exchange_strong(was_on, true, std::memory_order_release,
                                                   std::memory_order_relaxed)) {
    return;
  }
  device_memory_limit_.store(limit, std::memory_order_release);
}

std::size_t CudaContext::device_memory_peak() const noexcept {
  std::shared_lock lock(device_memory_lock_);
  return device_memory_peak_;
}

std::size_t CudaContext::device_memory_in_use() const noexcept {
  std::shared_lock lock(device_memory_lock_);
  return device_memory_in_use_;
}

std::size_t CudaContext::get_host_memory_usage() const noexcept {
  std::shared_lock lock(host_memory_lock_);
  return host_memory_in_use_;
}

void CudaContext::enforce_device_memory_limit(std::size_t bytes) const noexcept {
  if (!memory_tracking_on_.load(std::memory_order_acquire)) return;
  const std::size_t limit = device_memory_limit_.load(std::memory_order_acquire);
  if (limit == 0) return;
  std::size_t in_use;
  {
    std::shared_lock lock(device_memory_lock_);
    in_use = device_memory_in_use_;
  }
  // Compared without forming in_use + bytes, which could wrap and let a huge request pass.
  if (bytes > limit || in_use > limit - bytes) {
    describe_limit_exit(limit, bytes, in_use);
    std::_Exit(kDeviceMemoryLimitExitStatus);
  }
}

void CudaContext::account_allocation(std::size_t bytes) const noexcept {
  if (!memory_tracking_on_.load(std::memory_order_acquire)) return;
  {
    std::unique_lock lock(device_memory_lock_);
    device_memory_in_use_ += bytes;
    device_memory_peak_ = std::max(device_memory_peak_, device_memory_in_use_);
  }
  RTSigFuel::add_device_memory_used(bytes);
}

void CudaContext::account_release(std::size_t bytes) const noexcept {
  if (!memory_tracking_on_.load(std::memory_order_acquire)) return;
  {
    std::shared_lock lock(device_memory_lock_);
    if (device_memory_in_use_ == 0) return;
  }
  std::size_t removed = 0;
  {
    std::unique_lock lock(device_memory_lock_);
    removed = std::min(bytes, device_memory_in_use_);
    device_memory_in_use_ -= removed;
  }
  RTSigFuel::remove_device_memory_used(removed);
}

std::expected<CudaEvent, DriverError> CudaContext::new_event(
    std::optional<sys::CUevent_flags> flags) {
  if (auto bound = bind_to_thread(); !bound) return std::unexpected(bound.error());
  auto event = result::event::create(flags.value_or(sys::CU_EVENT_DISABLE_TIMING));
  if (!event) return std::unexpected(event.error());
  return CudaEvent(abi::Shared<CudaContext>::share(this), *event);
}

abi::Shared<CudaStream> CudaContext::default_stream() {
  return abi::Shared<CudaStream>::adopt(new CudaStream(
      abi::Shared<CudaContext>::share(this), nullptr, false));
}

abi::Shared<CudaStream> CudaContext::fuel_check_stream() {
  return abi::Shared<CudaStream>::adopt(new CudaStream(
      abi::Shared<CudaContext>::share(this), nullptr, true));
}

std::expected<abi::Shared<CudaStream>, DriverError> CudaContext::new_stream() {
  if (auto bound = bind_to_thread(); !bound) return std::unexpected(bound.error());
  // A failure below gives the count back, so a stream that was never made does not keep
  // multi-stream mode on for the rest of the context's life.
  const std::size_t streams_before = stream_created();
  if (streams_before == 0 && is_event_tracking()) {
    // Work queued before multi-stream mode carries no events to order against; finish it.
    if (auto synced = synchronize(); !synced) {
      stream_released();
      return std::unexpected(synced.error());
    }
  }
  auto handle = result::stream::create(sys::CU_STREAM_NON_BLOCKING);
  if (!handle) {
    stream_released();
    return std::unexpected(handle.error());
  }
  return abi::Shared<CudaStream>::adopt(new CudaStream(
      abi::Shared<CudaContext>::share(this), *handle, false));
}

std::expected<abi::Shared<CudaModule>, DriverError> CudaContext::load_module(
    const ModuleSource& source) {
  if (auto bound = bind_to_thread(); !bound) return std::unexpected(bound.error());
  std::expected<sys::CUmodule, DriverError> module = std::visit(
      [](const auto& s) -> std::expected<sys::CUmodule, DriverError> {
        using Kind = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<Kind, ModuleImage>) {
          return result::module::load_data(s.bytes.data());
        } else if constexpr (std::is_same_v<Kind, ModuleText>) {
          if (s.text.find('\0') != std::string_view::npos) {
            panic("module source text contains a zero byte");
          }
          const std::string terminated(s.text);
          return result::module::load_data(terminated.c_str());
        } else {
          if (!common::is_well_formed_utf8(s.path)) panic("module path is not valid UTF-8");
          if (s.path.find('\0') != std::string_view::npos) {
            panic("module path contains a zero byte");
          }
          return result::module::load(s.path);
        }
      },
      source);
  if (!module) return std::unexpected(module.error());
  return abi::Shared<CudaModule>::adopt(
      new CudaModule(abi::Shared<CudaContext>::share(this), *module));
}

std::expected<ExternalMemory, DriverError> CudaContext::import_external_memory(
    int file_descriptor, std::uint64_t size) {
  auto fail = [file_descriptor](const DriverError& error) {
    ::close(file_descriptor);
    return std::unexpected(error);
  };
  if (auto bound = bind_to_thread(); !bound) return fail(bound.error());
  auto handle = result::external_memory::import_external_memory_opaque_fd(file_descriptor, size);
  if (!handle) return fail(handle.error());
  return ExternalMemory(abi::Shared<CudaContext>::share(this), *handle,
                        size, file_descriptor);
}

}  // namespace pelmo::gpu::driver::safe
