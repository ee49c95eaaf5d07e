// device_search: a solver plug-in with a kernel of its own. Every query's nearest database vector
// is found on the device by nearest_index (nearest.cu), one thread per query; the kernel comes
// in the kernel module the host loads, which pelmo_add_kernel_module builds from the challenge's
// kernels and this solver's, metered on the device like the rest.
//
// Run it with that module:
//   pelmo-run --plugin libdevice_search.so --kernels <build>/examples/device_search/vector_search.so
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "abi/host_contract.h"
#include "abi/plugin_abi.h"
#include "abi/shared.h"
#include "challenges/vector_search/challenge.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/stream.h"
#include "gpu/driver/safe/launch/launch.h"
#include "plugin/boundary.h"
#include "plugin/hyperparameters.h"

namespace device_search {
namespace {

namespace abi = pelmo::abi;
using pelmo::challenges::vector_search::Challenge;
using pelmo::gpu::driver::safe::CudaModule;
using pelmo::gpu::driver::safe::CudaStream;
using pelmo::plugin::HyperparameterMap;

constexpr std::string_view kHelpText =
    "device_search: exact nearest neighbours, one device thread per query (kernel nearest_index\n"
    "of the kernel module). No hyperparameters.\n";
// Used both to round up the number of blocks and as the block shape at launch; the two uses must
// agree for the grid to hold a thread for every query.
constexpr unsigned kThreadsPerBlock = 128;

// The error goes out as the address of a heap object packed into the result word. Nothing here
// frees it, so ownership passes to whoever receives the word.
abi::ResultWord error_value(std::string message) {
  return reinterpret_cast<abi::ResultWord>(new abi::Error{std::move(message)});
}

// The unqualified to_string is looked up through the type of error, so one template serves the
// load, allocation, launch and copy errors.
template <class E>
abi::ResultWord failed(std::string_view what, const E& error) {
  return error_value(std::string(what) + ": " + to_string(error));
}

struct DeviceSearch {
  using Module = CudaModule;
  using Stream = CudaStream;

  // Each step returns an error word as soon as it fails. The success word is returned only once
  // the host has accepted the indexes.
  static abi::ResultWord solve(const Challenge* challenge, abi::HostCallback host_callback,
                               const std::optional<HyperparameterMap>* /*hyperparameters*/,
                               Module* module, Stream* stream, const void* /*host_record*/) {
    // Both raw pointers are adopted before the first check, so an early return still releases
    // them. Locals are destroyed in reverse order, so the module goes before the stream.
    abi::Shared<Stream> stream_ref = abi::Shared<Stream>::from_raw(stream);
    abi::Shared<Module> module_ref = abi::Shared<Module>::from_raw(module);
    if (challenge == nullptr) return error_value("no challenge was given");
    const std::uint32_t m = challenge->num_queries;
    const std::uint32_t n = challenge->database_size;
    const std::uint32_t dims = challenge->vector_dims;
    // The products are taken in size_t because 32 bits could wrap: 65536 * 65536 would come out as
    // 0. An empty database is refused, as no query would have a nearest vector, while zero queries
    // pass.
    if (n == 0 || challenge->d_database_vectors.len() != std::size_t{n} * dims ||
        challenge->d_query_vectors.len() != std::size_t{m} * dims) {
      return error_value("the instance's buffers do not match its counts");
    }
    auto nearest_index = module_ref->load_function("nearest_index");
    if (!nearest_index) {
      return failed("the kernel module has no nearest_index (give pelmo-run --kernels)",
                    nearest_index.error());
    }
    auto indexes = stream_ref->alloc_zeros<std::uint64_t>(m);
    if (!indexes) return failed("cannot allocate the indexes", indexes.error());
    // With no queries the grid would have 0 blocks, so the launch is skipped and an empty answer
    // is still submitted.
    if (m > 0) {
      auto args = stream_ref->begin_launch(*nearest_index);
      // Kernel arguments are matched by position, so this order and these widths have to follow
      // nearest_index's parameter list.
      args.add_value_arg(dims)
          .add_value_arg(n)
          .add_value_arg(m)
          .add_read_arg(challenge->d_query_vectors)
          .add_read_arg(challenge->d_database_vectors)
          .add_write_arg(*indexes);
      // Rounds up: 300 queries give 427 / 128 = 3 blocks, or 384 threads, 84 more than there are
      // queries.
      const unsigned blocks = (m + kThreadsPerBlock - 1) / kThreadsPerBlock;
      if (auto launched = args.launch({{blocks, 1, 1}, {kThreadsPerBlock, 1, 1}, 0}); !launched) {
        return failed("nearest_index failed", launched.error());
      }
    }
    auto nearest = stream_ref->memcpy_dtov(*indexes);
    if (!nearest) return failed("cannot read the indexes", nearest.error());
    if (const std::int32_t status = abi::submit_solution(host_callback, *nearest);
        status != abi::kSubmitAccepted) {
      return error_value("the host did not take the solution (status " + std::to_string(status) +
                         ")");
    }
    return abi::ok_result();
  }
};

}  // namespace
}  // namespace device_search

extern "C" {

// C linkage and default visibility keep the plain name findable by a dynamic lookup. The
// hyperparameters arrive here as text, but solve takes them as a parsed map.
__attribute__((visibility("default"))) pelmo::abi::ResultWord entry_point(
    const pelmo::challenges::vector_search::Challenge* challenge,
    pelmo::abi::HostCallback host_callback, pelmo::abi::OptionalText* hyperparameters,
    pelmo::gpu::driver::safe::CudaModule* module, pelmo::gpu::driver::safe::CudaStream* stream,
    const void* host_record) {
  return pelmo::plugin::call_solver<device_search::DeviceSearch>(
      challenge, host_callback, hyperparameters, module, stream, host_record);
}

__attribute__((visibility("default"))) void help() noexcept {
  // Written by length, since a string_view promises no terminating NUL.
  std::fwrite(device_search::kHelpText.data(), 1, device_search::kHelpText.size(), stdout);
  std::fflush(stdout);
}
}
