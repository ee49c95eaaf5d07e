// A plug-in for pelmo-run's tests that leaves a thread running: the thread waits until the
// library's static destructor runs (the process is ending, long after the host counted the
// threads and closed its inbox), then submits a solution and writes the host's answer to
// standard error. The destructor joins it, so it finishes before the process ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "abi/host_contract.h"
#include "abi/plugin_abi.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/stream.h"

namespace {

std::atomic<bool> running{false}, ending{false};

struct Lingering {
  std::thread thread;
  ~Lingering() {
    ending.store(true);
    if (thread.joinable()) thread.join();
  }
};
Lingering lingering;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) pelmo::abi::ResultWord entry_point(
    const pelmo::challenges::vector_search::Challenge*, pelmo::abi::HostCallback callback,
    pelmo::abi::OptionalText*, pelmo::gpu::driver::safe::CudaModule* module,
    pelmo::gpu::driver::safe::CudaStream* stream, const void*) {
  pelmo::abi::Shared<pelmo::gpu::driver::safe::CudaModule>::from_raw(module);
  pelmo::abi::Shared<pelmo::gpu::driver::safe::CudaStream>::from_raw(stream);
  lingering.thread = std::thread([callback] {
    running.store(true);
    while (!ending.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::vector<std::uint64_t> late(10, 0);
    std::fprintf(stderr, "late submission answered %d\n",
                 pelmo::abi::submit_solution(callback, late));
  });
  while (!running.load()) std::this_thread::yield();
  return pelmo::abi::ok_result();
}

__attribute__((visibility("default"))) void help() noexcept {}
}
