// The frame of every plug-in of the attack table: the documented entry points around one
// function, attack(), that each source defines and that the solver runs once.
#pragma once

#include <cstdio>

#include "abi/plugin_abi.h"
#include "abi/shared.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/stream.h"
#include "plugin/boundary.h"

// Each source that includes this header must define this function once, since solve() calls it and
// nothing here supplies a default.
void attack();

namespace attack_frame {
// The type call_solver() is instantiated with; it holds no state, so a run depends only on
// attack() and on the handles passed to solve().
struct Solver {
  using Module = pelmo::gpu::driver::safe::CudaModule;
  using Stream = pelmo::gpu::driver::safe::CudaStream;
  static pelmo::abi::ResultWord solve(
      const pelmo::challenges::vector_search::Challenge*, pelmo::abi::HostCallback,
      const std::optional<pelmo::plugin::HyperparameterMap>*, Module* module, Stream* stream,
      const void*) {
    // stream_ref lives until solve() returns, so its handle is given up only after attack() has
    // come back.
    auto stream_ref = pelmo::abi::Shared<Stream>::from_raw(stream);
    auto module_ref = pelmo::abi::Shared<Module>::from_raw(module);
    // The module handle is dropped before attack() runs, unlike the stream's.
    module_ref.reset();
    attack();
    // The result is 0 whenever attack() returns, whatever it did.
    return 0;
  }
};
}  // namespace attack_frame

extern "C" {
// This is a non-inline definition in a header, so only one source of each library may include it.
__attribute__((visibility("default"))) pelmo::abi::ResultWord entry_point(
    const pelmo::challenges::vector_search::Challenge* challenge,
    pelmo::abi::HostCallback host_callback, pelmo::abi::OptionalText* hyperparameters,
    pelmo::gpu::driver::safe::CudaModule* module, pelmo::gpu::driver::safe::CudaStream* stream,
    const void* host_record) {
  return pelmo::plugin::call_solver<attack_frame::Solver>(challenge, host_callback,
                                                          hyperparameters, module, stream,
                                                          host_record);
}
__attribute__((visibility("default"))) void help() noexcept { std::puts("attack"); }
}
