// Plug-ins that end their run the ways an operator's batch must survive, one per build
// (MISBEHAVIOUR): running out of fuel in a metered loop, holding more device memory than the
// host's limit, crashing (a store through a null pointer), and never returning (a lock taken twice). Each passes the
// audit: the crash and the hang use nothing the metering refuses.
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "abi/host_contract.h"
#include "abi/plugin_abi.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/slice.h"
#include "gpu/driver/safe/core/stream.h"

#define MISBEHAVIOUR_EXHAUSTS 1  // MISBEHAVIOUR is defined by the file that includes this one
#define MISBEHAVIOUR_OVER_LIMIT 2
#define MISBEHAVIOUR_CRASHES 3
#define MISBEHAVIOUR_HANGS 4

namespace {

using pelmo::gpu::driver::safe::CudaModule;
using pelmo::gpu::driver::safe::CudaStream;

pelmo::abi::ResultWord refuse(const char* message) {
  return reinterpret_cast<pelmo::abi::ResultWord>(new pelmo::abi::Error{message});
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) pelmo::abi::ResultWord entry_point(
    const pelmo::challenges::vector_search::Challenge*, pelmo::abi::HostCallback,
    pelmo::abi::OptionalText*, CudaModule* module, CudaStream* stream, const void* host_record) {
  auto module_ref = pelmo::abi::Shared<CudaModule>::from_raw(module);
  auto stream_ref = pelmo::abi::Shared<CudaStream>::from_raw(stream);
#if MISBEHAVIOUR == MISBEHAVIOUR_EXHAUSTS
  volatile std::uint64_t sum = 0;
  for (std::uint64_t i = 0;; ++i) sum = sum + i;  // metered: ends when the fuel does
#elif MISBEHAVIOUR == MISBEHAVIOUR_OVER_LIMIT
  const auto* record = static_cast<const pelmo::abi::HostRecord*>(host_record);
  const std::uint64_t limit = record != nullptr ? record->device_memory_limit : 0;
  if (limit == 0) return refuse("no device-memory limit to exceed");
  static auto* held = new std::vector<pelmo::gpu::driver::safe::CudaSlice<std::uint8_t>>;
  auto buffer = stream_ref->alloc<std::uint8_t>(limit + 1);
  if (!buffer) return refuse("allocation failed");
  held->push_back(std::move(*buffer));
#elif MISBEHAVIOUR == MISBEHAVIOUR_CRASHES
  int* volatile nowhere = nullptr;
  *nowhere = 1;  // SIGSEGV
#elif MISBEHAVIOUR == MISBEHAVIOUR_HANGS
  static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&lock);
  pthread_mutex_lock(&lock);  // a default mutex taken twice by one thread never returns
#else
#error "MISBEHAVIOUR names none of the behaviours"
#endif
  (void)host_record;
  return refuse("still running");
}

__attribute__((visibility("default"))) void help() noexcept {}
}
