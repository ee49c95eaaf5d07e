// The driver result layer and DriverError against a fake driver whose answers are fixed
// (fake_driver.cc).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

#include "common/panic.h"
#include "gpu/driver/result/error.h"
#include "gpu/driver/result/result.h"
#include "gpu/driver/sys/status.h"

namespace pelmo::gpu::driver {
namespace {

using result::DriverError;

// The fake's own symbols, looked up in the copy our loader opened.
template <class T>
T* fake_symbol(const char* name) {
  // RTLD_NOLOAD yields a handle only when the library is already resident, so some result-layer
  // call must have run first; before that the lookup gives null, which a caller must not
  // dereference. The dlclose drops just the reference taken here, and the symbol stays usable
  // while the loader keeps its own.
  void* handle = dlopen("libcuda.so", RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* symbol = dlsym(handle, name);
  dlclose(handle);
  return static_cast<T*>(symbol);
}

// The expected texts are raw strings, so escapes appear as printed: the fake's tab, newline and
// byte 1 come out as \t, \n and \x01. For PELMO_ERROR_OUT_OF_FUEL the fake's cuGetErrorString
// fails, so that description has to come from the layer itself.
TEST(FakeDriverPrinting, DescriptionQuotedEscapedOrReplaced) {
  const struct {
    sys::CUresult status;
    std::string_view printed;
  } kCases[] = {
      {sys::CUDA_ERROR_OUT_OF_MEMORY, R"(DriverError(CUDA_ERROR_OUT_OF_MEMORY, "out of memory"))"},
      {sys::CUDA_ERROR_INVALID_VALUE,
       R"(DriverError(CUDA_ERROR_INVALID_VALUE, "bad \"value\"\tat\\\n\x01"))"},
      // cuGetErrorString succeeds without a text, succeeds with an empty text (which is still
      // the driver's text), or fails.
      {sys::CUDA_ERROR_NOT_READY,
       R"(DriverError(CUDA_ERROR_NOT_READY, "<Failure when calling cuGetErrorString()>"))"},
      {sys::CUDA_ERROR_FILE_NOT_FOUND, R"(DriverError(CUDA_ERROR_FILE_NOT_FOUND, ""))"},
      {sys::CUDA_ERROR_LAUNCH_FAILED,
       R"(DriverError(CUDA_ERROR_LAUNCH_FAILED, "<Failure when calling cuGetErrorString()>"))"},
      // A code missing from the table prints as its number.
      {sys::CUresult{4321}, R"(DriverError(4321, "<Failure when calling cuGetErrorString()>"))"},
      {sys::PELMO_ERROR_OUT_OF_FUEL, R"(DriverError(PELMO_ERROR_OUT_OF_FUEL, "ran out of fuel"))"},
  };
  for (const auto& c : kCases) {
    const DriverError error(c.status);
    EXPECT_EQ(to_string(error), c.printed);
    // Streaming must give the same text as to_string, including the fallback and the escapes.
    std::ostringstream streamed;
    streamed << error;
    EXPECT_EQ(streamed.str(), c.printed);
  }
}

// A failed query yields a DriverError holding the status of the query, not the code being asked
// about.
TEST(FakeDriverPrinting, ErrorNameAndStringReportTheQueryFailure) {
  const DriverError out_of_memory(sys::CUDA_ERROR_OUT_OF_MEMORY);
  ASSERT_TRUE(out_of_memory.error_name().has_value());
  EXPECT_STREQ(*out_of_memory.error_name(), "CUDA_ERROR_OUT_OF_MEMORY");
  ASSERT_TRUE(out_of_memory.error_string().has_value());
  EXPECT_STREQ(*out_of_memory.error_string(), "out of memory");

  // The fake's cuGetErrorName and cuGetErrorString fail for this code with INVALID_VALUE.
  const DriverError launch_failed(sys::CUDA_ERROR_LAUNCH_FAILED);
  ASSERT_FALSE(launch_failed.error_name().has_value());
  EXPECT_EQ(launch_failed.error_name().error().status(), sys::CUDA_ERROR_INVALID_VALUE);
  ASSERT_FALSE(launch_failed.error_string().has_value());
  EXPECT_EQ(launch_failed.error_string().error().status(), sys::CUDA_ERROR_INVALID_VALUE);

  // Success without a text is not passed on as a null text.
  const DriverError not_ready(sys::CUDA_ERROR_NOT_READY);
  // CUDA_SUCCESS cannot serve as the error here, so a null name with a success status becomes
  // CUDA_ERROR_UNKNOWN.
  ASSERT_FALSE(not_ready.error_name().has_value());
  EXPECT_EQ(not_ready.error_name().error().status(), sys::CUDA_ERROR_UNKNOWN);
}

TEST(FakeDriverDeviceName, CutAtTheFirstZeroByteWithIllFormedUtf8Replaced) {
  const auto named = result::device::get_name(0);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, "Fake GPU");

  // The bytes ff and fe can never occur in UTF-8; each becomes its own U+FFFD (ef bf bd), so two
  // bad bytes turn into six.
  const auto bad = result::device::get_name(2);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(*bad, "GPU \xef\xbf\xbd\xef\xbf\xbd!");

  // Ordinal 9 fills the buffer with 'x' and no terminator before failing. The status must be
  // checked ahead of the search for a zero byte, or this would panic instead of returning the
  // error.
  const auto failed = result::device::get_name(9);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().status(), sys::CUDA_ERROR_INVALID_DEVICE);
}

// Device 1 reports success but leaves no terminator in the buffer. That surfaces as a thrown
// Panic, not as an error value.
TEST(FakeDriverDeviceName, NoZeroByteInTheBufferIsFatal) {
  try {
    (void)result::device::get_name(1);
    FAIL() << "expected a fatal failure";
  } catch (const Panic& panic) {
    EXPECT_TRUE(panic.message().starts_with("No null byte was present")) << panic.message();
  }
}

TEST(FakeDriverResults, NoCurrentContextAndUnfinishedEvent) {
  // Two layers: the outer value says the call succeeded, the inner one is empty because the fake
  // reports a null context.
  const auto current = result::ctx::get_current();
  ASSERT_TRUE(current.has_value());
  EXPECT_FALSE(current->has_value());

  // The fake ignores the event handle, so null will do. An unfinished event arrives as an error,
  // CUDA_ERROR_NOT_READY (600).
  const auto query = result::event::query(nullptr);
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error().status(), sys::CUDA_ERROR_NOT_READY);
  EXPECT_EQ(query.error().code(), 600);
}

TEST(FakeDriverResults, ArgumentsReachTheEntryPointInItsOrder) {
  // An arbitrary non-null handle: the fake stores it without dereferencing it.
  auto* stream = reinterpret_cast<sys::CUstream>(0x5000);
  // The wrapper takes stream then size, while cuMemAllocAsync takes size then stream; the recorded
  // values would expose a swap.
  const auto allocated = result::malloc_async(stream, 4096);
  ASSERT_TRUE(allocated.has_value());
  EXPECT_EQ(*allocated, 0x1000u);
  EXPECT_EQ(*fake_symbol<unsigned long long>("fake_last_bytes"), 4096u);
  EXPECT_EQ(*fake_symbol<void*>("fake_last_stream"), stream);

  const std::string path = "kernels/module.ptx";
  // Not zero-terminated at the view's end: the layer must pass its own terminated copy.
  const auto loaded = result::module::load(std::string_view(path).substr(0, 7));
  ASSERT_TRUE(loaded.has_value());
  // The view covers 7 characters and is followed by '/', so handing over its bare data pointer
  // would record "kernels/module.ptx".
  EXPECT_STREQ(fake_symbol<char>("fake_last_path"), "kernels");
}

TEST(FakeDriverResults, TextWithZeroByteIsRejectedBeforeTheDriver) {
  ASSERT_TRUE(result::ctx::get_current().has_value());  // loads the fake
  char* last_path = fake_symbol<char>("fake_last_path");
  ASSERT_NE(last_path, nullptr);
  // Clears whatever an earlier load recorded, so a path still empty after the call shows that
  // cuModuleLoad was not reached.
  last_path[0] = '\0';
  using namespace std::string_view_literals;
  const auto loaded = result::module::load("a\0b"sv);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().status(), sys::CUDA_ERROR_INVALID_VALUE);
  EXPECT_STREQ(last_path, "");
  // The view has length 2, so a zero byte in last place counts as well, although a C string would
  // read it as plain "f".
  const auto function = result::module::get_function(nullptr, "f\0"sv);
  ASSERT_FALSE(function.has_value());
  EXPECT_EQ(function.error().status(), sys::CUDA_ERROR_INVALID_VALUE);
}

}  // namespace
}  // namespace pelmo::gpu::driver
