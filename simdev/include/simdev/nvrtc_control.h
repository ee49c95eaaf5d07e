/* Control functions of the simulated NVRTC (libnvrtc.so), for tests.
 *
 * The options of every nvrtcCompileProgram call are recorded, valid or not, as given; the call
 * log shows the call as "nvrtcCompileProgram prog=0x... options=<count>". A test links them
 * through the CMake target `simdev::nvrtc_control`.
 */
#ifndef PELMO_SIMDEV_NVRTC_CONTROL_H_
#define PELMO_SIMDEV_NVRTC_CONTROL_H_

#include <stddef.h>

#define SIMDEV_NVRTC_CONTROL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Number of options of the most recent nvrtcCompileProgram call in the process (0 before any). */
SIMDEV_NVRTC_CONTROL_API size_t simdev_nvrtc_last_option_count(void);
/* Option `index` of that call, or NULL past the end. The text is a copy owned by the calling
 * thread, valid until its next call of this function. */
SIMDEV_NVRTC_CONTROL_API const char* simdev_nvrtc_last_option(size_t index);

#ifdef __cplusplus
}  // extern "C"

#include <string>
#include <vector>

namespace pelmo::simdev::control {

inline std::vector<std::string> nvrtc_last_options() {
  std::vector<std::string> out;
  const size_t n = simdev_nvrtc_last_option_count();
  for (size_t i = 0; i < n; ++i) {
    const char* option = simdev_nvrtc_last_option(i);
    if (option == nullptr) break;
    out.emplace_back(option);
  }
  return out;
}

}  // namespace pelmo::simdev::control
#endif

#endif  // PELMO_SIMDEV_NVRTC_CONTROL_H_
