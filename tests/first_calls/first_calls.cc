// A program of a solver author's kind: the first things it asks of the GPU layer are the device
// count and a context. It prints what it got, whatever the outcome, and exits 0.
#include <cstdio>

#include "gpu/driver/safe/core/context.h"

int main() {
  using pelmo::gpu::driver::safe::CudaContext;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto count = CudaContext::device_count();
    if (count) {
      std::printf("device_count %d\n", *count);
    } else {
      std::printf("device_count %s\n", to_string(count.error()).c_str());
    }
    auto context = CudaContext::create(0);
    std::printf("create %s\n", context ? "ok" : to_string(context.error()).c_str());
  }
  return 0;
}
