// A plug-in for pelmo-run's tests: it allocates as many bytes of device memory on the stream it is
// given as its hyperparameter text says (a decimal number), keeps them, and answers ok. Like any
// plug-in it gives the host's text back once read.
#include <charconv>
#include <cstdint>
#include <vector>

#include "abi/plugin_abi.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/slice.h"
#include "gpu/driver/safe/core/stream.h"
#include "metering/metering.h"

namespace {

using pelmo::gpu::driver::safe::CudaSlice;
using pelmo::gpu::driver::safe::CudaStream;

// Held to the end of the process, so the host reads them in the GPU layer's counters.
std::vector<CudaSlice<std::uint8_t>>& held() {
  static auto* buffers = new std::vector<CudaSlice<std::uint8_t>>;
  return *buffers;
}

pelmo::abi::ResultWord refuse(const char* message) {
  return reinterpret_cast<pelmo::abi::ResultWord>(new pelmo::abi::Error{message});
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) pelmo::abi::ResultWord entry_point(
    const pelmo::challenges::vector_search::Challenge*, pelmo::abi::HostCallback,
    pelmo::abi::OptionalText* hyperparameters, pelmo::gpu::driver::safe::CudaModule* module,
    CudaStream* stream, const void*) {
  auto module_ref = pelmo::abi::Shared<pelmo::gpu::driver::safe::CudaModule>::from_raw(module);
  auto stream_ref = pelmo::abi::Shared<CudaStream>::from_raw(stream);
  std::size_t bytes = 0;
  if (hyperparameters == nullptr || !hyperparameters->present()) return refuse("no byte count");
  const auto* text = reinterpret_cast<const char*>(hyperparameters->data);
  const auto [end, ec] = std::from_chars(text, text + hyperparameters->length, bytes);
  const bool counted = ec == std::errc() && end == text + hyperparameters->length;
  // The host reserved the text with alignment 1; a capacity of 0 reserved nothing.
  if (hyperparameters->capacity != 0) {
    pelmo::metering::release(const_cast<std::uint8_t*>(hyperparameters->data),
                             static_cast<std::size_t>(hyperparameters->capacity), 1);
  }
  if (!counted) return refuse("not a count");
  auto buffer = stream_ref->alloc<std::uint8_t>(bytes);
  if (!buffer) return refuse("allocation failed");
  held().push_back(std::move(*buffer));
  return pelmo::abi::ok_result();
}

__attribute__((visibility("default"))) void help() noexcept {}
}
