/*
 * Checks that `panic` writes its report with the caller's location before throwing, and that the
 * exception carries the same message and line.
 */
#include "common/panic.h"

#include <gtest/gtest.h>

namespace pelmo {
namespace {

TEST(Panic, ReportsLocationThenThrowsWithMessage) {
  testing::internal::CaptureStderr();
  int line = 0;
  try {
    // Names the line directly below, so the `panic` call must stay right after this one.
    line = __LINE__ + 1;
    panic("Expected symbol in library: x");
    FAIL() << "panic returned";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "Expected symbol in library: x");
    EXPECT_EQ(p.where().line(), static_cast<unsigned>(line));
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("panic_test.cc:" + std::to_string(line)), std::string::npos) << err;
  EXPECT_NE(err.find("Expected symbol in library: x\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace pelmo
