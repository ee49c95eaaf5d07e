// The status enumeration of cuBLAS (also cuBLASLt's) and its name table, both from status.inc.
#pragma once

#include <string_view>

#include "gpu/cublas/sys/types.h"

namespace pelmo::gpu::cublas::sys {

#define PELMO_STATUS_ENUM cublasStatus_t
#define PELMO_STATUS_LIST "gpu/cublas/sys/status.inc"
#include "gpu/loader/status_table.inc"

}  // namespace pelmo::gpu::cublas::sys
