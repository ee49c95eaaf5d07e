/*
 * Compiles a kernel source into a host shared object by running an external compiler as a child
 * process. The source and a small wrapper that includes it go into a fresh temporary folder, the
 * compiler's output is collected in a log there, and log and module bytes are read into memory
 * before the folder is removed. Locating the tools comes first, since without them nothing is
 * written or run. Turning the resulting bytes into PTX comment text is a separate step that the
 * caller makes.
 */
#include "nvrtc/module_build.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "simdev/module_embedding.h"

extern char** environ;

namespace pelmo::simdev::nvrtc {
namespace {

namespace fs = std::filesystem;

// Where the build put the compiler, the kernel headers and the pass; an installation finds the
// last two relative to this library (lib/pelmo/simdev/libnvrtc.so: ../../../include/pelmo and
// ../fuel_pass.so).
#if defined(PELMO_SIMDEV_NVRTC_CXX)
constexpr const char* kCompiler = PELMO_SIMDEV_NVRTC_CXX;
constexpr const char* kBuildIncludeDir = PELMO_SIMDEV_NVRTC_INCLUDE_DIR;
constexpr const char* kBuildPass = PELMO_SIMDEV_NVRTC_PASS;
// The target options of pelmo_add_kernel_module's host modules, space-separated.
constexpr const char* kTargetFlags = PELMO_SIMDEV_NVRTC_TARGET_FLAGS;
#else
constexpr const char* kCompiler = "";
constexpr const char* kBuildIncludeDir = "";
constexpr const char* kBuildPass = "";
constexpr const char* kTargetFlags = "";
#endif

// Passes its own address to dladdr to learn which loaded object holds this code; the path is empty
// if the lookup fails.
fs::path library_directory() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&library_directory), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  std::error_code ec;
  // Symbolic links are resolved first, so that the `..` steps appended later start from the real
  // folder: lib/pelmo/simdev leads to include/pelmo.
  return fs::weakly_canonical(info.dli_fname, ec).parent_path();
}

// The order of candidates is their priority, so the build's paths win over the installed ones. A
// path that cannot be examined counts as absent.
std::optional<fs::path> first_existing(std::initializer_list<fs::path> candidates) {
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (!candidate.empty() && fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// A file name for the program from its name: what NVRTC prints in its diagnostics.
std::string file_name_of(std::string_view name) {
  std::string file;
  for (char c : name.substr(name.find_last_of('/') == std::string_view::npos
                                ? 0
                                : name.find_last_of('/') + 1)) {
    // The cast is needed because isalnum is undefined for negative char values. Replacing the rest
    // also keeps quotes and spaces out of the wrapper's #include line: "a/my kernel.cu" becomes
    // "my_kernel.cu".
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
                       c == '-';
    file += plain ? c : '_';
  }
  return file.empty() || file == "." || file == ".." ? "default_program" : file;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// NVRTC's include paths and macros as clang's options; everything else is NVRTC's alone.
void add_passed_on(std::vector<std::string>& args, std::span<const std::string> options) {
  for (const std::string& option : options) {
    // Only the first '=' splits, so "--define-macro=N=4" gives the value "N=4" and is passed on as
    // "-DN=4".
    const std::size_t eq = option.find('=');
    const std::string name = option.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
    if (name == "--include-path") {
      args.push_back("-I" + value);
    } else if (name == "--define-macro") {
      args.push_back("-D" + value);
    } else if (name == "--undefine-macro") {
      args.push_back("-U" + value);
    } else if (name == "--pre-include" || name == "-include") {
      args.insert(args.end(), {"-include", value});
    } else if (option.starts_with("-I") || option.starts_with("-D") || option.starts_with("-U")) {
      args.push_back(option);
    }
  }
}

}  // namespace

std::optional<ModuleBuild> build_module(std::string_view source, std::string_view name,
                                        std::span<const std::string> options) {
  // An empty optional means that no build was attempted; a build that failed is a ModuleBuild with
  // `compiled` false and a log.
  if (*kCompiler == '\0') return std::nullopt;
  const fs::path here = library_directory();
  const auto include_dir =
      first_existing({kBuildIncludeDir, here / "../../../include/pelmo"});
  const auto pass = first_existing({kBuildPass, here / "../fuel_pass.so"});
  const auto compiler = first_existing({kCompiler});
  if (!include_dir || !pass || !compiler ||
      !fs::exists(*include_dir / "simdev/device_metering.h")) {
    return std::nullopt;
  }

  std::string pattern = (fs::temp_directory_path() / "pelmo-nvrtc-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so `dir` may be taken from `pattern` only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return ModuleBuild{false, "nvrtc: error: cannot make a folder to compile in\n", {}};
  }
  const fs::path dir = pattern;
  const std::string file = file_name_of(name);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // compiler starts.
  std::ofstream(dir / file, std::ios::binary).write(source.data(), source.size());
  // The metering header is included before the push, so the annotation reaches only functions
  // declared through the program's source.
  std::ofstream(dir / "module.cc")
      << "#include \"simdev/device_metering.h\"\n"
      << "#pragma clang attribute push(__attribute__((annotate(\"pelmo.device_code\"))), "
         "apply_to = function)\n"
      << "#include \"" << file << "\"\n"
      << "#pragma clang attribute pop\n";

  std::vector<std::string> args = {compiler->string(), "-std=c++20", "-O2", "-shared", "-fPIC",
                                   "-fvisibility=hidden", "-fdeclspec",
                                   "-DPELMO_SIMDEV_BUILTIN_PROPERTIES", "-Xclang",
                                   "-mno-constructor-aliases", "-fno-color-diagnostics",
                                   "-fpass-plugin=" + pass->string(), "-I" + include_dir->string()};
  std::istringstream target_flags(kTargetFlags);
  for (std::string flag; target_flags >> flag;) args.push_back(flag);
  add_passed_on(args, options);
  args.insert(args.end(), {(dir / "module.cc").string(), "-o", (dir / "module.so").string()});
  // These pointers refer into the strings of `args`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const std::string log_path = (dir / "log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open action: stderr then joins stdout in the log file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  const bool ran = spawned == 0 && ::waitpid(pid, &status, 0) == pid;

  ModuleBuild build;
  build.log = read_file(log_path);
  // Diagnostics then show the program's file name instead of the temporary path.
  replace_all(build.log, (dir / file).string(), file);
  replace_all(build.log, (dir / "module.cc").string(), file);
  // A compiler ended by a signal counts as a failed compilation too.
  build.compiled = ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ran) build.log = "nvrtc: error: cannot run " + compiler->string() + "\n";
  if (build.compiled) build.module = read_file(dir / "module.so");
  // read_file yields an empty string for a file it cannot open, so this also catches a missing
  // module.
  if (build.compiled && build.module.empty()) {
    build.compiled = false;
    build.log += "nvrtc: error: the compiler wrote no module\n";
  }
  std::error_code ec;
  // With the error code, a failed cleanup neither throws nor alters the result.
  fs::remove_all(dir, ec);
  return build;
}

// Encodes, whereas the function of the same name in pelmo_simdev decodes.
std::string embedded_module(std::string_view module) {
  return pelmo_simdev::embed_module(module);
}

}  // namespace pelmo::simdev::nvrtc
