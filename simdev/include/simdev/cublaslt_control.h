/* Control functions of the simulated cuBLASLt (libcublasLt.so), for tests.
 *
 * They steer cublasLtMatmulAlgoGetHeuristic, process-wide, so that a test can reach the
 * heuristic's failure paths. A test links them through the CMake target `simdev::cublaslt_control`
 * and restores SIMDEV_LT_HEURISTIC_NORMAL when it is done (simdev_reset does not know them).
 */
#ifndef PELMO_SIMDEV_CUBLASLT_CONTROL_H_
#define PELMO_SIMDEV_CUBLASLT_CONTROL_H_

#define SIMDEV_CUBLASLT_CONTROL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef enum simdev_lt_heuristic_mode {
  /* Finds one algorithm for every problem cublasLtMatmul can compute (the default). */
  SIMDEV_LT_HEURISTIC_NORMAL = 0,
  /* Succeeds but returns no result (*returnAlgoCount = 0). */
  SIMDEV_LT_HEURISTIC_FIND_NOTHING = 1,
  /* Returns one result whose `state` field is the given state (a cublasStatus_t value). */
  SIMDEV_LT_HEURISTIC_BAD_STATE = 2,
} simdev_lt_heuristic_mode;

/* Sets how the heuristic answers from now on; `state` is used by SIMDEV_LT_HEURISTIC_BAD_STATE.
 * Returns 0, or 1 for an unknown mode. */
SIMDEV_CUBLASLT_CONTROL_API int simdev_cublaslt_set_heuristic(int mode, int state);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PELMO_SIMDEV_CUBLASLT_CONTROL_H_
