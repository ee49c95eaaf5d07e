// NVIDIA's driver stub library (the toolkit's lib64/stubs/libcuda.so), opened through our loader.
// The stub answers every call, cuGetErrorString and cuGetErrorName included, with
// CUDA_ERROR_STUB_LIBRARY (34) and no text.
#include <gtest/gtest.h>

#include <sstream>

#include "gpu/driver/result/error.h"
#include "gpu/driver/result/result.h"
#include "gpu/driver/sys/status.h"

namespace pelmo::gpu::driver {
namespace {

// The code's name still prints because it does not depend on the driver; the description falls
// back since the stub's cuGetErrorString fails too.
constexpr const char* kPrinted =
    R"(DriverError(CUDA_ERROR_STUB_LIBRARY, "<Failure when calling cuGetErrorString()>"))";

TEST(NvidiaDriverStub, InitFailsWithTheStubLibraryCode) {
  const auto init = result::init();
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(init.error().status(), sys::CUDA_ERROR_STUB_LIBRARY);
  EXPECT_EQ(init.error().code(), 34);
  EXPECT_EQ(to_string(init.error()), kPrinted);
  std::ostringstream streamed;
  streamed << init.error();
  EXPECT_EQ(streamed.str(), kPrinted);
}

// The error is built by hand from a code the stub never returned, so the two codes can be told
// apart: the queries report 34, while the printed form keeps CUDA_ERROR_OUT_OF_MEMORY and loses
// only its description.
TEST(NvidiaDriverStub, NameAndDescriptionQueriesFailWithTheStubCode) {
  const result::DriverError error(sys::CUDA_ERROR_OUT_OF_MEMORY);
  ASSERT_FALSE(error.error_name().has_value());
  EXPECT_EQ(error.error_name().error().status(), sys::CUDA_ERROR_STUB_LIBRARY);
  ASSERT_FALSE(error.error_string().has_value());
  EXPECT_EQ(error.error_string().error().status(), sys::CUDA_ERROR_STUB_LIBRARY);
  EXPECT_EQ(
      to_string(error),
      R"(DriverError(CUDA_ERROR_OUT_OF_MEMORY, "<Failure when calling cuGetErrorString()>"))");
}

// A failing call need not have written its out value, so the status has to decide first.
TEST(NvidiaDriverStub, OperationsReturnTheStatusWithoutReadingOutValues) {
  const auto count = result::device::get_count();
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().status(), sys::CUDA_ERROR_STUB_LIBRARY);
  // Differs from having no current context, which is a success holding an empty value; here the
  // outer result itself is the error.
  const auto current = result::ctx::get_current();
  ASSERT_FALSE(current.has_value());
  EXPECT_EQ(current.error().status(), sys::CUDA_ERROR_STUB_LIBRARY);
}

}  // namespace
}  // namespace pelmo::gpu::driver
