// Linked into a cuRAND stub: curandSetStream becomes an indirect function whose resolver yields
// a null address, so the system loader resolves the name to null without reporting an error.
#include "gpu/curand/sys/types.h"

using namespace pelmo::gpu::curand::sys;

extern "C" {
[[gnu::visibility("hidden")]] void* resolve_to_null() { return nullptr; }

[[gnu::visibility("default"), gnu::ifunc("resolve_to_null")]] curandStatus_t curandSetStream(
    curandGenerator_t generator, cudaStream_t stream);
}
