/*
 * Tests the option texts, the printed errors, the reading of Ptx and the lifetime of a Program.
 * The tests outside the fixture work on plain values and files and never call the compiler. Those
 * of ProgramTest run against a simulated NVRTC that logs its calls and can be told to fail, and
 * they compare the returned value with the logged calls to see that a program is destroyed once,
 * on success and on failure. The log is shared state, so it is reset around each of these tests
 * and cleared between steps that count again.
 */
#include "gpu/nvrtc/safe/program.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/panic.h"
#include "sim/owner_checks.h"
#include "gpu/nvrtc/result/result.h"
#include "gpu/nvrtc/sys/status.h"
#include "simdev/control.h"

namespace pelmo::gpu::nvrtc::safe {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// The name "scale" matters: a test looks for it in the compiled text.
constexpr std::string_view kKernel =
    "extern \"C\" __global__ void scale(float* x) { x[0] *= 2; }\n";

// The options of the simulated compiler's latest compilation, looked up in the library our loader
// opened.
std::vector<std::string> last_compile_options() {
  // RTLD_NOLOAD gives a handle only if the library is already loaded, so this helper must run
  // after a compilation; a null handle means that nothing has loaded the library yet.
  void* library = dlopen("libnvrtc.so", RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(library, nullptr);
  if (library == nullptr) return {};
  auto* count_of =
      reinterpret_cast<std::size_t (*)()>(dlsym(library, "simdev_nvrtc_last_option_count"));
  auto* option_at =
      reinterpret_cast<const char* (*)(std::size_t)>(dlsym(library, "simdev_nvrtc_last_option"));
  // This gives back only the reference taken above. The library was loaded before, so it stays
  // loaded and the two function pointers remain usable.
  dlclose(library);
  EXPECT_TRUE(count_of != nullptr && option_at != nullptr);
  std::vector<std::string> options;
  // A failed EXPECT does not leave the function, so the loop condition checks both pointers again
  // before calling through them.
  for (std::size_t i = 0; count_of && option_at && i < count_of(); ++i) {
    options.emplace_back(option_at(i));
  }
  return options;
}

// Runs `f` and returns the message of the Panic it throws. If `f` returns normally, the test is
// marked as failed and the result is empty; an exception of another type passes through.
template <class F>
std::string fatal_message(F&& f) {
  try {
    f();
  } catch (const Panic& panic) {
    return panic.message();
  }
  ADD_FAILURE() << "expected a fatal failure";
  return {};
}

NvrtcError error(sys::nvrtcResult status) { return NvrtcError(status); }

// The reset before a test gives it an empty call log, which the exact counts rely on; the reset
// after it keeps injected failures away from later tests.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { simdev_reset(); }
  void TearDown() override { simdev_reset(); }
  static std::size_t count(const char* entry) { return simdev_log_count(entry); }
};

TEST(ProgramOptions, TextsInTheCompilersOrder) {
  ProgramOptions options;
  options.ftz = false;
  options.force_fmad = true;
  options.maxrregcount = 64;
  options.include_paths = {"/opt/a", "include/b"};
  options.gpu_architecture = "compute_80";
  options.extra_options = {"-lineinfo", "--std=c++17"};
  // ftz is false but given, so it has a text; prec_sqrt, prec_div and fmad are unset and have
  // none. The single "--fmad=true" comes from force_fmad.
  EXPECT_EQ(options.build(), (std::vector<std::string>{
                                 "--ftz=false", "--fmad=true", "--maxrregcount=64",
                                 "--include-path=/opt/a", "--include-path=include/b",
                                 "--gpu-architecture=compute_80", "-lineinfo", "--std=c++17"}));

  ProgramOptions every_flag;
  every_flag.ftz = true;
  every_flag.prec_sqrt = false;
  every_flag.prec_div = true;
  every_flag.fmad = false;
  every_flag.force_fmad = true;
  // fmad and force_fmad do not replace one another: both texts appear, the forced one last.
  EXPECT_EQ(every_flag.build(),
            (std::vector<std::string>{"--ftz=true", "--prec-sqrt=false", "--prec-div=true",
                                      "--fmad=false", "--fmad=true"}));

  ProgramOptions not_forced;
  // Unlike the other flags, a false force_fmad adds no text at all.
  not_forced.force_fmad = false;
  EXPECT_TRUE(not_forced.build().empty());
  EXPECT_TRUE(ProgramOptions{}.build().empty());
}

TEST(CompileErrorPrinting, EveryForm) {
  namespace form = compile_error;
  // The expected texts with quotes are raw strings, so their backslashes are literal: a quote
  // inside an option must be printed as \" and the line break in the log as \n.
  const struct {
    CompileError error;
    std::string printed;
  } kCases[] = {
      {form::CreationError{error(sys::NVRTC_ERROR_OUT_OF_MEMORY)},
       "CreationError(NvrtcError(NVRTC_ERROR_OUT_OF_MEMORY))"},
      {form::CompileError{error(sys::NVRTC_ERROR_COMPILATION),
                          {"--ftz=true", "--include-path=a \"b\""},
                          "x.cu(1): error: boom\n"},
       R"(CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION), options: ["--ftz=true", )"
       R"("--include-path=a \"b\""], log: "x.cu(1): error: boom\n" })"},
      {form::CompileError{error(sys::NVRTC_ERROR_INVALID_OPTION), {}, ""},
       R"(CompileError { nvrtc: NvrtcError(NVRTC_ERROR_INVALID_OPTION), options: [], log: "" })"},
      {form::GetLogError{error(sys::NVRTC_ERROR_INVALID_PROGRAM)},
       "GetLogError(NvrtcError(NVRTC_ERROR_INVALID_PROGRAM))"},
      {form::GetPtxError{error(sys::NVRTC_ERROR_INVALID_PROGRAM)},
       "GetPtxError(NvrtcError(NVRTC_ERROR_INVALID_PROGRAM))"},
      {form::DestroyError{error(sys::NVRTC_ERROR_INTERNAL_ERROR)},
       "DestroyError(NvrtcError(NVRTC_ERROR_INTERNAL_ERROR))"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(to_string(c.error), c.printed);
    std::ostringstream streamed;
    streamed << c.error;
    EXPECT_EQ(streamed.str(), c.printed);
  }
}

TEST(PtxToSrc, EachFormAndItsFailures) {
  // The 'x' after the zero byte must be dropped; the next case has no zero byte and is used whole.
  EXPECT_EQ(Ptx::from_image({'.', 'v', 'e', 'r', '\0', 'x'}).to_src(), ".ver");
  EXPECT_EQ(Ptx::from_image({'a', 'b'}).to_src(), "ab");
  EXPECT_EQ(Ptx::from_src("// source").to_src(), "// source");
  // The byte 0xff occurs nowhere in valid UTF-8, so this image cannot be converted.
  EXPECT_TRUE(fatal_message([] {
                (void)Ptx::from_image({'\xff', '\0'}).to_src();
              }).starts_with("Unable to convert bytes to str."));

  const std::filesystem::path dir = ::testing::TempDir();
  const std::filesystem::path file = dir / "program_test.ptx";
  // The sv suffix keeps the text after the zero byte, which a plain C string would lose. The
  // temporary stream closes at the end of this statement, so the content is written before to_src
  // opens the file.
  std::ofstream(file, std::ios::binary) << "line one\nline \0two"sv;
  // A file is returned whole, zero byte included, whereas an image ends at its first zero.
  EXPECT_EQ(Ptx::from_file(file).to_src(), "line one\nline \0two"sv);
  std::filesystem::remove(file);
  // The file has just been removed, so opening it fails.
  EXPECT_TRUE(fatal_message([&] {
                (void)Ptx::from_file(file).to_src();
              }).starts_with("Unable to read ptx from file."));
  // On Linux a directory can be opened for reading and only the read fails, which exercises the
  // ferror check rather than the failed open.
  EXPECT_TRUE(fatal_message([&] {
                (void)Ptx::from_file(dir).to_src();
              }).starts_with("Unable to read ptx from file."));
}

TEST_F(ProgramTest, CompilePassesTheOptionsAndReturnsTheCompiledText) {
  ProgramOptions options;
  options.ftz = false;
  options.force_fmad = true;
  options.maxrregcount = 64;
  options.include_paths = {"/opt/a", "/opt/b"};
  options.gpu_architecture = "compute_80";
  options.extra_options = {"-lineinfo"};
  auto ptx = compile_ptx(kKernel, options);
  ASSERT_TRUE(ptx.has_value()) << ptx.error();
  EXPECT_EQ(last_compile_options(), options.build());
  EXPECT_NE(ptx->to_src().find("scale"), std::string::npos);
  EXPECT_NE(std::get_if<Ptx::Image>(&ptx->form()), nullptr);
  EXPECT_EQ(count("nvrtcCreateProgram"), 1u);
  // The program is already gone while `ptx` is still in use, so the image must own its bytes.
  EXPECT_EQ(count("nvrtcDestroyProgram"), 1u);
}

TEST_F(ProgramTest, CompilationErrorCarriesOptionsAndLogAndTheProgramIsDestroyed) {
  ProgramOptions options;
  options.ftz = true;
  options.extra_options = {"-DBOOM"};
  auto ptx = compile_ptx("#error boom\n", options);
  ASSERT_FALSE(ptx.has_value());
  const auto* failure = std::get_if<compile_error::CompileError>(&ptx.error().form());
  ASSERT_NE(failure, nullptr) << ptx.error();
  EXPECT_EQ(failure->nvrtc.status(), sys::NVRTC_ERROR_COMPILATION);
  EXPECT_EQ(failure->options, (std::vector<std::string>{"--ftz=true", "-DBOOM"}));
  EXPECT_NE(failure->log.find("boom"), std::string::npos) << failure->log;
  // The library's log buffer ends in a zero byte; compile has to cut it off before storing the
  // text.
  EXPECT_EQ(failure->log.find('\0'), std::string::npos);
  EXPECT_EQ(count("nvrtcDestroyProgram"), 1u);
}

TEST_F(ProgramTest, FailuresAfterCreationStillDestroyTheProgram) {
  // Creation and compilation succeed here and only the query for the PTX size fails, so the error
  // arises while the program exists.
  simdev_inject_failure("nvrtcGetPTXSize", 1, sys::NVRTC_ERROR_INVALID_PROGRAM, 1);
  auto ptx = compile_ptx(kKernel);
  ASSERT_FALSE(ptx.has_value());
  EXPECT_EQ(to_string(ptx.error()), "GetPtxError(NvrtcError(NVRTC_ERROR_INVALID_PROGRAM))");
  EXPECT_EQ(count("nvrtcDestroyProgram"), 1u);

  // A log that cannot be fetched after a failed compilation is fatal.
  simdev_log_clear();
  simdev_inject_failure("nvrtcGetProgramLogSize", 1, sys::NVRTC_ERROR_INVALID_PROGRAM, 1);
  // The message is the bare NvrtcError without a GetLogError around it, because compile panics
  // instead of returning that form.
  EXPECT_EQ(fatal_message([] { (void)compile_ptx("#error boom\n"); }),
            "NvrtcError(NVRTC_ERROR_INVALID_PROGRAM)");
  // The panic unwinds through compile, whose local Program destroys the handle on the way out.
  EXPECT_EQ(count("nvrtcDestroyProgram"), 1u);

  // So is an option holding a zero byte, which is never passed on.
  simdev_log_clear();
  ProgramOptions options;
  // The s suffix keeps the zero byte and the B; without it the option would be a plain "-DA" and
  // nothing would panic.
  options.extra_options = {"-DA\0B"s};
  EXPECT_FALSE(fatal_message([&] { (void)compile_ptx(kKernel, options); }).empty());
  EXPECT_EQ(count("nvrtcCompileProgram"), 0u);
  // The options are checked after the program has been created, so it still has to be destroyed
  // although it was never compiled.
  EXPECT_EQ(count("nvrtcDestroyProgram"), 1u);
}

TEST_F(ProgramTest, CreationFailures) {
  simdev_inject_failure("nvrtcCreateProgram", 1, sys::NVRTC_ERROR_OUT_OF_MEMORY, 1);
  auto ptx = compile_ptx(kKernel);
  ASSERT_FALSE(ptx.has_value());
  EXPECT_EQ(to_string(ptx.error()), "CreationError(NvrtcError(NVRTC_ERROR_OUT_OF_MEMORY))");

  // The failed creation above was a library call too; clearing the log lets the count of 0 below
  // prove that texts with a zero byte never reach the library.
  simdev_log_clear();
  const auto with_zero = Program::create("__global__ void f() {}\0junk"sv);
  ASSERT_FALSE(with_zero.has_value());
  EXPECT_EQ(with_zero.error().status(), sys::NVRTC_ERROR_INVALID_INPUT);
  EXPECT_FALSE(Program::create(kKernel, "a\0b"sv).has_value());
  EXPECT_EQ(count("nvrtcCreateProgram"), 0u);

  const auto named = Program::create(kKernel, "scale.cu");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(simdev::control::calls("nvrtcCreateProgram").at(0).arg("name"), "scale.cu");
  // Without a name the library gets none (a null name), and never any headers.
  const auto unnamed = Program::create(kKernel);
  ASSERT_TRUE(unnamed.has_value());
  const auto created = simdev::control::calls("nvrtcCreateProgram");
  // These are the named and the unnamed creation since the log was last cleared, so index 1 is the
  // unnamed one.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[1].arg("name"), "null");
  for (const auto& call : created) EXPECT_EQ(call.num("headers"), 0u);
}

TEST_F(ProgramTest, ReleaseFailureIsFatalAndMoveSelfMoveReleaseOnce) {
  auto program = Program::create(kKernel);
  ASSERT_TRUE(program.has_value());
  simdev_inject_failure("nvrtcDestroyProgram", 1, sys::NVRTC_ERROR_INVALID_PROGRAM, 1);
  EXPECT_EQ(fatal_message([&] { program->release(); }), "NvrtcError(NVRTC_ERROR_INVALID_PROGRAM)");
  // The handle is given up even though destroying it failed, so the destructor of `program` does
  // not try a second time.
  EXPECT_EQ(program->handle(), nullptr);

  // The shared ownership check receives ways to make a Program, to ask whether it holds a handle
  // and to release it, and the entry point whose calls are to be counted. Program cannot be
  // copied; dereferencing the temporary expected moves it out.
  testing::check_owner(
      "Program", [] { return *Program::create(kKernel); },
      [](const Program& p) { return p.handle() != nullptr; }, [](Program& p) { p.release(); },
      "nvrtcDestroyProgram");
}

}  // namespace
}  // namespace pelmo::gpu::nvrtc::safe
