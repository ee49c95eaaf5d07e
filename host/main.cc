// pelmo-run, the reference host: loads the solver plug-in, builds the GPU objects and a challenge
// instance, calls entry_point once and reports what the run cost and returned.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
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
#include "device_counters.h"
#include "gpu/loader/loader.h"
#include "audit.h"
#include "options.h"
#include "plugin_file.h"
#include "progress.h"
#include "report.h"
#include "sha256.h"
#include "submission.h"
#include "supervisor.h"
#include "text.h"
#include "threads.h"
#include "build_note.h"

namespace pelmo::host {
namespace {

namespace fs = std::filesystem;
namespace vs = challenges::vector_search;
using gpu::driver::safe::CudaContext;
using gpu::driver::safe::CudaModule;
using gpu::driver::safe::CudaStream;

// Exit statuses: supervisor.h (the table of --help and the README).

// What the simulated platform reads for the memory of its devices (see simdev/core/devices.cc).
constexpr const char* kSimDeviceMemoryVariable = "PELMO_SIMDEV_DEVICE_MEMORY";

// The host's own ending: one line on standard error, then `status`.
[[noreturn]] void fail(int status, const std::string& message) {
  note_host_exit(status);
  print_failure_line(message);
  std::exit(status);
}

// Where the report is written: a descriptor of its own for standard output, taken before the
// plug-in runs, so a plug-in that closes descriptor 1 (after which another file may take that
// number) cannot take the report with it.
int report_fd = -1;

// Standard output must be open: a closed descriptor 1 would be taken by the next file opened
// (the simulator's memory files, for one) and the report would go there. Closed standard input
// and error are filled with /dev/null for the same reason.
void check_standard_streams() {
  for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
    fail(kExitSetup, "cannot write the report: standard output is closed");
  }
  report_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (report_fd < 0) fail(kExitSetup, std::string("cannot write the report: ") + std::strerror(errno));
}

// Writes all of `text` to the report's descriptor.
void write_report(const std::string& text) {
  std::fflush(stdout);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(report_fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail(kExitSetup, std::string("cannot write the report to standard output: ") +
                           std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  note_report_written();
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

// A file named on the command line must exist and be a regular file (not a directory, a FIFO or a
// device): that is a usage error. What it holds is judged by whatever loads it.
void require_file(const char* option, const std::string& path) {
  if (auto regular = require_regular_file(path); !regular) {
    fail(kExitUsage, std::string(option) + ": '" + path + "': " + regular.error());
  }
}

// NVIDIA's driver library must open before the GPU layer needs it; the layer's own failure for a
// missing library is made for a plug-in's boundary, not for this one line.
void require_nvidia_driver() {
  const std::vector<std::string> names = gpu::loader::get_lib_name_candidates("cuda");
  for (const std::string& name : names) {
    if (void* library = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL); library != nullptr) {
      ::dlclose(library);
      return;
    }
  }
  fail(kExitSetup, "--platform nvidia: NVIDIA's driver library cannot be loaded (tried " +
                       names.front() + " ... " + names.back() +
                       " on the library path); without a GPU, use --platform sim");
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

// The audit (tools/audit) before anything of the plug-in runs: a refused plug-in is not loaded
// (exit 2, its violations on the one line) unless --allow-unaudited is given. A file that cannot be
// read as a shared library is a setup failure, and so is a truncated one (the system loader maps
// what the program headers say and would fault on a page beyond the file's end). A name without
// a slash would be looked up on the library path by the loader, so the file audited could differ
// from the file loaded: refused.
constexpr int kExitRefused = kExitUsage;

bool audit_plugin(const std::string& path, bool allow_unaudited) {
  if (path.find('/') == std::string::npos) {
    fail(kExitUsage, "--plugin: '" + path + "': a plug-in is audited before it is loaded, so it is "
                     "named by its path; write ./" + path + " for a file in the current folder");
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ::access(path.c_str(), R_OK) != 0) {
    fail(kExitSetup, path + ": " + std::strerror(errno != 0 ? errno : ENOENT));
  }
  // A truncated or damaged file is refused before anything parses it further.
  if (auto checked = check_shared_object(path); !checked) {
    fail(kExitSetup, "--plugin: '" + path + "': " + checked.error());
  }
  // A plug-in built by pelmo_add_plugin carries its build note; one without it is refused.
  const auto violations = audit::audit_plugin(path, audit::Options{.require_build_note = true});
  if (violations.empty()) return true;
  if (violations.size() == 1 && violations.front().starts_with(path + ": ")) {
    fail(kExitSetup, violations.front());  // not a shared library at all
  }
  if (allow_unaudited) return false;  // the report says "unaudited"
  // One line, as every failure: the violations after the verdict, separated by "; ".
  std::string listed;
  for (const std::string& violation : violations) {
    listed += (listed.empty() ? "" : "; ") +
              (violation.starts_with(path + ": ") ? violation.substr(path.size() + 2) : violation);
  }
  fail(kExitRefused, path + " is refused by the audit (--allow-unaudited runs it anyway): " +
                         std::to_string(violations.size()) + " violation" +
                         (violations.size() == 1 ? "" : "s") + ": " + listed);
}

// Loads the plug-in that audit_plugin checked (a path, and a file whose program headers and
// segments lie within it) and looks up its exports, each checked for its kind and size before use.
Plugin load_plugin(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) fail(kExitSetup, ::dlerror());
  auto find = [&](const char* name, bool function, std::size_t size) {
    ::dlerror();
    void* address = ::dlsym(handle, name);
    if (address == nullptr) fail(kExitSetup, path + " does not export " + name);
    if (auto checked = check_export(handle, name, address, function, size); !checked) {
      fail(kExitSetup, path + ": " + checked.error());
    }
    return address;
  };
  Plugin plugin;
#define PELMO_EXPORTED_FUNCTION(name) \
  plugin.name = reinterpret_cast<decltype(&::name)>(find(#name, true, 0));
#define PELMO_EXPORTED_COUNTER(type, name, owner, initial) \
  plugin.name = static_cast<type*>(find("__" #name, false, sizeof(type)));
#include "abi/exports.inc"
  return plugin;
}

// Loads the kernel module. What the simulated platform says of a module it refuses is folded into
// the one line of the failure (and passed on as it is when the module loads).
std::expected<abi::Shared<CudaModule>, gpu::driver::safe::DriverError> load_kernels(
    CudaContext& context, const std::string& path, std::string& said) {
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int capture = ::memfd_create("pelmo-run-module-diagnostics", MFD_CLOEXEC);
  if (saved >= 0 && capture >= 0) {
    std::fflush(stderr);
    ::dup2(capture, STDERR_FILENO);
  }
  auto module = context.load_module(gpu::driver::safe::ModuleFile{path});
  if (saved >= 0 && capture >= 0) {
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    char chunk[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(capture, chunk, sizeof chunk, at);
      if (n <= 0 || said.size() > (1u << 16)) break;
      said.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
  }
  if (saved >= 0) ::close(saved);
  if (capture >= 0) ::close(capture);
  if (module && !said.empty()) {
    std::fputs(said.c_str(), stderr);
    said.clear();
  }
  while (!said.empty() && said.back() == '\n') said.pop_back();
  for (std::size_t at; (at = said.find('\n')) != std::string::npos;) said.replace(at, 1, "; ");
  return module;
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

// What a launch over the device budget returns, in the same printed form.
std::string out_of_device_fuel() {
  return to_string(gpu::driver::result::DriverError(gpu::driver::sys::PELMO_ERROR_OUT_OF_FUEL));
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
  check_standard_streams();
  if (options.usage || options.version) {
    write_report(options.usage ? usage_text() : version_text() + "\n");
    return 0;
  }
  const Platform platform =
      options.platform.value_or(nvidia_driver_installed() ? Platform::kNvidia : Platform::kSim);
  if (options.sim_device_memory) {
    if (platform != Platform::kSim) fail(kExitUsage, "--sim-device-memory needs --platform sim");
    ::setenv(kSimDeviceMemoryVariable, std::to_string(*options.sim_device_memory).c_str(), 1);
  }
  if (options.sim_threads) {
    if (platform != Platform::kSim) fail(kExitUsage, "--sim-threads needs --platform sim");
    if (*options.sim_threads < 1 || *options.sim_threads > 4096) {
      fail(kExitUsage, "--sim-threads: must be from 1 to 4096");
    }
    // Read by the simulated platform (simdev/core/pool.cc).
    ::setenv("PELMO_SIMDEV_THREADS", std::to_string(*options.sim_threads).c_str(), 1);
  }
  if (platform == Platform::kSim) run_again_with_simulator(argv);

  // Checked before anything runs, so a bad text form or a refused value is a usage error.
  auto track = vs::Track::parse(options.track);
  if (!track) fail(kExitUsage, "--track: " + track.error().message);
  auto counts = vs::instance_counts(*track);
  if (!counts) fail(kExitUsage, "--track: " + counts.error());
  if (options.plugin && (options.plugin->empty() || options.plugin->find('/') != std::string::npos)) {
    require_file("--plugin", *options.plugin);
  }
  if (options.kernels) require_file("--kernels", *options.kernels);
  if (platform == Platform::kNvidia) require_nvidia_driver();
  std::optional<vs::Solution> solution;
  bool solution_submitted = false;
  if (options.solution) {
    auto decoded = vs::Solution::parse(*options.solution);
    if (!decoded) fail(kExitUsage, "--solution: " + decoded.error().message);
    solution = std::move(*decoded);
  } else if (options.solution_indexes) {
    solution = vs::Solution{*options.solution_indexes};
  }

  // From here on the run is the child's: whatever ends it, the parent names the ending.
  start_supervised_run({.fuel_budget = options.fuel,
                        .memory_limit = options.memory_limit,
                        .time_limit = options.time_limit});
  note_phase(Phase::kLoad);

  Progress progress(Progress::wanted(options.json));
  progress.step("loading the plug-in");
  const std::string plugin_path = options.plugin.value_or(
      part_path("the plug-in", PELMO_PLUGIN_RELATIVE, PELMO_INSTALLED_PLUGIN));
  const bool audited = audit_plugin(plugin_path, options.allow_unaudited);
  const Plugin plugin = load_plugin(plugin_path);
  note_fuel_word(plugin.fuel_remaining);
  if (options.help_text) {
    progress.done();
    note_phase(Phase::kHelp);
    plugin.help();
    std::fflush(stdout);
    note_report_written();
    return 0;
  }

  note_phase(Phase::kSetup);
  auto context = CudaContext::create(0);
  if (!context)
    fail(kExitSetup, "cannot create a context on device 0: " + to_string(context.error()));
  abi::Shared<CudaStream> stream = (*context)->fuel_check_stream();
  const std::string kernels = options.kernels.value_or(default_kernels(platform));
  progress.step("loading the kernel module");
  std::string simulator_said;
  auto module = load_kernels(**context, kernels, simulator_said);
  if (!module) {
    fail(kExitSetup, "cannot load the kernel module " + kernels + ": " + to_string(module.error()) +
                         (simulator_said.empty() ? "" : " (" + simulator_said + ")"));
  }
  // The device-side fuel state lives in globals of the module that finalize_kernel keeps; a
  // module given with --kernels may lack them, and then only a device budget needs them.
  auto device = DeviceCounters::open(**module);
  if (!device && options.device_fuel) {
    fail(kExitSetup, "cannot set the device fuel: " + device.error());
  }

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
  report.unaudited = !audited;
  report.num_queries = challenge->num_queries;
  report.database_size = challenge->database_size;
  report.vector_dims = challenge->vector_dims;
  report.hyperparameters_given = options.hyperparameters.has_value();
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
  if (device) {
    // Budgeted from here on: the instance's kernels ran on the module too, and are the host's.
    if (auto started = device->start(options.device_fuel); !started) fail(kExitSetup, started.error());
  }
  progress.step("running the plug-in");
  const std::vector<long> threads_before = process_threads();
  note_phase(Phase::kPlugin);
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
  // The GPU access layer's fuel moves into the module at every fuel-checked launch; what is
  // left in the counter is the part charged since the last one.
  report.gpu_fuel_used = *plugin.gravik_fuel_used;
  if (device) {
    auto figures = device->read(*plugin.gravik_fuel_used);
    if (!figures) fail(kExitSetup, figures.error());
    report.gpu_fuel_used = figures->host_fuel;
    report.device = RunReport::Device{figures->fuel_used, figures->fuel_budget,
                                      figures->runtime_signature};
    // Held to the budget once more: a plug-in that spent it and launched nothing afterwards
    // (or only charged cuBLAS fuel) was never told by a launch.
    if (figures->exhausted()) {
      if (!report.error) report.error = out_of_device_fuel();
      inbox.take();  // a run over its budget scores nothing
    }
    // The host's own evaluation below is not the plug-in's to pay for.
    if (auto restored = device->start(std::nullopt); !restored) fail(kExitSetup, restored.error());
  }
  report.gpu_runtime_signature = *plugin.gravik_runtime_signature;
  report.gpu_device_memory_used = *plugin.gravik_device_memory_used;
  report.gpu_host_memory_used = *plugin.gravik_host_memory_used;
  report.gpu_device_memory_peak = (*context)->device_memory_peak();

  // A solution given on the command line is scored in place of the plug-in's own.
  if (auto submitted = inbox.take(); submitted && !solution) {
    solution = vs::Solution{std::move(*submitted)};
    solution_submitted = true;
  }
  if (solution) {
    progress.step("evaluating the solution");
    note_phase(Phase::kEvaluation);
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
  write_report(options.json ? to_json_text(report) + "\n" : to_table(report));
  // A verifier's re-run: the figures must be those of the run it checks (one line for both).
  std::string mismatch;
  if (options.expect_fuel && *options.expect_fuel != report.fuel_consumed()) {
    mismatch = "fuel consumed is " + std::to_string(report.fuel_consumed()) + ", --expect-fuel is " +
               std::to_string(*options.expect_fuel);
  }
  if (options.expect_signature && *options.expect_signature != report.runtime_signature) {
    mismatch += (mismatch.empty() ? "" : "; ") + std::string("runtime signature is ") +
                std::to_string(report.runtime_signature) + ", --expect-signature is " +
                std::to_string(*options.expect_signature);
  }
  if (!mismatch.empty()) fail(kExitMismatch, mismatch);
  return 0;
}

}  // namespace
}  // namespace pelmo::host

int main(int argc, char** argv) {
  try {
    return pelmo::host::run(argc, argv);
  } catch (const pelmo::Panic& failure) {
    // A fatal failure of this process's own GPU layer (a library that cannot be found, a missing
    // entry point); panic has reported it where it arose, so no second line.
    pelmo::host::note_host_exit(pelmo::host::kExitSetup);
    std::exit(pelmo::host::kExitSetup);
  } catch (const std::bad_alloc&) {
    pelmo::host::fail(pelmo::host::kExitSetup, "out of host memory");
  } catch (const std::exception& failure) {
    pelmo::host::fail(pelmo::host::kExitSetup, failure.what());
  }
}
