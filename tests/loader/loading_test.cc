// Loading of NVIDIA-shaped libraries by candidate name, observed in a child process that opens
// stub libraries from a temporary LD_LIBRARY_PATH folder through the real system loader.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "gpu/cublas/sys/library.h"
#include "gpu/curand/sys/library.h"
#include "gpu/driver/sys/library.h"
#include "gpu/nvrtc/sys/library.h"

namespace {

namespace fs = std::filesystem;
using pelmo::tests::lines_of;

// Tests compare this text whole, so the order of the 13 names matters. It is not the order of the
// attempts: the message starts with the plain libcurand.so, whereas the search opens
// libcurand.so.12 first.
constexpr const char kCurandNotFound[] =
    "panic Unable to dynamically load the \"curand\" shared library - searched for library "
    "names: [\"libcurand.so\", \"libcurand64.so\", \"libcurand64_12.so\", "
    "\"libcurand64_126.so\", \"libcurand64_126_0.so\", \"libcurand64_120_6.so\", "
    "\"libcurand64_10.so\", \"libcurand64_120_0.so\", \"libcurand64_9.so\", "
    "\"libcurand.so.12\", \"libcurand.so.11\", \"libcurand.so.10\", \"libcurand.so.1\"]. "
    "Ensure that `LD_LIBRARY_PATH` has the correct path to the installed library. If the "
    "shared library is present on the system under a different name than one of those listed "
    "above, please open a GitHub issue.";

// The outcome line of a call of a stub library's entry point: the library's "not supported"
// status (its descriptor).
template <class Library>
std::string not_supported_result() {
  // The status is printed as a number, so the enum value is converted to int before it is compared
  // with the probe's text.
  return "result " + std::to_string(static_cast<int>(Library::kNotSupported));
}

// What the probe printed: its outcome lines, and one line per dlopen attempt.
struct ProbeRun {
  std::vector<std::string> outcomes;
  std::vector<std::string> opens;
  std::string err;
};

// Each test gets a fresh temporary folder, which is the whole LD_LIBRARY_PATH of the probe. The
// names under which stubs are installed there decide which candidate can be opened, and probe()
// returns what the child then reported.
class LoadingTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the six X characters in place, so afterwards `pattern` holds the real
    // path of the new folder.
    std::string pattern = (fs::temp_directory_path() / "pelmo-loader-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Puts the stub `stub` (a file in the stub folder) into the search folder as `name`.
  void install(const std::string& stub, const std::string& name) {
    fs::copy_file(fs::path(PELMO_TEST_STUB_DIR) / stub, dir_ / name);
  }

  ProbeRun probe(const std::vector<std::string>& args, int open_delay_ms = 0) {
    // The probe is started through the dynamic loader itself because --inhibit-cache is an option
    // of the loader. It keeps libraries listed in the system's loader cache from being found that
    // way.
    std::vector<std::string> argv = {pelmo::tests::program_interpreter(), "--inhibit-cache",
                                     PELMO_TEST_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"LD_LIBRARY_PATH=" + dir_.string(),
                                    "PROBE_OPEN_DELAY_MS=" + std::to_string(open_delay_ms)};
    pelmo::tests::ChildResult child = pelmo::tests::run_child(argv, env);
    // Status 0 is expected even when loading fails, since the probe prints such a failure as a
    // "panic" outcome line. A mismatch does not stop the function, so the lines collected so far
    // still reach the test.
    EXPECT_EQ(child.exit_status, 0) << child.err;
    ProbeRun run;
    run.err = child.err;
    // Lines are sorted by their prefix, and each list keeps the order of printing, which lets
    // tests check the order of attempts by index.
    for (std::string& line : lines_of(child.out)) {
      (line.starts_with("open ") ? run.opens : run.outcomes).push_back(std::move(line));
    }
    return run;
  }

  fs::path dir_;
};

// Checks the half-open range from `from` up to but not including `to`. The list must hold at least
// `to` lines, or the iterators run past its end.
bool all_failed(const std::vector<std::string>& opens, std::size_t from, std::size_t to) {
  return std::all_of(opens.begin() + from, opens.begin() + to,
                     [](const std::string& line) { return line.ends_with(" failed"); });
}

// The only stub carries the last candidate name, so the 12 names at indexes 0 to 11 must fail
// before index 12 succeeds. The spot checks show the versioned names coming before the plain
// libcublas.so.
TEST_F(LoadingTest, FindsLibraryAtTheLastCandidate) {
  install("libcublas.so", "libcublas64_9.so");
  const ProbeRun run = probe({"call", "cublas"});
  EXPECT_EQ(run.outcomes,
            std::vector<std::string>{not_supported_result<pelmo::gpu::cublas::sys::Library>()});
  // This is an assertion that ends the test, because the checks below index up to 12.
  ASSERT_EQ(run.opens.size(), 13u);
  EXPECT_TRUE(all_failed(run.opens, 0, 12));
  EXPECT_EQ(run.opens[0], "open libcublas.so.12 failed");
  EXPECT_EQ(run.opens[3], "open libcublas.so.1 failed");
  EXPECT_EQ(run.opens[4], "open libcublas.so failed");
  EXPECT_EQ(run.opens[12], "open libcublas64_9.so ok");
}

// An unversioned name that belongs to another generation (here a library lacking an entry point
// of our list) loses to the versioned name of ours.
TEST_F(LoadingTest, PrefersTheVersionedNames) {
  // The incomplete stub takes the plain name, which is tried after the versioned ones. The search
  // stops at libcurand.so.10, its third attempt, and so never opens it.
  fs::copy_file(fs::path(PELMO_TEST_STUB_DIR) / "partial" / "libcurand_partial.so",
                dir_ / "libcurand.so");
  install("libcurand.so", "libcurand.so.10");
  const ProbeRun run = probe({"call", "curand"});
  EXPECT_EQ(run.outcomes,
            std::vector<std::string>{not_supported_result<pelmo::gpu::curand::sys::Library>()});
  EXPECT_EQ(run.opens, (std::vector<std::string>{"open libcurand.so.12 failed",
                                                 "open libcurand.so.11 failed",
                                                 "open libcurand.so.10 ok"}));
}

// The libcuda names fill indexes 0 to 12 and the libnvcuda names start at 13. The installed name
// is the sixth of that second group, at index 18, which makes 19 attempts.
TEST_F(LoadingTest, DriverFallsBackToNvcudaNames) {
  install("libcuda.so", "libnvcuda64.so");
  const ProbeRun run = probe({"call", "driver"});
  EXPECT_EQ(run.outcomes,
            std::vector<std::string>{not_supported_result<pelmo::gpu::driver::sys::Library>()});
  ASSERT_EQ(run.opens.size(), 19u);
  EXPECT_TRUE(all_failed(run.opens, 0, 18));
  EXPECT_EQ(run.opens[3], "open libcuda.so.1 failed");
  EXPECT_EQ(run.opens[12], "open libcuda64_9.so failed");
  EXPECT_EQ(run.opens[13], "open libnvcuda.so.12 failed");
  EXPECT_EQ(run.opens[18], "open libnvcuda64.so ok");
}

// Nothing is installed, so every candidate is tried: 13 names for curand, and 26 for the driver,
// whose list covers both libcuda and libnvcuda.
TEST_F(LoadingTest, MissingLibraryMessageListsEveryCandidate) {
  const ProbeRun curand = probe({"call", "curand"});
  EXPECT_EQ(curand.outcomes, std::vector<std::string>{kCurandNotFound});
  EXPECT_EQ(curand.opens.size(), 13u);
  EXPECT_NE(curand.err.find("Unable to dynamically load"), std::string::npos)
      << "the failure is reported on standard error first";

  const ProbeRun driver = probe({"call", "driver"});
  ASSERT_EQ(driver.outcomes.size(), 1u);
  const std::string& message = driver.outcomes[0];
  EXPECT_TRUE(
      message.starts_with("panic Unable to dynamically load the \"cuda\" shared library - "
                          "searched for library names: [\"libcuda.so\", "))
      << message;
  // This pins the place in the message where the libcuda names end and the libnvcuda names begin.
  EXPECT_NE(message.find("\"libcuda.so.1\", \"libnvcuda.so\", "), std::string::npos) << message;
  EXPECT_NE(message.find(", \"libnvcuda.so.1\"]. Ensure that"), std::string::npos) << message;
  EXPECT_EQ(driver.opens.size(), 26u);
}

TEST_F(LoadingTest, LibraryLackingAnEntryPointFailsAndIsReleased) {
  // One stub lacks curandGenerateNormal; the other resolves curandSetStream to a null address
  // without an error, which must count as missing too (such a slot would be called).
  const struct {
    const char* stub;
    const char* detail;
  } kCases[] = {
      {"libcurand_partial.so", "curandGenerateNormal"},
      {"libcurand_null.so", "dlsym(curandSetStream) gave a null address without an error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stub);
    // The folder is emptied for each case because copy_file() reports an error when its target
    // exists, and both cases use the same two names.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    fs::copy_file(fs::path(PELMO_TEST_STUB_DIR) / "partial" / c.stub, dir_ / "libcurand.so.10");
    install("libcurand.so", "libcurand.so");  // complete, but never reached
    // In this mode the probe adds a second outcome line telling whether the named library is still
    // loaded after the failed call.
    const ProbeRun run = probe({"still-loaded", "curand", "libcurand.so.10"});
    ASSERT_EQ(run.outcomes.size(), 2u);
    EXPECT_TRUE(run.outcomes[0].starts_with("panic Expected symbol in library: "))
        << run.outcomes[0];
    EXPECT_NE(run.outcomes[0].find(c.detail), std::string::npos) << run.outcomes[0];
    EXPECT_EQ(run.outcomes[1], "loaded no");
    // The search ends at the first library that opens, even if it then proves unusable, so the
    // complete libcurand.so is not tried.
    EXPECT_EQ(run.opens, (std::vector<std::string>{"open libcurand.so.12 failed",
                                                   "open libcurand.so.11 failed",
                                                   "open libcurand.so.10 ok"}));
  }
}

TEST_F(LoadingTest, InstallingTheLibraryAfterAFailedLoadMakesTheNextCallSucceed) {
  const std::string installed = (dir_ / "libcurand.so.10").string();
  // The probe is given the stub's path and its destination, so the file appears between two calls
  // of one process. This shows that a failed load is not remembered.
  const ProbeRun run =
      probe({"install", "curand", std::string(PELMO_TEST_STUB_DIR) + "/libcurand.so", installed});
  ASSERT_EQ(run.outcomes.size(), 2u);
  EXPECT_EQ(run.outcomes[0], kCurandNotFound);
  EXPECT_EQ(run.outcomes[1], not_supported_result<pelmo::gpu::curand::sys::Library>());
  // The first call tries all 13 names and the second needs three, so indexes 13 and 14 fail again
  // and 15 succeeds.
  ASSERT_EQ(run.opens.size(), 13u + 3u);
  EXPECT_TRUE(all_failed(run.opens, 0, 15));
  EXPECT_EQ(run.opens[13], "open libcurand.so.12 failed") << "the second attempt starts over";
  EXPECT_EQ(run.opens[15], "open libcurand.so.10 ok");
}

// The delay of 200 ms per open gives the eight threads time to meet during the first load. All of
// them must get the stub's status from a single open.
TEST_F(LoadingTest, ConcurrentFirstCallsLoadOnce) {
  install("libnvrtc.so", "libnvrtc.so.12");
  const ProbeRun run = probe({"threads", "nvrtc", "8"}, /*open_delay_ms=*/200);
  EXPECT_EQ(run.outcomes,
            std::vector<std::string>(8, not_supported_result<pelmo::gpu::nvrtc::sys::Library>()));
  EXPECT_EQ(run.opens, std::vector<std::string>{"open libnvrtc.so.12 ok"});
}

TEST_F(LoadingTest, ConcurrentCallersEachRetryAfterAFailedLoad) {
  const ProbeRun run = probe({"threads", "nvrtc", "8"}, /*open_delay_ms=*/1);
  ASSERT_EQ(run.outcomes.size(), 8u);
  for (const std::string& outcome : run.outcomes) {
    EXPECT_TRUE(outcome.starts_with("panic Unable to dynamically load the \"nvrtc\"")) << outcome;
  }
  EXPECT_EQ(run.opens.size(), 8u * 13u);
  EXPECT_TRUE(all_failed(run.opens, 0, run.opens.size()));
}

// No stub is installed, so the wrapped call fails to load its library, yet the probe must still
// report 40 units of fuel and a changed signature. The signature is only compared with 0, so its
// exact value is free to change.
TEST_F(LoadingTest, MeteredWrapperChargesWhenLoadingFails) {
  const ProbeRun run = probe({"meter"});
  ASSERT_EQ(run.outcomes.size(), 3u);
  EXPECT_TRUE(run.outcomes[0].starts_with("panic Unable to dynamically load the \"cublas\""));
  EXPECT_EQ(run.outcomes[1], "fuel 40");
  EXPECT_NE(run.outcomes[2], "signature 0");
}

}  // namespace
