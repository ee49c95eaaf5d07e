#include "gpu/driver/result/error.h"

#include "common/panic.h"
#include "gpu/common/text.h"
#include "gpu/driver/sys/sys.h"

namespace pelmo::gpu::driver::result {
namespace {

constexpr const char* kOutOfFuelName = "PELMO_ERROR_OUT_OF_FUEL";
constexpr const char* kOutOfFuelDescription = "ran out of fuel";

using TextQuery = sys::CUresult (*)(sys::CUresult, const char**);

// Calls `cuGetErrorName` or `cuGetErrorString`. A driver that reports success without a text is
// treated as failing with CUDA_ERROR_UNKNOWN, so callers never see a null text.
std::expected<const char*, DriverError> query_text(TextQuery query, sys::CUresult status) {
  const char* text = nullptr;
  const sys::CUresult queried = query(status, &text);
  if (queried != sys::CUDA_SUCCESS) return std::unexpected(DriverError(queried));
  if (text == nullptr) return std::unexpected(DriverError(sys::CUDA_ERROR_UNKNOWN));
  return text;
}

}  // namespace

std::expected<const char*, DriverError> DriverError::error_name() const {
  if (status() == sys::PELMO_ERROR_OUT_OF_FUEL) return kOutOfFuelName;
  return query_text(&sys::cuGetErrorName, status());
}

std::expected<const char*, DriverError> DriverError::error_string() const {
  if (status() == sys::PELMO_ERROR_OUT_OF_FUEL) return kOutOfFuelDescription;
  return query_text(&sys::cuGetErrorString, status());
}

std::string to_string(const DriverError& error) {
  // error_string() turns a null text into a failure, so a description it gives is printed as it
  // stands, an empty one included. Printing never fails: when the driver library cannot be
  // loaded (the error may well say so), the loader has reported why on standard error and the
  // description is the failure text.
  std::expected<const char*, DriverError> description =
      std::unexpected(DriverError(sys::CUDA_ERROR_UNKNOWN));
  try {
    description = error.error_string();
  } catch (const Panic&) {
  }
  return common::described_status_form(
      DriverError::kTypeName, sys::status_name(error.status()), error.code(),
      description.has_value() ? *description : "<Failure when calling cuGetErrorString()>");
}

}  // namespace pelmo::gpu::driver::result
