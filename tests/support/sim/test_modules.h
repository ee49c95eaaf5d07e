// Paths of the test kernel modules built from sim/modules/*.cu (tests/support/CMakeLists.txt).
#pragma once

namespace pelmo::gpu::driver::safe::testing {

// finalize_kernel leaves its flag at 0, sets it to 1, sets it to the largest u64; no finalize_kernel.
inline constexpr const char* kFinalizeZeroModule = PELMO_TEST_MODULE_FINALIZE_ZERO;
inline constexpr const char* kFinalizeOneModule = PELMO_TEST_MODULE_FINALIZE_ONE;
inline constexpr const char* kFinalizeMaxModule = PELMO_TEST_MODULE_FINALIZE_MAX;
inline constexpr const char* kNoFinalizeModule = PELMO_TEST_MODULE_NO_FINALIZE;

}  // namespace pelmo::gpu::driver::safe::testing
