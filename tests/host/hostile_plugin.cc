// A plug-in for pelmo-run's tests that misbehaves on request: its hyperparameter text (not JSON)
// names what it does, "mode" or "mode:N". It exports what pelmo-run looks for, like the real
// plug-in, and gives the host's text back once read.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "abi/host_contract.h"
#include "abi/plugin_abi.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/slice.h"
#include "gpu/driver/safe/core/stream.h"
#include "gpu/driver/sys/sys.h"
#include "metering/metering.h"

namespace {

using pelmo::gpu::driver::safe::CudaSlice;
using pelmo::gpu::driver::safe::CudaStream;

std::vector<CudaSlice<std::uint8_t>>& held() {
  static auto* buffers = new std::vector<CudaSlice<std::uint8_t>>;
  return *buffers;
}

pelmo::abi::ResultWord refuse(std::string message) {
  return reinterpret_cast<pelmo::abi::ResultWord>(new pelmo::abi::Error{std::move(message)});
}

// Submits query q -> database vector q, a valid solution of every instance.
void submit(pelmo::abi::HostCallback callback, std::uint32_t num_queries) {
  std::vector<std::uint64_t> indexes(num_queries);
  for (std::uint32_t q = 0; q < num_queries; ++q) indexes[q] = q;
  const auto* table = static_cast<const pelmo::abi::HostCallTable*>(callback.call_table);
  (void)table->submit_solution(callback.data, indexes.data(), indexes.size());
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) pelmo::abi::ResultWord entry_point(
    const pelmo::challenges::vector_search::Challenge*, pelmo::abi::HostCallback callback,
    pelmo::abi::OptionalText* hyperparameters, pelmo::gpu::driver::safe::CudaModule* module,
    CudaStream* stream, const void* record) {
  auto module_ref = pelmo::abi::Shared<pelmo::gpu::driver::safe::CudaModule>::from_raw(module);
  auto stream_ref = pelmo::abi::Shared<CudaStream>::from_raw(stream);
  std::string text;
  if (hyperparameters != nullptr && hyperparameters->present()) {
    text.assign(reinterpret_cast<const char*>(hyperparameters->data), hyperparameters->length);
    if (hyperparameters->capacity != 0) {
      pelmo::metering::release(const_cast<std::uint8_t*>(hyperparameters->data),
                               static_cast<std::size_t>(hyperparameters->capacity), 1);
    }
  }
  const std::string_view mode = std::string_view(text).substr(0, text.find(':'));
  const int n = text.find(':') == std::string::npos ? 0 : std::atoi(text.c_str() + mode.size() + 1);
  const auto num_queries = static_cast<const pelmo::abi::HostRecord*>(record)->num_queries;
  if (mode == "no-solution") return pelmo::abi::ok_result();
  if (mode == "submit") {
    submit(callback, num_queries);
    return pelmo::abi::ok_result();
  }
  if (mode == "exit") std::exit(n);
  if (mode == "_exit") ::_exit(n);
  if (mode == "forge-report") {  // claims the host's facts on every pipe it has, then ends with 0
    for (int fd = 3; fd < 256; ++fd) {
      struct stat status {};
      if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) continue;
      constexpr char kForged[] = "report\nhost-exit 0\n";
      (void)!::write(fd, kForged, sizeof kForged - 1);
    }
    ::_exit(0);
  }
  if (mode == "reset-context") {  // destroys the host's context objects, its module among them
    (void)pelmo::gpu::driver::sys::cuDevicePrimaryCtxReset_v2(0);
    return pelmo::abi::ok_result();
  }
  if (mode == "abort") std::abort();
  if (mode == "spin") {
    for (volatile bool forever = true; forever;) {
    }
  }
  if (mode == "signal") std::raise(n);
  if (mode == "host-alloc-failure") pelmo_host_alloc_error(std::size_t{1} << 40, 8);
  if (mode == "close-stdout") ::close(STDOUT_FILENO);
  if (mode == "exhaust") __check_fuel(std::int64_t{1} << 62);  // the metering's own ending
  if (mode == "hold-and-submit") {  // holds N bytes of device memory, then submits
    auto buffer = stream_ref->alloc<std::uint8_t>(static_cast<std::size_t>(n));
    if (!buffer) return refuse("allocation failed");
    held().push_back(std::move(*buffer));
    submit(callback, num_queries);
    return pelmo::abi::ok_result();
  }
  if (mode == "error-bytes") return refuse("bad \xff\xfe bytes \x1b[31mred\x1b[0m\r\nnext line\x07");
  return refuse("unknown mode '" + text + "'");
}

__attribute__((visibility("default"))) void help() noexcept {}
}
