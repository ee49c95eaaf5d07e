/*
 * Exercises compile() and kernel_names() directly, without program handles, by searching the PTX
 * and the log for expected pieces of text. The tests cover a successful compilation, the failure
 * on a `#error` line, and lists of option spellings given one at a time with an empty source. They
 * search rather than compare whole texts, so the rest of the PTX may change freely.
 */
#include "nvrtc/compiler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmo::simdev::nvrtc {
namespace {

using Outcome = CompileResult::Outcome;

// Three kernels in different shapes: a plain one, a template with a parenthesised attribute before
// its name, and one spread over several lines. `helper` is a `__device__` function and must not be
// taken for a kernel.
constexpr std::string_view kSource = R"(
extern "C" __global__ void scale(float* x, float a) { x[threadIdx.x] *= a; }
template <class T>
__global__ void __launch_bounds__(256, 2) fill(T* x) {}
__device__ float helper(float v) { return v; }
__global__ void
  spread_out
  (int n);
)";

TEST(Compile, SucceedsWithAnEntryPerKernelForTheChosenArchitecture) {
  const std::vector<std::string> options{"--gpu-architecture=compute_80", "--fmad=true",
                                         "-DTILE=16", "--include-path=/tmp", "-std=c++17"};
  CompileResult result = compile(kSource, "kernels.cu", options);
  ASSERT_EQ(result.outcome, Outcome::kSuccess) << result.log;
  EXPECT_EQ(result.log, "");
  EXPECT_NE(result.ptx.find(".target sm_80"), std::string::npos) << result.ptx;
  EXPECT_NE(result.ptx.find("\"kernels.cu\""), std::string::npos);
  for (const char* entry : {".entry scale(", ".entry fill(", ".entry spread_out("}) {
    EXPECT_NE(result.ptx.find(entry), std::string::npos) << entry << "\n" << result.ptx;
  }
  EXPECT_EQ(result.ptx.find("helper"), std::string::npos);
  EXPECT_EQ(kernel_names(kSource), (std::vector<std::string>{"scale", "fill", "spread_out"}));

  // Without an architecture option the target is sm_52, and an empty source still gives PTX.
  CompileResult default_arch = compile("", "p", {});
  EXPECT_NE(default_arch.ptx.find(".target sm_52"), std::string::npos);
}

TEST(Compile, ErrorDirectiveFailsWithItsLineInTheLog) {
  const std::string source = "__global__ void k() {}\n#if 1\n  #  error  tile too large \n#endif\n";
  CompileResult result = compile(source, "tiles", {});
  EXPECT_EQ(result.outcome, Outcome::kCompilationError);
  EXPECT_EQ(result.ptx, "");
  EXPECT_NE(result.log.find("tiles(3): catastrophic error: #error directive: tile too large\n"),
            std::string::npos)
      << result.log;
  EXPECT_NE(result.log.find("  #  error  tile too large"), std::string::npos);
  // Words that merely begin with "error" are not the directive (a build that compiles the source
  // refuses them as unknown directives, as NVRTC does, but not as #error).
  const CompileResult words = compile("#errors\n# error_code\n", "p", {});
  EXPECT_EQ(words.log.find("#error directive"), std::string::npos) << words.log;
}

TEST(Compile, RefusesUnknownOptionsAndBadValues) {
  // Refused for different reasons: a value that is no boolean, an unlisted architecture, a missing
  // number, a zero or malformed count, an unknown flag, missing dashes, and empty values.
  const char* bad[] = {"--ftz=yes",
                       "--gpu-architecture=compute_13",
                       "-arch=sm_",
                       "--maxrregcount=0",
                       "--maxrregcount=12x",
                       "--no-such-flag",
                       "ftz=true",
                       "--std=",
                       "-D"};
  for (const char* option : bad) {
    CompileResult result = compile("", "p", std::vector<std::string>{option});
    EXPECT_EQ(result.outcome, Outcome::kInvalidOption) << option;
    // The log has to quote the option, or a caller passing several could not tell which was
    // refused.
    EXPECT_NE(result.log.find(option), std::string::npos) << result.log;
  }
  const char* good[] = {"--ftz=false", "-arch=sm_90a",    "--maxrregcount=64",
                        "-G",          "-lineinfo",       "--use_fast_math",
                        "-Ifoo",       "--prec-div=true", "--relocatable-device-code=true"};
  for (const char* option : good) {
    EXPECT_EQ(compile("", "p", std::vector<std::string>{option}).outcome, Outcome::kSuccess)
        << option;
  }
}

}  // namespace
}  // namespace pelmo::simdev::nvrtc
