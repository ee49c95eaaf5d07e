// Types of NVRTC, declared by us after NVIDIA's published interface (CUDA 12).
#pragma once

#include <cstddef>

namespace pelmo::gpu::nvrtc::sys {

using std::size_t;

// The status enum; its enumerators live in status.h.
enum nvrtcResult : int;

struct _nvrtcProgram;
using nvrtcProgram = _nvrtcProgram*;

}  // namespace pelmo::gpu::nvrtc::sys
