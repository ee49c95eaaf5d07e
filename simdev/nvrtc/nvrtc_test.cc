// The simulated NVRTC, called through the GPU layer's loader and wrappers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simdev/testing.h"
#include "gpu/nvrtc/sys/status.h"
#include "gpu/nvrtc/sys/sys.h"
#include "simdev/control.h"
#include "simdev/nvrtc_control.h"

namespace pelmo::gpu::nvrtc::sys {
namespace {

// Fixture that resets the simulator before each test, so that checks on recorded calls and options
// concern the current test, and destroys the programs created through program().
class Nvrtc : public ::testing::Test {
 protected:
  void SetUp() override { simdev_reset(); }

  // Creates a program of `source`; destroyed at the end of the test.
  nvrtcProgram program(const char* source, const char* name = nullptr) {
    // The handle is kept for TearDown, which expects its destruction to succeed. A test that
    // destroys a program itself must therefore create it with nvrtcCreateProgram, as
    // RefusesBadHandlesAndInputs does.
    nvrtcProgram prog = nullptr;
    EXPECT_EQ(nvrtcCreateProgram(&prog, source, name, 0, nullptr, nullptr), NVRTC_SUCCESS);
    programs_.push_back(prog);
    return prog;
  }
  void TearDown() override {
    // Taken by reference because nvrtcDestroyProgram writes null into the handle it is given.
    for (nvrtcProgram& prog : programs_) EXPECT_EQ(nvrtcDestroyProgram(&prog), NVRTC_SUCCESS);
  }

  // Fetches the PTX or the log as a client would: ask for the size, then copy into a buffer of
  // that size. The size includes the terminator, which is checked and then removed from the
  // returned string.
  static std::string text(nvrtcProgram prog, bool ptx) {
    size_t size = 0;
    EXPECT_EQ(ptx ? nvrtcGetPTXSize(prog, &size) : nvrtcGetProgramLogSize(prog, &size),
              NVRTC_SUCCESS);
    // Filled with a nonzero byte, so that a copy which left out the terminator would fail the
    // check on the last character.
    std::string out(size, '\x7f');
    EXPECT_EQ(ptx ? nvrtcGetPTX(prog, out.data()) : nvrtcGetProgramLog(prog, out.data()),
              NVRTC_SUCCESS);
    EXPECT_EQ(out.back(), '\0');
    out.pop_back();
    return out;
  }

  std::vector<nvrtcProgram> programs_;
};

TEST(NvrtcLoader, ResolvesEveryEntryPointInTheSimulatedLibrary) {
  const Lib& lib = culib();
  // Expands the entry point list into pairs of name and loaded address, so a new entry is covered
  // without editing this table.
  const std::vector<std::pair<const char*, void*>> slots = {
#define PELMO_ENTRY(ret, name, params, args) {#name, reinterpret_cast<void*>(lib.name)},
#include "gpu/nvrtc/sys/entry_points.inc"
#undef PELMO_ENTRY
  };
  // Pins the length of the list; adding or removing an entry point means changing this number too.
  EXPECT_EQ(slots.size(), 21u);
  simdev::testing::expect_resolved_in(slots, "libnvrtc.so");
}

TEST_F(Nvrtc, CompilationRecordsItsOptionsAndProducesPtxOfTheSource) {
  nvrtcProgram prog =
      program(R"(extern "C" __global__ void saxpy(float a, float* x) {})", "saxpy.cu");
  // The blank inside a path and the repeated --include-path matter: the record must keep each
  // option whole, in order and with its duplicates.
  const std::vector<std::string> options = {"--ftz=false",
                                            "--fmad=true",
                                            "--maxrregcount=64",
                                            "--include-path=/opt/a b",
                                            "--include-path=/opt/c",
                                            "--gpu-architecture=compute_86",
                                            "-DN=4"};
  // Borrows the characters of `options`, which must stay unchanged until the compile call returns.
  std::vector<const char*> pointers;
  for (const std::string& o : options) pointers.push_back(o.c_str());
  ASSERT_EQ(nvrtcCompileProgram(prog, static_cast<int>(pointers.size()), pointers.data()),
            NVRTC_SUCCESS);
  EXPECT_EQ(simdev::control::nvrtc_last_options(), options);
  const auto calls = simdev::control::calls("nvrtcCompileProgram");
  ASSERT_EQ(calls.size(), 1u);
  // The call record holds the number of options; their texts are read through nvrtc_last_options.
  EXPECT_EQ(calls[0].num("options"), options.size());

  const std::string ptx = text(prog, true);
  EXPECT_NE(ptx.find(".entry saxpy("), std::string::npos) << ptx;
  // The architecture is given as compute_86, but the PTX names the matching sm_86 target.
  EXPECT_NE(ptx.find(".target sm_86"), std::string::npos) << ptx;
  EXPECT_EQ(text(prog, false), "");
}

TEST_F(Nvrtc, ErrorDirectiveFailsCompilationAndTheLogHasTheLine) {
  nvrtcProgram prog = program("__global__ void k() {}\n#error unsupported tile size\n");
  const char* options[] = {"--gpu-architecture=compute_75"};
  EXPECT_EQ(nvrtcCompileProgram(prog, 1, options), NVRTC_ERROR_COMPILATION);
  const std::string log = text(prog, false);
  EXPECT_NE(log.find("default_program(2)"), std::string::npos) << log;
  EXPECT_NE(log.find("#error unsupported tile size"), std::string::npos) << log;
  // NVIDIA's NVRTC answers the empty text after a failed compilation.
  size_t size = 0;
  // A failed compilation is no error for the PTX getters: the size is 1, for the terminator alone.
  EXPECT_EQ(nvrtcGetPTXSize(prog, &size), NVRTC_SUCCESS);
  EXPECT_EQ(size, 1u);
  // Prefilled with a visible character, so a zero in the first place shows that nvrtcGetPTX really
  // wrote it.
  char ptx[2] = {'x', 'x'};
  EXPECT_EQ(nvrtcGetPTX(prog, ptx), NVRTC_SUCCESS);
  EXPECT_EQ(ptx[0], '\0');
  // The options are recorded even though the compilation failed.
  EXPECT_EQ(simdev::control::nvrtc_last_options(), std::vector<std::string>{options[0]});

  nvrtcProgram bad_option = program("");
  const char* unknown[] = {"--frobnicate"};
  EXPECT_EQ(nvrtcCompileProgram(bad_option, 1, unknown), NVRTC_ERROR_INVALID_OPTION);
  EXPECT_NE(text(bad_option, false).find("--frobnicate"), std::string::npos);
}

TEST_F(Nvrtc, RefusesBadHandlesAndInputs) {
  nvrtcProgram prog = program("");
  nvrtcProgram destroyed = nullptr;
  ASSERT_EQ(nvrtcCreateProgram(&destroyed, "", "x", 0, nullptr, nullptr), NVRTC_SUCCESS);
  // Keeps the old handle value, since destroying sets `destroyed` to null and the cases below need
  // a stale handle.
  nvrtcProgram copy = destroyed;
  ASSERT_EQ(nvrtcDestroyProgram(&destroyed), NVRTC_SUCCESS);
  EXPECT_EQ(destroyed, nullptr);
  size_t size = 0;
  const char* null_option[] = {nullptr};
  const char* header_names[] = {"a.h"};
  // The calls run while the table is initialised, in the order written; the loop afterwards only
  // compares results. The order matters for `copy`, which must still hold the stale handle in the
  // first three cases before it serves as an output of the refused creations.
  const struct {
    const char* what;
    nvrtcResult got, want;
  } cases[] = {
      {"destroyed program", nvrtcCompileProgram(copy, 0, nullptr), NVRTC_ERROR_INVALID_PROGRAM},
      {"destroyed twice", nvrtcDestroyProgram(&copy), NVRTC_ERROR_INVALID_PROGRAM},
      {"log of destroyed", nvrtcGetProgramLogSize(copy, &size), NVRTC_ERROR_INVALID_PROGRAM},
      {"null source", nvrtcCreateProgram(&copy, nullptr, "x", 0, nullptr, nullptr),
       NVRTC_ERROR_INVALID_INPUT},
      {"headers without contents", nvrtcCreateProgram(&copy, "", "x", 1, nullptr, header_names),
       NVRTC_ERROR_INVALID_INPUT},
      {"negative option count", nvrtcCompileProgram(prog, -1, nullptr), NVRTC_ERROR_INVALID_INPUT},
      {"null option", nvrtcCompileProgram(prog, 1, null_option), NVRTC_ERROR_INVALID_INPUT},
      {"PTX before compiling (the empty text)", nvrtcGetPTXSize(prog, &size), NVRTC_SUCCESS},
      {"null size", nvrtcGetProgramLogSize(prog, nullptr), NVRTC_ERROR_INVALID_INPUT},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The refused compilations above returned before the compiler ran, so they left no log behind.
  EXPECT_EQ(text(prog, false), "");  // the log of an uncompiled program is empty
}

TEST_F(Nvrtc, NameExpressionsLowerAfterCompilation) {
  nvrtcProgram prog = program("template <int N> __global__ void tile() {}");
  const char* lowered = nullptr;
  // Added before compiling, as the entry is made then; the same text, with its `&`, is the key for
  // the lookups below.
  ASSERT_EQ(nvrtcAddNameExpression(prog, "&tile<4>"), NVRTC_SUCCESS);
  EXPECT_EQ(nvrtcGetLoweredName(prog, "&tile<4>", &lowered),
            NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION);
  ASSERT_EQ(nvrtcCompileProgram(prog, 0, nullptr), NVRTC_SUCCESS);
  ASSERT_EQ(nvrtcGetLoweredName(prog, "&tile<4>", &lowered), NVRTC_SUCCESS);
  EXPECT_STREQ(lowered, "tile<4>");
  // "&tile<8>" was not added before compiling, so it is unknown even though the template could be
  // instantiated with 8.
  EXPECT_EQ(nvrtcGetLoweredName(prog, "&tile<8>", &lowered), NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID);
  EXPECT_EQ(nvrtcAddNameExpression(prog, "&tile<8>"),
            NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION);
}

TEST(NvrtcQueries, VersionArchitecturesAndErrorStrings) {
  int major = 0, minor = 0;
  ASSERT_EQ(nvrtcVersion(&major, &minor), NVRTC_SUCCESS);
  EXPECT_EQ(major, 12);
  EXPECT_EQ(minor, 6);
  int count = 0;
  ASSERT_EQ(nvrtcGetNumSupportedArchs(&count), NVRTC_SUCCESS);
  // Sized by the count query, because nvrtcGetSupportedArchs takes no length.
  std::vector<int> archs(static_cast<std::size_t>(count));
  ASSERT_EQ(nvrtcGetSupportedArchs(archs.data()), NVRTC_SUCCESS);
  EXPECT_NE(std::find(archs.begin(), archs.end(), 75), archs.end());
  EXPECT_STREQ(nvrtcGetErrorString(NVRTC_ERROR_COMPILATION), "NVRTC_ERROR_COMPILATION");
  // A value outside the status list gets the general text instead of a null pointer.
  EXPECT_STREQ(nvrtcGetErrorString(static_cast<nvrtcResult>(77)), "NVRTC_ERROR unknown");
}

}  // namespace
}  // namespace pelmo::gpu::nvrtc::sys
