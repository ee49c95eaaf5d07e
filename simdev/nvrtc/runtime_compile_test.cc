// The simulated NVRTC compiles real CUDA C++: a program with an error fails with the compiler's
// diagnostics, and a correct one gives PTX that the simulated driver loads as the module built
// from the source, its kernels metered on the device like any module's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/safe/launch/launch.h"
#include "gpu/nvrtc/safe/program.h"

namespace pelmo::gpu::nvrtc::safe {
namespace {

#if !defined(PELMO_SIMDEV_NVRTC_COMPILES)
// GTEST_SKIP returns from the function it is expanded in, so this has to be a macro used directly
// in the test body. Wrapped in a helper function it would leave just the helper, and the test
// would go on.
#define SKIP_WITHOUT_COMPILER() GTEST_SKIP() << "no compiler for the simulated NVRTC in this build"
#else
// An expression without effect, so that the call sites can keep their semicolon in both builds.
#define SKIP_WITHOUT_COMPILER() static_cast<void>(0)
#endif

// The compile error of `source`, or an empty log when it compiles.
std::string compile_error_log(const char* source) {
  auto program = Program::create(source, "kernel.cu");
  EXPECT_TRUE(program) << program.error();
  // Compiling consumes the program: it is moved from here and must not be used afterwards.
  auto ptx = std::move(*program).compile(ProgramOptions{});
  if (ptx) return "";
  const auto* failed = std::get_if<compile_error::CompileError>(&ptx.error());
  EXPECT_NE(failed, nullptr) << ptx.error();
  // A non-void function cannot use ASSERT, so the failure is recorded above and a placeholder is
  // returned. "?" contains none of the expected diagnostics, so the caller's searches fail as
  // well.
  if (failed == nullptr) return "?";
  EXPECT_EQ(failed->nvrtc.status(), sys::NVRTC_ERROR_COMPILATION);
  return failed->log;
}

TEST(RuntimeCompilation, ErrorsInTheSourceAreCompilationErrorsWithTheDiagnostics) {
  SKIP_WITHOUT_COMPILER();
  const struct {
    const char* source;
    const char* diagnostic;
  } kCases[] = {
      {"extern \"C\" __global__ void k(int* x) { x[0] = missing; }", "undeclared identifier"},
      {"extern \"C\" __global__ void k(int* x) { x[0] = 1 }", "expected ';'"},
      {"extern \"C\" __global__ void k(int* x) { x[0] = 1; }\n"
       "extern \"C\" __global__ void finalize_kernel(unsigned long* a, unsigned long* b,\n"
       "                                             unsigned long* c) {}",
       "finalize_kernel"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    const std::string log = compile_error_log(c.source);
    EXPECT_NE(log.find(c.diagnostic), std::string::npos) << log;
    // The prefix is the name given to Program::create in the helper, so the diagnostics point at
    // the program and not at some temporary file.
    EXPECT_NE(log.find("kernel.cu:"), std::string::npos) << "names the program: " << log;
  }
}

TEST(RuntimeCompilation, ACompiledProgramRunsAsAMeteredModule) {
  SKIP_WITHOUT_COMPILER();
  constexpr const char* kSource = R"(
#include "simdev/kernel.h"
extern "C" __global__ void square(unsigned* x, unsigned n) {
  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) x[i] = x[i] * x[i];
}
SIMDEV_EXPORT_KERNEL(square);
)";
  auto program = Program::create(kSource, "square.cu");
  ASSERT_TRUE(program) << program.error();
  auto ptx = std::move(*program).compile(ProgramOptions{});
  ASSERT_TRUE(ptx) << ptx.error();
  // The text is copied out because it is used twice: searched for the entry, then handed to the
  // driver as the module.
  const std::string text = ptx->to_src();
  EXPECT_NE(text.find(".entry square("), std::string::npos);

  auto context = driver::safe::CudaContext::create(0);
  ASSERT_TRUE(context) << context.error();
  auto module = (*context)->load_module(driver::safe::ModuleText{text});
  ASSERT_TRUE(module) << module.error();
  auto square = (*module)->load_function("square");
  ASSERT_TRUE(square) << square.error();
  auto stream = (*context)->fuel_check_stream();
  auto values = stream->memcpy_stod(std::vector<std::uint32_t>{1, 2, 3, 4, 5});
  ASSERT_TRUE(values) << values.error();
  const std::uint32_t n = 5;
  auto args = stream->begin_launch(*square);
  args.add_write_arg(*values).add_value_arg(n);
  // One block of eight threads serves five values, so i runs from 0 to 7. The kernel's i < n test
  // keeps threads 5, 6 and 7 from writing past the array.
  ASSERT_TRUE(args.launch({{1, 1, 1}, {8, 1, 1}, 0}));
  EXPECT_EQ(stream->memcpy_dtov(*values).value(), (std::vector<std::uint32_t>{1, 4, 9, 16, 25}));
  // The kernel source above does not declare this global itself. It is read after the copy back
  // has shown the launch's results, so the fuel of that launch is already counted.
  auto fuel = (*module)->read_global<std::uint64_t>("finalize_fuel_used");
  ASSERT_TRUE(fuel) << fuel.error();
  EXPECT_GT(*fuel, 0u) << "the module's kernels are metered on the device";
}

}  // namespace
}  // namespace pelmo::gpu::nvrtc::safe
