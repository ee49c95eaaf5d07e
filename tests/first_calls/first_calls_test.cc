// Without a usable driver library, the device count and context creation fail as error values
// that a program can print; the loader's own report of the reason goes to standard error.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

// Without a driver there is no description to ask for: the printed form says so.
constexpr const char* kLoadFailure =
    "DriverError(CUDA_ERROR_SHARED_OBJECT_INIT_FAILED, \"<Failure when calling "
    "cuGetErrorString()>\")";

TEST(FirstCallsTest, AMissingOrIncompleteDriverIsAnErrorValue) {
  std::string pattern = (fs::temp_directory_path() / "pelmo-first-calls-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const struct {
    const char* stub;  // copied into the search folder as libcuda.so; none for an empty folder
    const char* reason;  // in the loader's report on standard error
  } kCases[] = {
      {nullptr, "Unable to dynamically load the \"cuda\" shared library"},
      {PELMO_TEST_INCOMPLETE_DRIVER, "Expected symbol in library"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reason);
    fs::remove(dir / "libcuda.so");
    if (c.stub != nullptr) fs::copy_file(c.stub, dir / "libcuda.so");
    // Through the loader with --inhibit-cache, so no driver installed on the machine is found.
    const auto child = pelmo::tests::run_child(
        {pelmo::tests::program_interpreter(), "--inhibit-cache", PELMO_TEST_FIRST_CALLS},
        {"LD_LIBRARY_PATH=" + dir.string()});
    ASSERT_EQ(child.exit_status, 0) << child.err;
    const std::string expected = std::string("device_count ") + kLoadFailure + "\ncreate " +
                                 kLoadFailure + "\n";
    EXPECT_EQ(child.out, expected + expected);
    EXPECT_NE(child.err.find(c.reason), std::string::npos) << child.err;
  }
  fs::remove_all(dir);
}

}  // namespace
