// The plug-in's exported functions. Everything here is metered (the build runs it through the
// metering pass): the pass inserts the block metering and the commit before every return.
#include <optional>

#include "abi/plugin_abi.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/stream.h"
#include "plugin/boundary.h"
#include "plugin/solver/vector_search/solver.h"

namespace pelmo::plugin {
namespace {

using gpu::driver::safe::CudaModule;
using gpu::driver::safe::CudaStream;

struct RetiredVectorSearch {
  using Module = CudaModule;
  using Stream = CudaStream;

  static abi::ResultWord solve(const challenges::vector_search::Challenge* challenge,
                               abi::HostCallback host_callback,
                               const std::optional<HyperparameterMap>* hyperparameters,
                               Module* module, Stream* stream, const void* host_record) {
    return solver::vector_search::solve_challenge(challenge, host_callback, hyperparameters, module,
                                                  stream, host_record);
  }
};

}  // namespace
}  // namespace pelmo::plugin

extern "C" {

__attribute__((visibility("default"))) pelmo::abi::ResultWord entry_point(
    const pelmo::challenges::vector_search::Challenge* challenge,
    pelmo::abi::HostCallback host_callback, pelmo::abi::OptionalText* hyperparameters,
    pelmo::gpu::driver::safe::CudaModule* module, pelmo::gpu::driver::safe::CudaStream* stream,
    const void* host_record) {
  return pelmo::plugin::call_solver<pelmo::plugin::RetiredVectorSearch>(
      challenge, host_callback, hyperparameters, module, stream, host_record);
}

// A failure escaping the help text is not contained: noexcept turns it into an abort.
__attribute__((visibility("default"))) void help() noexcept {
  pelmo::plugin::solver::vector_search::help();
}
}
