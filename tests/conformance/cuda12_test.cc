// Our loader, NVRTC objects and kernels against NVIDIA's CUDA 12 release libraries (the PyPI
// wheels that scripts/fetch-cuda12 unpacks) and the toolkit's ptxas:
//  - the runtime, NVRTC and cuRAND tables resolve every entry point in the CUDA 12 libraries;
//  - the challenge's kernels compile through Program/Ptx with the real NVRTC 12, and that PTX and
//    every PTX file the build makes with nvcc assemble with ptxas for sm_90;
//  - every kernel of the contract is an .entry with the parameter list of kernel_contract.h.
// The libraries are looked for in $PELMO_CUDA12_DIR/lib, else
// ${XDG_CACHE_HOME:-~/.cache}/pelmo/cuda12/lib; the process runs itself again with that folder
// alone on LD_LIBRARY_PATH, so that the loader's search finds those copies first. Without the
// folder (or without ptxas) the tests skip.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "challenges/vector_search/kernel_contract.h"
#include "gpu/curand/sys/sys.h"
#include "gpu/nvrtc/safe/program.h"
#include "gpu/nvrtc/sys/sys.h"
#include "gpu/runtime/sys/sys.h"
#include "support/target_command.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace gpu = pelmo::gpu;
namespace contract = pelmo::challenges::vector_search::kernels;

fs::path cuda12_lib_dir() {
  if (const char* dir = std::getenv("PELMO_CUDA12_DIR"); dir != nullptr && *dir != '\0') {
    return fs::path(dir) / "lib";
  }
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache != '\0') {
    return fs::path(cache) / "pelmo/cuda12/lib";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".cache/pelmo/cuda12/lib";
}

bool have_cuda12() {
  const fs::path dir = cuda12_lib_dir();
  // Libraries of another machine (x86-64 ones seen by an AArch64 build) are no use here.
  return pelmo::tests::built_for_this_machine(dir / "libcudart.so.12") &&
         pelmo::tests::built_for_this_machine(dir / "libnvrtc.so.12") &&
         pelmo::tests::built_for_this_machine(dir / "libcurand.so.10");
}

#define SKIP_WITHOUT_CUDA12()                                             \
  if (!have_cuda12()) {                                                   \
    GTEST_SKIP() << "CUDA 12 libraries not found in " << cuda12_lib_dir() \
                 << " (scripts/fetch-cuda12 fetches them)";               \
  }

// The file the loader opened for a table.
std::string opened_file(void* library) {
  link_map* map = nullptr;
  if (library == nullptr || dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    return "";
  }
  return map->l_name;
}

void expect_from_cuda12(const char* what, void* library) {
  const std::string file = opened_file(library);
  std::error_code ignored;
  EXPECT_EQ(fs::canonical(file, ignored).parent_path(), fs::canonical(cuda12_lib_dir(), ignored))
      << what << " was opened from " << file;
}

struct Slots {
  void* library = nullptr;
  std::size_t filled = 0;
  std::size_t total = 0;
};

// Each loads its table (a name that cannot be resolved is fatal) and counts the filled slots.
#define PELMO_ENTRY(ret, name, params, args) \
  ++s.total;                                 \
  s.filled += lib.name != nullptr ? 1 : 0;
Slots runtime_slots() {
  const auto& lib = gpu::runtime::sys::culib();
  Slots s{lib.library};
#include "gpu/runtime/sys/entry_points.inc"
  return s;
}
Slots nvrtc_slots() {
  const auto& lib = gpu::nvrtc::sys::culib();
  Slots s{lib.library};
#include "gpu/nvrtc/sys/entry_points.inc"
  return s;
}
Slots curand_slots() {
  const auto& lib = gpu::curand::sys::culib();
  Slots s{lib.library};
#include "gpu/curand/sys/entry_points.inc"
  return s;
}
#undef PELMO_ENTRY

TEST(Cuda12LibrariesTest, RuntimeNvrtcAndCurandResolveEveryEntryPoint) {
  SKIP_WITHOUT_CUDA12();
  const struct {
    const char* name;
    Slots slots;
  } kTables[] = {
      {"runtime", runtime_slots()},
      {"NVRTC", nvrtc_slots()},
      {"cuRAND", curand_slots()},
  };
  for (const auto& t : kTables) {
    ASSERT_NE(t.slots.library, nullptr) << t.name;
    expect_from_cuda12(t.name, t.slots.library);
    EXPECT_GT(t.slots.total, 0u);
    EXPECT_EQ(t.slots.filled, t.slots.total) << t.name;
    std::cout << t.name << ": " << t.slots.filled << "/" << t.slots.total
              << " entry points resolved in " << opened_file(t.slots.library) << "\n";
  }

  int runtime_version = 0;
  EXPECT_EQ(gpu::runtime::sys::cudaRuntimeGetVersion(&runtime_version), 0);
  EXPECT_EQ(runtime_version / 1000, 12);
  int major = 0, minor = 0;
  EXPECT_EQ(gpu::nvrtc::sys::nvrtcVersion(&major, &minor), 0);
  EXPECT_EQ(major, 12);
  int curand_version = 0;
  EXPECT_EQ(gpu::curand::sys::curandGetVersion(&curand_version), 0);
  EXPECT_EQ(curand_version / 1000, 10);
  std::cout << "cudaRuntimeGetVersion " << runtime_version << ", nvrtcVersion " << major << "."
            << minor << ", curandGetVersion " << curand_version << "\n";
}

// What NVIDIA's NVRTC answers for the PTX of a program that has none; the simulated NVRTC
// answers the same (simdev/nvrtc/nvrtc_test.cc).
TEST(Cuda12LibrariesTest, NvrtcGivesTheEmptyTextForAProgramWithoutPtx) {
  SKIP_WITHOUT_CUDA12();
  namespace nv = gpu::nvrtc::sys;
  nv::nvrtcProgram prog = nullptr;
  ASSERT_EQ(nv::nvrtcCreateProgram(&prog, "this is not C++", "bad.cu", 0, nullptr, nullptr),
            nv::NVRTC_SUCCESS);
  for (const bool compiled : {false, true}) {
    SCOPED_TRACE(compiled ? "after a failed compilation" : "before compiling");
    if (compiled) {
      EXPECT_EQ(nv::nvrtcCompileProgram(prog, 0, nullptr), nv::NVRTC_ERROR_COMPILATION);
    }
    std::size_t size = 0;
    EXPECT_EQ(nv::nvrtcGetPTXSize(prog, &size), nv::NVRTC_SUCCESS);
    EXPECT_EQ(size, 1u);
    char ptx[2] = {'x', 'x'};
    EXPECT_EQ(nv::nvrtcGetPTX(prog, ptx), nv::NVRTC_SUCCESS);
    EXPECT_EQ(ptx[0], '\0');
  }
  EXPECT_EQ(nv::nvrtcDestroyProgram(&prog), nv::NVRTC_SUCCESS);
}

// ---- PTX: assembling and reading kernel entries ----

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs ptxas for sm_90 on `ptx`; its exit status (and what it printed, shown on failure).
int assemble(const fs::path& ptx, std::string* output) {
  const fs::path cubin = ptx.string() + ".cubin";
  const fs::path log = ptx.string() + ".ptxas.log";
  std::vector<std::string> args = {PELMO_PTXAS, "-arch=sm_90",  "-v",
                                   "-o",        cubin.string(), ptx.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  *output = read_file(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Byte size of each parameter of `.entry name(...)`, in order; empty when there is no such entry.
std::vector<unsigned> entry_parameter_sizes(const std::string& ptx, const std::string& name) {
  const std::regex head("\\.entry\\s+" + name + "\\s*\\(");
  std::smatch m;
  if (!std::regex_search(ptx, m, head)) return {};
  const std::size_t begin = m.position(0) + m.length(0);
  const std::size_t end = ptx.find(')', begin);
  const std::string list = ptx.substr(begin, end - begin);
  static const std::regex param(
      "\\.param\\s+(?:[^,]*?\\s)?\\.[busf](8|16|32|64)\\s+(?:[^,]*?\\s)?\\w+(?:\\[(\\d+)\\])?");
  std::vector<unsigned> sizes;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), param);
       it != std::sregex_iterator(); ++it) {
    unsigned bytes = static_cast<unsigned>(std::stoul((*it)[1])) / 8;
    if ((*it)[2].matched) bytes *= static_cast<unsigned>(std::stoul((*it)[2]));
    sizes.push_back(bytes);
  }
  return sizes;
}

template <class F>
struct ParameterSizes;
template <class... P>
struct ParameterSizes<void(P...)> {
  static std::vector<unsigned> get() { return {static_cast<unsigned>(sizeof(P))...}; }
};

// Every kernel of the contract is an entry of `ptx` with the contract's parameter sizes.
void expect_contract_entries(const std::string& ptx, const std::string& what) {
  const std::map<std::string, std::vector<unsigned>> kContract = {
      {contract::kGenerateClusters, ParameterSizes<contract::GenerateClustersKernel>::get()},
      {contract::kGenerateVectors, ParameterSizes<contract::GenerateVectorsKernel>::get()},
      {contract::kEvaluateTotalDistance,
       ParameterSizes<contract::EvaluateTotalDistanceKernel>::get()},
      {contract::kFinalizeKernel, ParameterSizes<contract::FinalizeKernel>::get()},
  };
  for (const auto& [name, sizes] : kContract) {
    EXPECT_EQ(entry_parameter_sizes(ptx, name), sizes) << what << ": .entry " << name;
  }
}

#define SKIP_WITHOUT_PTXAS()                                               \
  if (std::string_view(PELMO_PTXAS).empty() || !fs::exists(PELMO_PTXAS)) { \
    GTEST_SKIP() << "ptxas not found";                                     \
  }

TEST(Cuda12PtxTest, EntryParametersAreReadFromPtx) {
  const std::string ptx =
      ".visible .entry k(\n\t.param .u64 .ptr .global .align 1 k_param_0,\n"
      "\t.param .f32 k_param_1,\n\t.param .align 4 .b8 k_param_2[32],\n\t.param .u32 k_param_3\n)\n"
      ".visible .entry kk(\n)\n";
  EXPECT_EQ(entry_parameter_sizes(ptx, "k"), (std::vector<unsigned>{8, 4, 32, 4}));
  EXPECT_EQ(entry_parameter_sizes(ptx, "kk"), std::vector<unsigned>{});
  EXPECT_EQ(entry_parameter_sizes(ptx, "missing"), std::vector<unsigned>{});
}

TEST(Cuda12PtxTest, ChallengeKernelsCompileWithNvrtcAndAssembleForSm90) {
  SKIP_WITHOUT_CUDA12();
  SKIP_WITHOUT_PTXAS();
  gpu::nvrtc::safe::ProgramOptions options;
  // What a solver compiling device code for an H100-class GPU passes: exact float arithmetic (the
  // instance must not depend on contraction), the architecture, the kernel header's folder.
  options.ftz = false;
  options.prec_sqrt = true;
  options.prec_div = true;
  options.fmad = false;
  options.include_paths = {PELMO_KERNEL_INCLUDE_DIR};
  options.gpu_architecture = "compute_90";
  options.extra_options = {"--std=c++17"};
  auto program =
      gpu::nvrtc::safe::Program::create(read_file(PELMO_VECTOR_SEARCH_SOURCE), "vector_search.cu");
  ASSERT_TRUE(program) << program.error();
  auto ptx = std::move(*program).compile(options);
  ASSERT_TRUE(ptx) << ptx.error();
  const std::string text = ptx->to_src();
  expect_contract_entries(text, "NVRTC 12 PTX");

  const fs::path file =
      fs::temp_directory_path() / ("pelmo_nvrtc_" + std::to_string(getpid()) + ".ptx");
  std::ofstream(file) << text;
  std::string output;
  EXPECT_EQ(assemble(file, &output), 0) << output;
  std::cout << "ptxas -arch=sm_90 on the NVRTC 12 PTX:\n" << output;
  fs::remove(file);
  fs::remove(file.string() + ".cubin");
  fs::remove(file.string() + ".ptxas.log");
}

std::vector<std::string> build_ptx_files() {
  std::vector<std::string> files;
  std::stringstream list(PELMO_BUILD_PTX_FILES);
  for (std::string f; std::getline(list, f, ':');) {
    if (!f.empty()) files.push_back(f);
  }
  return files;
}

// Drivers of the CUDA 12 generation JIT PTX up to their release's ISA: 8.0 for CUDA 12.0.
TEST(Cuda12PtxTest, EveryNvccPtxOfTheBuildDeclaresAnIsaTheCuda12DriversAccept) {
  const std::vector<std::string> files = build_ptx_files();
  if (files.empty()) GTEST_SKIP() << "the build made no PTX (no nvcc)";
  const std::regex version_line(R"(\n\.version ([0-9]+)\.([0-9]+)\n)");
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const std::string text = read_file(f);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, version_line));
    const int major = std::stoi(match[1]), minor = std::stoi(match[2]);
    EXPECT_TRUE(major < 8 || (major == 8 && minor == 0)) << ".version " << major << "." << minor;
  }
}

TEST(Cuda12PtxTest, EveryNvccPtxOfTheBuildAssemblesForSm90) {
  SKIP_WITHOUT_PTXAS();
  const std::vector<std::string> files = build_ptx_files();
  if (files.empty()) GTEST_SKIP() << "the build made no PTX (no nvcc)";
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(fs::exists(f));
    // Assembled from a copy, so that the build folder gets no stray files.
    const fs::path copy = fs::temp_directory_path() / ("pelmo_" + std::to_string(getpid()) + "_" +
                                                       fs::path(f).filename().string());
    fs::copy_file(f, copy, fs::copy_options::overwrite_existing);
    std::string output;
    EXPECT_EQ(assemble(copy, &output), 0) << output;
    std::cout << "ptxas -arch=sm_90 " << fs::path(f).filename().string() << ":\n" << output;
    if (fs::path(f).filename() == "vector_search.ptx") {
      expect_contract_entries(read_file(f), "nvcc PTX");
    }
    fs::remove(copy);
    fs::remove(copy.string() + ".cubin");
    fs::remove(copy.string() + ".ptxas.log");
  }
}

}  // namespace

// Runs the tests with the CUDA 12 folder alone on LD_LIBRARY_PATH (once).
int main(int argc, char** argv) {
  const fs::path dir = cuda12_lib_dir();
  if (have_cuda12() && std::getenv("PELMO_CUDA12_RUNNING") == nullptr) {
    setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
    setenv("PELMO_CUDA12_RUNNING", "1", 1);
    // Through the emulator where the build has one.
    std::vector<std::string> again = {fs::read_symlink("/proc/self/exe").string()};
    again.insert(again.end(), argv + 1, argv + argc);
    again = pelmo::tests::target_command(again);
    std::vector<char*> c_again;
    for (std::string& arg : again) c_again.push_back(arg.data());
    c_again.push_back(nullptr);
    execv(c_again[0], c_again.data());
    std::perror("execv");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
