// cuBLASLt reports cuBLAS's status type; its enumerators and name table are cuBLAS's, made
// visible here too.
#pragma once

#include "gpu/cublas/sys/status.h"
#include "gpu/cublaslt/sys/types.h"

namespace pelmo::gpu::cublaslt::sys {

using enum cublas::sys::cublasStatus_t;
using cublas::sys::status_name;

}  // namespace pelmo::gpu::cublaslt::sys
