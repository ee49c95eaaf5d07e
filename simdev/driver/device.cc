// Driver entry points: initialisation, version, devices and status texts.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

#include "core/status_texts.h"
#include "driver/common.h"

using namespace pelmo::simdev::driver;
namespace simdev = pelmo::simdev;

namespace {

// cuCtxGetApiVersion writes the same number from its own literal, so the two must be changed
// together to stay equal.
constexpr int kDriverVersion = 12060;

// Descriptions worth more than the enumerator's name spelled out.
constexpr simdev::StatusTexts<CUresult>::Named kWrittenDescriptions[] = {
    {CUDA_SUCCESS, "no error"},
    {CUDA_ERROR_INVALID_VALUE, "an argument is outside the range of accepted values"},
    {CUDA_ERROR_OUT_OF_MEMORY, "there is not enough device memory for the request"},
    {CUDA_ERROR_NOT_INITIALIZED, "the driver has not been initialised with cuInit"},
    {CUDA_ERROR_DEINITIALIZED, "the driver is shutting down"},
    {CUDA_ERROR_NO_DEVICE, "no simulated device is available"},
    {CUDA_ERROR_INVALID_DEVICE, "the device ordinal does not name a device"},
    {CUDA_ERROR_INVALID_IMAGE, "the module image is not a loadable simulated module"},
    {CUDA_ERROR_INVALID_CONTEXT, "there is no current context, or the context handle is not valid"},
    {CUDA_ERROR_NO_BINARY_FOR_GPU, "the module holds no code that this device can run"},
    {CUDA_ERROR_INVALID_PTX,
     "PTX text cannot be run by the simulated platform; load its host module instead"},
    {CUDA_ERROR_FILE_NOT_FOUND, "the file was not found"},
    {CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND, "a symbol the module needs was not found"},
    {CUDA_ERROR_SHARED_OBJECT_INIT_FAILED, "the module's initialisation failed"},
    {CUDA_ERROR_OPERATING_SYSTEM, "an operating system call failed"},
    {CUDA_ERROR_INVALID_HANDLE, "the handle does not name a live object of its kind"},
    {CUDA_ERROR_NOT_FOUND, "no symbol of that name was found"},
    {CUDA_ERROR_NOT_READY, "work recorded before this point has not finished yet"},
    {CUDA_ERROR_ILLEGAL_ADDRESS, "an access used an address outside every live allocation"},
    {CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, "the launch needs more resources than the device has"},
    {CUDA_ERROR_CONTEXT_IS_DESTROYED, "the context has been released"},
    {CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED, "the host range is already registered"},
    {CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED, "the host pointer does not start a registered range"},
    {CUDA_ERROR_LAUNCH_FAILED, "the kernel failed while running"},
    {CUDA_ERROR_NOT_SUPPORTED, "the operation is not supported by the simulated platform"},
    {CUDA_ERROR_UNKNOWN, "an unexpected internal failure"},
};

// "CUDA_ERROR_MPS_SERVER_NOT_READY" -> "MPS server not ready".
std::string description_from_name(std::string_view name) {
  // A name without this prefix is kept whole, so its leading words become part of the description.
  std::string_view prefix = "CUDA_ERROR_";
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  static const char* const kKeepCase[] = {"ECC", "MPS", "PTX", "JIT", "CDP", "GPU",
                                          "NVLINK", "PC", "UNSUPPORTED_DEVSIDE_SYNC"};
  std::string out;
  std::size_t start = 0;
  // "NOT_FOUND" has 9 characters: the first pass takes "NOT" and sets start to 4, the second finds
  // no underscore, takes "FOUND" and sets start to 10, which ends the loop. An empty name passes
  // once and gives an empty string.
  while (start <= name.size()) {
    std::size_t end = name.find('_', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view word = name.substr(start, end - start);
    // string_view compares the characters, not the pointers, and the whole word has to match:
    // "GPU" keeps its capitals while "GPUS" would be lowered.
    bool keep = std::any_of(std::begin(kKeepCase), std::end(kKeepCase),
                            [&](const char* k) { return word == k; });
    // Testing `out` rather than the position keeps a space from appearing before the first word.
    if (!out.empty()) out += ' ';
    for (char c : word) out += keep ? c : static_cast<char>(std::tolower(c));
    start = end + 1;
  }
  return out;
}

// The names and descriptions of every status of the list.
const simdev::StatusTexts<CUresult>& texts() {
  // Built once, on first use, and C++ makes that initialisation safe when several threads arrive
  // together. The macro turns each entry of the status list into the enumerator and its spelling,
  // so a status added to the list gets a name here without further edits. Written descriptions are
  // passed separately, along with the function that derives text from a name.
  static const simdev::StatusTexts<CUresult> table(
      {
#define PELMO_STATUS(name, value) {name, #name},
#include "gpu/driver/sys/status.inc"
#undef PELMO_STATUS
      },
      kWrittenDescriptions, description_from_name, nullptr, nullptr);
  return table;
}

// PELMO_ERROR_OUT_OF_FUEL is ours, not the driver's: the simulated driver does not know it.
CUresult status_text(CUresult error, const char** text, bool names) {
  // `names` selects between the enumerator's name and its description. When the result is null,
  // the null is still stored in *text before CUDA_ERROR_INVALID_VALUE is returned, so a caller
  // that ignores the status does not keep an old pointer.
  if (text == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *text = error == PELMO_ERROR_OUT_OF_FUEL ? nullptr
          : names                          ? texts().name(error)
                                           : texts().description(error);
  return *text != nullptr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

// Holds the shared body of both UUID entry points, including the initialisation check, which they
// do not make themselves. The device is checked before the pointer, so a bad device with a null
// uuid reports the device error.
CUresult device_uuid(CUuuid* uuid, CUdevice dev) {
  SIMDEV_REQUIRE_INIT();
  SIMDEV_RETURN_IF_ERROR(simdev::check_device(dev));
  if (uuid == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto bytes = simdev::device_uuid(dev);
  // The length comes from the source, so uuid->bytes must be at least as large as the array the
  // core returns.
  std::memcpy(uuid->bytes, bytes.data(), bytes.size());
  return CUDA_SUCCESS;
}

}  // namespace

// The version and error-text functions work before cuInit. All the device queries and the profiler
// calls require it, directly or through device_uuid. Where a function validates both a device and
// an output pointer, the order of the checks decides which error a doubly wrong call sees.
SIMDEV_EXPORTS_BEGIN

CUresult cuInit(unsigned int Flags) {
  SIMDEV_ENTER({"flags", Flags});
  // Rejected flags return before initialise(), so a first call with bad flags leaves the driver
  // uninitialised.
  if (Flags != 0) return CUDA_ERROR_INVALID_VALUE;
  simdev::initialise();
  return CUDA_SUCCESS;
}

CUresult cuDriverGetVersion(int* driverVersion) {
  SIMDEV_ENTER();
  if (driverVersion == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *driverVersion = kDriverVersion;
  return CUDA_SUCCESS;
}

CUresult cuGetErrorName(CUresult error, const char** pStr) {
  // Needs no initialisation, so a caller can turn CUDA_ERROR_NOT_INITIALIZED itself, or a failure
  // from cuInit, into text.
  SIMDEV_ENTER({"error", error});
  return status_text(error, pStr, true);
}

CUresult cuGetErrorString(CUresult error, const char** pStr) {
  SIMDEV_ENTER({"error", error});
  return status_text(error, pStr, false);
}

CUresult cuDeviceGetCount(int* count) {
  SIMDEV_ENTER();
  SIMDEV_REQUIRE_INIT();
  if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *count = simdev::device_count();
  return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  SIMDEV_ENTER({"ordinal", ordinal});
  SIMDEV_REQUIRE_INIT();
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // A device handle is simply its ordinal, so after this check the number is returned unchanged.
  // On failure *device keeps its earlier value.
  SIMDEV_RETURN_IF_ERROR(simdev::check_device(ordinal));
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetName(char* name, int len, CUdevice dev) {
  SIMDEV_ENTER({"len", len}, {"device", dev});
  SIMDEV_REQUIRE_INIT();
  SIMDEV_RETURN_IF_ERROR(simdev::check_device(dev));
  // The lower bound on len matters: for zero, the subtraction below would wrap to a huge size and
  // the copy would run past the buffer.
  if (name == nullptr || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  std::string text = simdev::device_name(dev);
  // One byte is reserved for the terminator. With len 4, at most 3 characters are copied and
  // name[3] becomes '\0'; with len 1 the result is an empty string. A shortened name still returns
  // success.
  std::size_t n = std::min(text.size(), static_cast<std::size_t>(len) - 1);
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
  return CUDA_SUCCESS;
}

// Gives the same result as the _v2 form below; both exist so that programs using either symbol
// work.
CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice dev) {
  SIMDEV_ENTER({"device", dev});
  return device_uuid(uuid, dev);
}

CUresult cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice dev) {
  SIMDEV_ENTER({"device", dev});
  return device_uuid(uuid, dev);
}

CUresult cuDeviceTotalMem_v2(size_t* bytes, CUdevice dev) {
  SIMDEV_ENTER({"device", dev});
  SIMDEV_REQUIRE_INIT();
  SIMDEV_RETURN_IF_ERROR(simdev::check_device(dev));
  if (bytes == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *bytes = simdev::device_total_memory(dev);
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
  SIMDEV_ENTER({"attribute", attrib}, {"device", dev});
  SIMDEV_REQUIRE_INIT();
  return result(simdev::device_attribute(dev, attrib, pi));
}

CUresult cuDeviceComputeCapability(int* major, int* minor, CUdevice dev) {
  SIMDEV_ENTER({"device", dev});
  SIMDEV_REQUIRE_INIT();
  // Both pointers are checked before either is written, so a null `minor` leaves *major alone. The
  // device is not checked here; an error for it comes from the attribute lookup.
  if (major == nullptr || minor == nullptr) return CUDA_ERROR_INVALID_VALUE;
  SIMDEV_RETURN_IF_ERROR(
      simdev::device_attribute(dev, simdev::attribute::kComputeCapabilityMajor, major));
  return result(simdev::device_attribute(dev, simdev::attribute::kComputeCapabilityMinor, minor));
}

CUresult cuDeviceCanAccessPeer(int* canAccessPeer, CUdevice dev, CUdevice peerDev) {
  SIMDEV_ENTER({"device", dev}, {"peer", peerDev});
  SIMDEV_REQUIRE_INIT();
  // Both ordinals must name devices, even when they are equal. Devices 0 and 1 then give 1, while
  // device 0 paired with itself gives 0, since a device is not its own peer.
  SIMDEV_RETURN_IF_ERROR(simdev::check_device(dev));
  SIMDEV_RETURN_IF_ERROR(simdev::check_device(peerDev));
  if (canAccessPeer == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *canAccessPeer = dev != peerDev ? 1 : 0;  // all simulated devices share the host's memory
  return CUDA_SUCCESS;
}

// Starting and stopping keep no state, so unpaired or repeated calls succeed as well. They still
// pass through logging, injected statuses and the initialisation check.
CUresult cuProfilerStart() {
  SIMDEV_ENTER();
  SIMDEV_REQUIRE_INIT();
  return CUDA_SUCCESS;
}

CUresult cuProfilerStop() {
  SIMDEV_ENTER();
  SIMDEV_REQUIRE_INIT();
  return CUDA_SUCCESS;
}

SIMDEV_EXPORTS_END
