// pelmo-run, the reference host: loads the solver plug-in, builds the GPU objects and a challenge
// instance, calls entry_point once and reports what the run cost and returned.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "abi/plugin_abi.h"
#include "challenges/vector_search/challenge.h"
#include "challenges/vector_search/kernel_contract.h"
#include "challenges/vector_search/solution.h"
#include "challenges/vector_search/track.h"
#include "common/panic.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/stream.h"
#include "gpu/driver/sys/sys.h"
#include "options.h"
#include "report.h"
#include "sha256.h"
#include "submission.h"

namespace pelmo::host {
namespace {

namespace fs = std::filesystem;
namespace vs = challenges::vector_search;
using gpu::driver::safe::CudaContext;
using gpu::driver::safe::CudaModule;
using gpu::driver::safe::CudaStream;

constexpr int kExitSetup = 1;
constexpr int kExitUsage = 2;

[[noreturn]] void fail(int status, const std::string& message) {
  std::fprintf(stderr, "pelmo-run: %s\n", message.c_str());
  std::exit(status);
}

fs::path own_directory() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// A part of the build or installation that this executable belongs to (the plug-in, the kernel
// module, the simulated platform), found relative to this executable: where a build tree puts it,
// then where an installation does. A path recorded when pelmo-run was built is never used, so a
// moved tree keeps working and a copy that lacks a part fails here instead of silently running
// the original tree's files.
std::string part_path(std::string_view what, const char* in_build_tree, const char* installed) {
  const fs::path directory = own_directory();
  std::string tried;
  for (const char* relative : {in_build_tree, installed}) {
    if (relative == nullptr || *relative == '\0') continue;
    const fs::path candidate = directory / relative;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return fs::weakly_canonical(candidate, ec).string();
    tried += (tried.empty() ? "" : ", ") + candidate.lexically_normal().string();
  }
  fail(kExitSetup, "cannot find " + std::string(what) + " beside " + directory.string() +
                       " (looked for " + tried + ")");
}

bool nvidia_driver_installed() {
  std::error_code ec;
  return fs::exists("/proc/driver/nvidia/version", ec);
}

// The loader reads LD_LIBRARY_PATH once, at process start, so the simulated platform must be on it
// before this process starts: put its folder first and run this program again, once.
void run_again_with_simulator(char** argv) {
  const std::string folder = part_path("the simulated platform's libraries",
                                       PELMO_SIMDEV_LIB_DIR_RELATIVE, PELMO_INSTALLED_SIMDEV_DIR);
  const char* current = std::getenv("LD_LIBRARY_PATH");
  const std::string path = current ? current : "";
  if (path == folder || path.starts_with(folder + ":")) return;
  if (std::getenv("PELMO_RUN_SIMULATOR_PATH_SET") != nullptr) return;  // never loop
  const std::string updated = path.empty() ? folder : folder + ":" + path;
  ::setenv("LD_LIBRARY_PATH", updated.c_str(), 1);
  ::setenv("PELMO_RUN_SIMULATOR_PATH_SET", "1", 1);
  ::execv("/proc/self/exe", argv);
  fail(kExitSetup,
       std::string("cannot run again with the simulated platform: ") + std::strerror(errno));
}

// The plug-in's exports, found by name.
struct Plugin {
  decltype(&::entry_point) entry_point;
  decltype(&::help) help;
  std::int64_t* fuel_remaining;
  std::uint64_t* runtime_signature;
  std::int64_t* curr_memory_usage;
  std::int64_t* max_memory_usage;
  std::int64_t* total_memory_usage;
  std::uint64_t* gpu_fuel_used;
  std::uint64_t* gpu_runtime_signature;
  std::uint64_t* gpu_device_memory_used;
  std::uint64_t* gpu_host_memory_used;
};

Plugin load_plugin(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) fail(kExitSetup, ::dlerror());
  auto find = [&](const char* name) {
    ::dlerror();
    void* address = ::dlsym(handle, name);
    if (address == nullptr) fail(kExitSetup, path + " does not export " + name);
    return address;
  };
  return Plugin{
      reinterpret_cast<decltype(&::entry_point)>(find("entry_point")),
      reinterpret_cast<decltype(&::help)>(find("help")),
      static_cast<std::int64_t*>(find("__fuel_remaining")),
      static_cast<std::uint64_t*>(find("__runtime_signature")),
      static_cast<std::int64_t*>(find("__curr_memory_usage")),
      static_cast<std::int64_t*>(find("__max_memory_usage")),
      static_cast<std::int64_t*>(find("__total_memory_usage")),
      static_cast<std::uint64_t*>(find("__gravik_fuel_used")),
      static_cast<std::uint64_t*>(find("__gravik_runtime_signature")),
      static_cast<std::uint64_t*>(find("__gravik_device_memory_used")),
      static_cast<std::uint64_t*>(find("__gravik_host_memory_used")),
  };
}

std::string default_kernels(Platform platform) {
  if (platform == Platform::kSim)
    return part_path("the kernel module", PELMO_KERNEL_MODULE_RELATIVE,
                     PELMO_INSTALLED_KERNEL_MODULE);
  if (std::string_view(PELMO_KERNEL_PTX_RELATIVE).empty()) {
    fail(kExitUsage, "no PTX module was built with pelmo-run; give one with --kernels");
  }
  return part_path("the PTX kernel module", PELMO_KERNEL_PTX_RELATIVE, PELMO_INSTALLED_KERNEL_PTX);
}

// The device-side budget lives in a global of the kernel module that finalize_kernel reads.
void set_device_fuel(const CudaModule& module, std::uint64_t budget) {
  namespace sys = gpu::driver::sys;
  sys::CUdeviceptr address = 0;
  std::size_t bytes = 0;
  auto status = sys::cuModuleGetGlobal_v2(&address, &bytes, module.module_handle(),
                                          vs::kernels::kFuelBudgetGlobal);
  if (status == 0 && bytes != sizeof budget) {
    fail(kExitSetup, std::string("the kernel module's ") + vs::kernels::kFuelBudgetGlobal +
                         " is not a 64-bit word");
  }
  if (status == 0) status = sys::cuMemcpyHtoD_v2(address, &budget, sizeof budget);
  if (status != 0) {
    fail(kExitSetup, "cannot set the device fuel: " + to_string(gpu::driver::safe::error_of_code(
                                                          static_cast<std::uint32_t>(status))));
  }
}

std::string digest_of(CudaStream& stream, const vs::Challenge& challenge) {
  Sha256 sha;
  for (const auto* buffer : {&challenge.d_database_vectors, &challenge.d_query_vectors}) {
    auto values = stream.memcpy_dtov(*buffer);
    if (!values) fail(kExitSetup, "cannot read the instance back: " + to_string(values.error()));
    sha.update(std::span(reinterpret_cast<const std::uint8_t*>(values->data()),
                         values->size() * sizeof(float)));
  }
  return to_hex(sha.finish());
}

// The hyperparameter record a host hands over: a copy of the text in storage of the host's own
// allocator, which the plug-in gives back.
abi::OptionalText host_copy(const std::optional<std::string>& text) {
  if (!text) return {abi::OptionalText::kAbsent, nullptr, 0};
  if (text->empty()) return {0, nullptr, 0};
  auto* data = static_cast<std::uint8_t*>(pelmo_host_alloc(text->size(), 1));
  if (data == nullptr) pelmo_host_alloc_error(text->size(), 1);
  std::memcpy(data, text->data(), text->size());
  return {text->size(), data, text->size()};
}

// What the plug-in may know of its run (abi/host_contract.h).
abi::HostRecord record_of_run(const Options& options, const vs::Track& track) {
  abi::HostRecord record{};
  record.version = abi::HostRecord::kVersion;
  record.size = sizeof record;
  std::memcpy(record.seed, options.seed.data(), sizeof record.seed);
  record.num_queries = track.num_queries;
  record.fuel_budget = options.fuel;
  record.device_memory_limit = options.memory_limit.value_or(0);
  return record;
}

int run(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = parse_options(args);
  if (!parsed) fail(kExitUsage, parsed.error());
  const Options& options = *parsed;
  if (options.usage) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  const Platform platform =
      options.platform.value_or(nvidia_driver_installed() ? Platform::kNvidia : Platform::kSim);
  if (platform == Platform::kSim) run_again_with_simulator(argv);

  // Checked before anything runs, so a bad text form is a usage error.
  auto track = vs::Track::parse(options.track);
  if (!track) fail(kExitUsage, "--track: " + track.error().message);
  std::optional<vs::Solution> solution;
  bool solution_submitted = false;
  if (options.solution) {
    auto decoded = vs::Solution::parse(*options.solution);
    if (!decoded) fail(kExitUsage, "--solution: " + decoded.error().message);
    solution = std::move(*decoded);
  } else if (options.solution_indexes) {
    solution = vs::Solution{*options.solution_indexes};
  }

  const Plugin plugin =
      load_plugin(options.plugin.value_or(
          part_path("the plug-in", PELMO_PLUGIN_RELATIVE, PELMO_INSTALLED_PLUGIN)));
  if (options.help_text) {
    plugin.help();
    return 0;
  }

  auto context = CudaContext::create(0);
  if (!context)
    fail(kExitSetup, "cannot create a context on device 0: " + to_string(context.error()));
  if (options.memory_limit) (*context)->enable_memory_tracking(*options.memory_limit);
  abi::Shared<CudaStream> stream = (*context)->fuel_check_stream();
  const std::string kernels = options.kernels.value_or(default_kernels(platform));
  auto module = (*context)->load_module(gpu::driver::safe::ModuleFile{kernels});
  if (!module)
    fail(kExitSetup, "cannot load the kernel module " + kernels + ": " + to_string(module.error()));
  if (options.device_fuel) set_device_fuel(**module, *options.device_fuel);

  auto challenge = vs::Challenge::generate_instance(options.seed, *track, *module, stream);
  if (!challenge) fail(kExitSetup, "cannot generate the instance: " + challenge.error().message);

  RunReport report;
  report.num_queries = challenge->num_queries;
  report.database_size = challenge->database_size;
  report.vector_dims = challenge->vector_dims;
  if (options.digest) report.digest = digest_of(*stream, *challenge);

  abi::OptionalText text = host_copy(options.hyperparameters);
  abi::Shared<CudaModule> module_ref = *module;
  abi::Shared<CudaStream> stream_ref = stream;
  *plugin.fuel_remaining = options.fuel;
  report.fuel_budget = options.fuel;
  SolutionInbox inbox;
  const abi::HostRecord host_record = record_of_run(options, *track);
  const abi::ResultWord result =
      plugin.entry_point(&*challenge, inbox.callback(), &text, module_ref.into_raw(),
                         stream_ref.into_raw(), &host_record);
  if (result != 0) {
    std::unique_ptr<abi::Error> error(abi::error_of(result));
    report.error = error->message;
  }
  report.fuel_remaining = *plugin.fuel_remaining;
  report.runtime_signature = *plugin.runtime_signature;
  report.host_memory_current = *plugin.curr_memory_usage;
  report.host_memory_peak = *plugin.max_memory_usage;
  report.host_memory_total = *plugin.total_memory_usage;
  report.gpu_fuel_used = *plugin.gpu_fuel_used;
  report.gpu_runtime_signature = *plugin.gpu_runtime_signature;
  report.gpu_device_memory_used = *plugin.gpu_device_memory_used;
  report.gpu_host_memory_used = *plugin.gpu_host_memory_used;

  // A solution given on the command line is scored in place of the plug-in's own.
  if (auto submitted = inbox.take(); submitted && !solution) {
    solution = vs::Solution{std::move(*submitted)};
    solution_submitted = true;
  }
  if (solution) {
    auto distance = challenge->evaluate_average_distance(*solution, *module, stream);
    RunReport::Evaluation evaluation;
    if (distance) {
      evaluation.average_distance = *distance;
    } else {
      evaluation.error = distance.error().message;
    }
    evaluation.submitted = solution_submitted;
    report.evaluation = std::move(evaluation);
  }

  const std::string out = options.json ? to_json(report).dump() + "\n" : to_table(report);
  std::fputs(out.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : kExitSetup;
}

}  // namespace
}  // namespace pelmo::host

int main(int argc, char** argv) {
  try {
    return pelmo::host::run(argc, argv);
  } catch (const pelmo::Panic& failure) {
    // A fatal failure of this process's own GPU layer (a library that cannot be found, a missing
    // entry point); panic has reported where it arose.
    pelmo::host::fail(pelmo::host::kExitSetup, "the GPU access layer failed: " + failure.message());
  }
}
