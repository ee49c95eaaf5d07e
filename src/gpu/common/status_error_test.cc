// The behaviour every library's error value shares, checked for all six types at once. None of
// it needs a library: no test here loads one.
#include "gpu/common/status_error.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>

#include "common/panic.h"
#include "gpu/cublas/result/error.h"
#include "gpu/cublaslt/result/error.h"
#include "gpu/curand/result/error.h"
#include "gpu/driver/result/error.h"
#include "gpu/driver/sys/sys.h"
#include "gpu/nvrtc/result/error.h"
#include "gpu/runtime/result/error.h"

namespace pelmo::gpu {
namespace {

using AllErrors = std::tuple<driver::result::DriverError, runtime::result::RuntimeError,
                             cublas::result::CublasError, cublaslt::result::CublasError,
                             curand::result::CurandError, nvrtc::result::NvrtcError>;

// Calls `check` once for each type in `AllErrors`. The type travels inside a `std::type_identity`,
// so no error value has to be built just to name it.
template <class F>
void for_each_error_type(F&& check) {
  // The fold over the comma operator runs the calls in tuple order.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (check(std::type_identity<std::tuple_element_t<I, AllErrors>>{}), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<AllErrors>>{});
}

// Lets the tests write codes as plain numbers, including ones for which a library has no name.
template <class Error>
typename Error::status_type status(int code) {
  return static_cast<typename Error::status_type>(code);
}

TEST(StatusError, HoldsOneNonSuccessStatusAndIsCheapToCopy) {
  for_each_error_type([]<class Error>(std::type_identity<Error>) {
    // These two are checked at compile time: an error holds its status and nothing else, so
    // storing, say, the source location in it would stop the build.
    static_assert(std::is_trivially_copyable_v<Error>);
    static_assert(sizeof(Error) == sizeof(int));
    const Error error(status<Error>(7));
    const Error copy = error;
    EXPECT_EQ(copy.code(), 7) << Error::kTypeName;
    EXPECT_EQ(copy, error);
    EXPECT_FALSE(copy == Error(status<Error>(8)));
    // Zero reaches `panic`, which prints before it throws, so a passing run still writes a report
    // to standard error for each type.
    EXPECT_THROW(Error(status<Error>(0)), Panic) << Error::kTypeName;
  });
}

// Both types print as `CublasError`, so only the type system keeps them apart. The checks run at
// compile time and the body does nothing when executed.
TEST(StatusError, TwoCublasErrorTypesAreDistinct) {
  static_assert(!std::is_same_v<cublas::result::CublasError, cublaslt::result::CublasError>);
  static_assert(!std::is_convertible_v<cublas::result::CublasError, cublaslt::result::CublasError>);
}

TEST(StatusConversion, ZeroIsSuccessAnythingElseTheErrorHoldingIt) {
  // `to_result` arrives as a lambda that selects one library's conversion, and `error_type` only
  // carries the error type that conversion has to produce.
  const auto check = [](auto to_result, auto error_type) {
    using Error = typename decltype(error_type)::type;
    EXPECT_TRUE(to_result(status<Error>(0)).has_value()) << Error::kTypeName;
    // Only 0 means success: a negative or a large code has to come back as an error holding that
    // same number.
    for (int code : {1, 13, 999, 1000, -1}) {
      const std::expected<void, Error> result = to_result(status<Error>(code));
      // A failure here leaves only the lambda, so the remaining libraries are still checked.
      ASSERT_FALSE(result.has_value()) << Error::kTypeName << " " << code;
      EXPECT_EQ(result.error().code(), code);
    }
  };
  check([](auto s) { return driver::result::to_result(s); },
        std::type_identity<driver::result::DriverError>{});
  check([](auto s) { return runtime::result::to_result(s); },
        std::type_identity<runtime::result::RuntimeError>{});
  check([](auto s) { return cublas::result::to_result(s); },
        std::type_identity<cublas::result::CublasError>{});
  check([](auto s) { return cublaslt::result::to_result(s); },
        std::type_identity<cublaslt::result::CublasError>{});
  check([](auto s) { return curand::result::to_result(s); },
        std::type_identity<curand::result::CurandError>{});
  check([](auto s) { return nvrtc::result::to_result(s); },
        std::type_identity<nvrtc::result::NvrtcError>{});
}

// Goes through `operator<<`, so that the streamed text can be compared with the form expected of
// `to_string`.
template <class Error>
std::string streamed(const Error& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

TEST(Printing, NameOnlyFormsAndTheOutOfFuelCode) {
  using cublas::sys::cublasStatus_t;
  // Covers both ways a status prints. Code 13 has a name in the cuBLAS table and prints as
  // `CUBLAS_STATUS_EXECUTION_FAILED`, but it has none in the NVRTC table and prints as
  // `NvrtcError(13)`. The out-of-fuel row also carries a quoted description.
  const struct {
    std::string printed;
    std::string expected;
  } kCases[] = {
      {to_string(cublas::result::CublasError(cublasStatus_t{13})),
       "CublasError(CUBLAS_STATUS_EXECUTION_FAILED)"},
      {to_string(cublas::result::CublasError(cublasStatus_t{15})),
       "CublasError(CUBLAS_STATUS_NOT_SUPPORTED)"},
      {to_string(cublaslt::result::CublasError(cublasStatus_t{16})),
       "CublasError(CUBLAS_STATUS_LICENSE_ERROR)"},
      {to_string(cublas::result::CublasError(cublasStatus_t{2})), "CublasError(2)"},
      {to_string(curand::result::CurandError(curand::sys::curandStatus_t{999})),
       "CurandError(CURAND_STATUS_INTERNAL_ERROR)"},
      {to_string(curand::result::CurandError(curand::sys::curandStatus_t{100})),
       "CurandError(CURAND_STATUS_VERSION_MISMATCH)"},
      {to_string(nvrtc::result::NvrtcError(nvrtc::sys::nvrtcResult{6})),
       "NvrtcError(NVRTC_ERROR_COMPILATION)"},
      {to_string(nvrtc::result::NvrtcError(nvrtc::sys::nvrtcResult{13})), "NvrtcError(13)"},
      {to_string(driver::result::DriverError(driver::sys::PELMO_ERROR_OUT_OF_FUEL)),
       R"(DriverError(PELMO_ERROR_OUT_OF_FUEL, "ran out of fuel"))"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.printed, c.expected);
}

TEST(Printing, DisplayAndDebugFormsAreOneText) {
  // The error type from `cublaslt` takes its status from `cublas::sys`, so its names come out with
  // the `CUBLAS_` prefix.
  EXPECT_EQ(streamed(cublaslt::result::CublasError(cublas::sys::CUBLAS_STATUS_ALLOC_FAILED)),
            "CublasError(CUBLAS_STATUS_ALLOC_FAILED)");
  EXPECT_EQ(streamed(curand::result::CurandError(curand::sys::CURAND_STATUS_TYPE_ERROR)),
            "CurandError(CURAND_STATUS_TYPE_ERROR)");
  EXPECT_EQ(streamed(nvrtc::result::NvrtcError(nvrtc::sys::NVRTC_ERROR_INVALID_OPTION)),
            "NvrtcError(NVRTC_ERROR_INVALID_OPTION)");
  EXPECT_EQ(streamed(driver::result::DriverError(driver::sys::PELMO_ERROR_OUT_OF_FUEL)),
            R"(DriverError(PELMO_ERROR_OUT_OF_FUEL, "ran out of fuel"))");
}

TEST(DriverError, OutOfFuelNamesItselfWithoutTheDriver) {
  const driver::result::DriverError error(driver::sys::PELMO_ERROR_OUT_OF_FUEL);
  // Asserted rather than expected, because the next line dereferences the result.
  ASSERT_TRUE(error.error_name().has_value());
  EXPECT_STREQ(*error.error_name(), "PELMO_ERROR_OUT_OF_FUEL");
  ASSERT_TRUE(error.error_string().has_value());
  EXPECT_STREQ(*error.error_string(), "ran out of fuel");
  EXPECT_EQ(to_string(error), R"(DriverError(PELMO_ERROR_OUT_OF_FUEL, "ran out of fuel"))");
  // Stands last so that a load caused by any of the calls above would show. It also needs that
  // nothing earlier in the same process has loaded the driver.
  EXPECT_FALSE(driver::sys::detail::cell.is_loaded()) << "the driver library was loaded";
}

TEST(StatusTables, CountsAndEndValues) {
  int driver_codes = 0;
  int runtime_codes = 0;
  int cublas_codes = 0;
  int curand_codes = 0;
  int nvrtc_codes = 0;
// Each included list is a series of `PELMO_STATUS(name, value)` entries, so defining the macro as
// an increment counts them. It has to be undefined after each list before it can be defined for
// the next counter.
#define PELMO_STATUS(name, value) ++driver_codes;
#include "gpu/driver/sys/status.inc"
#undef PELMO_STATUS
#define PELMO_STATUS(name, value) ++runtime_codes;
#include "gpu/runtime/sys/status.inc"
#undef PELMO_STATUS
#define PELMO_STATUS(name, value) ++cublas_codes;
#include "gpu/cublas/sys/status.inc"
#undef PELMO_STATUS
#define PELMO_STATUS(name, value) ++curand_codes;
#include "gpu/curand/sys/status.inc"
#undef PELMO_STATUS
#define PELMO_STATUS(name, value) ++nvrtc_codes;
#include "gpu/nvrtc/sys/status.inc"
#undef PELMO_STATUS
  // Adding or removing an entry in a list requires changing its count here; a dropped or doubled
  // entry is caught the same way.
  EXPECT_EQ(driver_codes, 98);
  EXPECT_EQ(runtime_codes, 132);
  EXPECT_EQ(cublas_codes, 10);
  EXPECT_EQ(curand_codes, 13);
  EXPECT_EQ(nvrtc_codes, 13);
  EXPECT_EQ(driver::sys::status_name(driver::sys::cudaError_enum{915}),
            "CUDA_ERROR_INVALID_RESOURCE_CONFIGURATION");
  // A code without an entry gives an empty name, which is what makes the printed forms fall back
  // to the number.
  EXPECT_EQ(driver::sys::status_name(driver::sys::cudaError_enum{916}), "");
  // The runtime's codes are not contiguous: 10000 has a name although the table holds only 132
  // entries.
  EXPECT_EQ(runtime::sys::status_name(runtime::sys::cudaError{10000}), "cudaErrorApiFailureBase");
  EXPECT_EQ(runtime::sys::status_name(runtime::sys::cudaError{999}), "cudaErrorUnknown");
  EXPECT_EQ(nvrtc::sys::status_name(nvrtc::sys::nvrtcResult{12}),
            "NVRTC_ERROR_TIME_FILE_WRITE_FAILED");
}

}  // namespace
}  // namespace pelmo::gpu
