// pelmo-run, the reference host: loads the solver plug-in, builds the GPU objects and a challenge
// instance, calls entry_point once and reports what the run cost and returned.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "abi/plugin_abi.h"
#include "challenges/vector_search/challenge.h"
#include "challenges/vector_search/instance_shape.h"
#include "challenges/vector_search/kernel_contract.h"
#include "challenges/vector_search/solution.h"
#include "challenges/vector_search/track.h"
#include "common/panic.h"
#include "gpu/driver/result/result.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/safe/core/module.h"
#include "gpu/driver/safe/core/stream.h"
#include "options.h"
#include "progress.h"
#include "report.h"
#include "sha256.h"
#include "submission.h"
#include "threads.h"
#include "build_note.h"

namespace pelmo::host {
namespace {

namespace fs = std::filesystem;
namespace vs = challenges::vector_search;
using gpu::driver::safe::CudaContext;
using gpu::driver::safe::CudaModule;
using gpu::driver::safe::CudaStream;

// Exit statuses: 0 the report is printed; 1 the plug-in, the GPU, the kernel module or the
// instance cannot be set up, or the report cannot be written; 2 an option or its value is refused
// (a track included) or a file named on the command line cannot be read. The plug-in itself ends
// the process with 87 (fuel) and 82 (--memory-limit).
constexpr int kExitSetup = 1;
constexpr int kExitUsage = 2;
// 3 the run's fuel consumed or signature differs from --expect-fuel or --expect-signature.
constexpr int kExitMismatch = 3;

// What the simulated platform reads for the memory of its devices (see simdev/core/devices.cc).
constexpr const char* kSimDeviceMemoryVariable = "PELMO_SIMDEV_DEVICE_MEMORY";

[[noreturn]] void fail(int status, const std::string& message) {
  if (::isatty(STDERR_FILENO) == 1) std::fputs("\r\033[K", stderr);  // over a progress line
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

// A file named on the command line must exist and be no directory: that is a usage error. What it
// holds is judged by whatever loads it.
void require_file(const char* option, const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    fail(kExitUsage, std::string(option) + ": '" + path + "': " + std::strerror(errno));
  }
  if (S_ISDIR(status.st_mode)) {
    fail(kExitUsage, std::string(option) + ": '" + path + "': is a directory, not a file");
  }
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

// The plug-in's exports (abi/exports.inc), found by name; each counter under its name without the
// leading underscores.
struct Plugin {
#define PELMO_EXPORTED_FUNCTION(name) decltype(&::name) name;
#define PELMO_EXPORTED_COUNTER(type, name, owner, initial) type* name;
#include "abi/exports.inc"
};

Plugin load_plugin(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::string message = ::dlerror();
    // dlopen searches the library path for a name without a slash, not the current folder.
    if (path.find('/') == std::string::npos) {
      message += " (a name without a slash is looked for on the library path; write ./" + path +
                 " for a file in the current folder)";
    }
    fail(kExitSetup, message);
  }
  auto find = [&](const char* name) {
    ::dlerror();
    void* address = ::dlsym(handle, name);
    if (address == nullptr) fail(kExitSetup, path + " does not export " + name);
    return address;
  };
  Plugin plugin;
#define PELMO_EXPORTED_FUNCTION(name) \
  plugin.name = reinterpret_cast<decltype(&::name)>(find(#name));
#define PELMO_EXPORTED_COUNTER(type, name, owner, initial) \
  plugin.name = static_cast<type*>(find("__" #name));
#include "abi/exports.inc"
  return plugin;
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
  auto global = module.global(vs::kernels::kFuelBudgetGlobal);
  if (!global) fail(kExitSetup, "cannot set the device fuel: " + to_string(global.error()));
  if (global->num_bytes() != sizeof budget) {
    fail(kExitSetup, std::string("the kernel module's ") + vs::kernels::kFuelBudgetGlobal +
                         " is not a 64-bit word");
  }
  if (auto written = global->write(budget); !written) {
    fail(kExitSetup, "cannot set the device fuel: " + to_string(written.error()));
  }
}

// Hashes the vectors as they are copied back, one chunk at a time, so the host never holds a
// second copy of the instance.
std::string digest_of(CudaStream& stream, const vs::Challenge& challenge, Progress& progress) {
  constexpr std::size_t kChunkBytes = std::size_t{16} << 20;
  const std::size_t total =
      challenge.d_database_vectors.num_bytes() + challenge.d_query_vectors.num_bytes();
  std::vector<std::uint8_t> chunk(kChunkBytes);
  std::size_t hashed = 0;
  Sha256 sha;
  if (auto bound = stream.context()->bind_to_thread(); !bound) {
    fail(kExitSetup, "cannot read the instance back: " + to_string(bound.error()));
  }
  for (const auto* buffer : {&challenge.d_database_vectors, &challenge.d_query_vectors}) {
    for (std::size_t at = 0; at < buffer->num_bytes(); at += kChunkBytes) {
      const std::size_t n = std::min(kChunkBytes, buffer->num_bytes() - at);
      gpu::driver::result::Result<void> copied;
      {
        auto [address, guard] = buffer->use_for_read(stream);
        copied = gpu::driver::result::memcpy_dtoh_async(chunk.data(), address + at, n,
                                                        stream.stream_handle());
      }
      if (copied) {
        auto synced = stream.synchronize();
        if (!synced) fail(kExitSetup, "cannot read the instance back: " + to_string(synced.error()));
      } else {
        fail(kExitSetup, "cannot read the instance back: " + to_string(copied.error()));
      }
      sha.update(std::span(chunk.data(), n));
      hashed += n;
      progress.fraction(static_cast<double>(hashed) / static_cast<double>(total));
    }
  }
  return to_hex(sha.finish());
}

// Device bytes an instance's vectors take (the cluster tables are small beside them).
std::uint64_t instance_vector_bytes(const vs::InstanceCounts& counts) {
  return (std::uint64_t{counts.database_size} + counts.num_queries) * counts.vector_dims *
         sizeof(float);
}

// Device 0's memory, or 0 when the driver cannot tell.
std::uint64_t device_total_memory() {
  return gpu::driver::result::device::total_mem(0).value_or(0);
}

std::string memory_hint(const vs::InstanceCounts& counts, Platform platform) {
  std::string hint = "the instance's vectors need " +
                     std::to_string(instance_vector_bytes(counts)) +
                     " bytes of device memory and device 0 has " +
                     std::to_string(device_total_memory()) + " bytes";
  if (platform == Platform::kSim) hint += " (set the simulated device's with --sim-device-memory)";
  return hint;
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
  if (options.usage || options.version) {
    const std::string text = options.usage ? usage_text() : version_text() + "\n";
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  const Platform platform =
      options.platform.value_or(nvidia_driver_installed() ? Platform::kNvidia : Platform::kSim);
  if (options.sim_device_memory) {
    if (platform != Platform::kSim) fail(kExitUsage, "--sim-device-memory needs --platform sim");
    ::setenv(kSimDeviceMemoryVariable, std::to_string(*options.sim_device_memory).c_str(), 1);
  }
  if (platform == Platform::kSim) run_again_with_simulator(argv);

  // Checked before anything runs, so a bad text form or a refused value is a usage error.
  auto track = vs::Track::parse(options.track);
  if (!track) fail(kExitUsage, "--track: " + track.error().message);
  auto counts = vs::instance_counts(*track);
  if (!counts) fail(kExitUsage, "--track: " + counts.error());
  if (options.plugin && options.plugin->find('/') != std::string::npos) {
    require_file("--plugin", *options.plugin);
  }
  if (options.kernels) require_file("--kernels", *options.kernels);
  std::optional<vs::Solution> solution;
  bool solution_submitted = false;
  if (options.solution) {
    auto decoded = vs::Solution::parse(*options.solution);
    if (!decoded) fail(kExitUsage, "--solution: " + decoded.error().message);
    solution = std::move(*decoded);
  } else if (options.solution_indexes) {
    solution = vs::Solution{*options.solution_indexes};
  }

  Progress progress(Progress::wanted(options.json));
  progress.step("loading the plug-in");
  const Plugin plugin =
      load_plugin(options.plugin.value_or(
          part_path("the plug-in", PELMO_PLUGIN_RELATIVE, PELMO_INSTALLED_PLUGIN)));
  if (options.help_text) {
    progress.done();
    plugin.help();
    return 0;
  }

  auto context = CudaContext::create(0);
  if (!context)
    fail(kExitSetup, "cannot create a context on device 0: " + to_string(context.error()));
  abi::Shared<CudaStream> stream = (*context)->fuel_check_stream();
  const std::string kernels = options.kernels.value_or(default_kernels(platform));
  progress.step("loading the kernel module");
  auto module = (*context)->load_module(gpu::driver::safe::ModuleFile{kernels});
  if (!module)
    fail(kExitSetup, "cannot load the kernel module " + kernels + ": " + to_string(module.error()));
  if (options.device_fuel) set_device_fuel(**module, *options.device_fuel);

  const std::uint64_t needed = instance_vector_bytes(*counts);
  if (const std::uint64_t has = device_total_memory(); has != 0 && needed > has) {
    fail(kExitSetup, "cannot generate the instance: " + memory_hint(*counts, platform));
  }
  progress.step("generating the instance (" + std::to_string(counts->database_size) +
                " database and " + std::to_string(counts->num_queries) + " query vectors, " +
                std::to_string(needed >> 20) + " MiB)");
  auto challenge = vs::Challenge::generate_instance(options.seed, *track, *module, stream);
  if (!challenge) {
    std::string message = "cannot generate the instance: " + challenge.error().message;
    if (message.find("CUDA_ERROR_OUT_OF_MEMORY") != std::string::npos) {
      message += "; " + memory_hint(*counts, platform);
    }
    fail(kExitSetup, message);
  }

  RunReport report;
  report.num_queries = challenge->num_queries;
  report.database_size = challenge->database_size;
  report.vector_dims = challenge->vector_dims;
  if (options.digest) {
    progress.step("hashing the instance");
    report.digest = digest_of(*stream, *challenge, progress);
  }

  // The device-memory limit bounds what runs from here on, the plug-in's call (and the
  // evaluation of a solution), not the instance the host made. Tracking is on in every run, so
  // the report's device-memory figure is the plug-in's; a limit of 0 bounds nothing.
  (*context)->enable_memory_tracking(options.memory_limit.value_or(0));

  abi::OptionalText text = host_copy(options.hyperparameters);
  abi::Shared<CudaModule> module_ref = *module;
  abi::Shared<CudaStream> stream_ref = stream;
  *plugin.fuel_remaining = options.fuel;
  report.fuel_budget = options.fuel;
  // Lives as long as the process: a thread the plug-in leaves running may still submit after the
  // call returned, and is answered "closed".
  static SolutionInbox* const lasting_inbox = new SolutionInbox;
  SolutionInbox& inbox = *lasting_inbox;
  const abi::HostRecord host_record = record_of_run(options, *track);
  progress.step("running the plug-in");
  const std::vector<long> threads_before = process_threads();
  const abi::ResultWord result =
      plugin.entry_point(&*challenge, inbox.callback(), &text, module_ref.into_raw(),
                         stream_ref.into_raw(), &host_record);
  inbox.close();
  report.threads_left_running = static_cast<std::uint32_t>(threads_left_running(
      threads_before, process_threads(), reinterpret_cast<const void*>(plugin.entry_point)));
  if (result != 0) {
    std::unique_ptr<abi::Error> error(abi::error_of(result));
    report.error = error->message;
  }
  report.build_note = build_note_of(reinterpret_cast<const void*>(plugin.entry_point));
  report.fuel_remaining = *plugin.fuel_remaining;
  report.runtime_signature = *plugin.runtime_signature;
  report.host_memory_current = *plugin.curr_memory_usage;
  report.host_memory_peak = *plugin.max_memory_usage;
  report.host_memory_total = *plugin.total_memory_usage;
  report.gpu_fuel_used = *plugin.gravik_fuel_used;
  report.gpu_runtime_signature = *plugin.gravik_runtime_signature;
  report.gpu_device_memory_used = *plugin.gravik_device_memory_used;
  report.gpu_host_memory_used = *plugin.gravik_host_memory_used;

  // A solution given on the command line is scored in place of the plug-in's own.
  if (auto submitted = inbox.take(); submitted && !solution) {
    solution = vs::Solution{std::move(*submitted)};
    solution_submitted = true;
  }
  if (solution) {
    progress.step("evaluating the solution");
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

  progress.done();
  const std::string out = options.json ? to_json(report).dump() + "\n" : to_table(report);
  errno = 0;
  const bool written = std::fputs(out.c_str(), stdout) >= 0;
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
    const int error = errno;
    fail(kExitSetup, std::string("cannot write the report to standard output: ") +
                         (error != 0 ? std::strerror(error) : "write error"));
  }
  // A verifier's re-run: the figures must be those of the run it checks.
  bool matches = true;
  if (options.expect_fuel && *options.expect_fuel != report.fuel_consumed()) {
    std::fprintf(stderr, "pelmo-run: fuel consumed is %lld, --expect-fuel is %lld\n",
                 static_cast<long long>(report.fuel_consumed()),
                 static_cast<long long>(*options.expect_fuel));
    matches = false;
  }
  if (options.expect_signature && *options.expect_signature != report.runtime_signature) {
    std::fprintf(stderr, "pelmo-run: runtime signature is %llu, --expect-signature is %llu\n",
                 static_cast<unsigned long long>(report.runtime_signature),
                 static_cast<unsigned long long>(*options.expect_signature));
    matches = false;
  }
  return matches ? 0 : kExitMismatch;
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
  } catch (const std::bad_alloc&) {
    pelmo::host::fail(pelmo::host::kExitSetup, "out of host memory");
  } catch (const std::exception& failure) {
    pelmo::host::fail(pelmo::host::kExitSetup, failure.what());
  }
}
