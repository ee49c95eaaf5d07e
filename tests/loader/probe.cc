// A child process for the loader tests: calls wrappers of one library and reports, on standard
// output, what happened. Every dlopen of the process goes through the interposer below, which
// records the name and the outcome of each attempt.
//
//   loader_probe call <lib>                 one call; "result N" or "panic MESSAGE"
//   loader_probe install <lib> <src> <dst>  a call, then copy src to dst, then a second call
//   loader_probe threads <lib> <n>          n threads make their first call at the same moment
//   loader_probe still-loaded <lib> <name>  a call, then whether <name> is still loaded
//   loader_probe meter                      cublasSgemm_v2(m = n = k = 2) and the counters
// Finally one line "open NAME ok|failed" per dlopen attempt, in order. PROBE_OPEN_DELAY_MS
// makes every attempt take that long, to widen races.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/panic.h"
#include "gpu/counters.h"
#include "gpu/cublas/sys/sys.h"
#include "gpu/cublaslt/sys/sys.h"
#include "gpu/curand/sys/sys.h"
#include "gpu/driver/sys/sys.h"
#include "gpu/nvrtc/sys/sys.h"
#include "gpu/runtime/sys/sys.h"

namespace {

std::mutex open_log_mutex;
std::vector<std::string> open_log;

}  // namespace

extern "C" void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  static const Open real_open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
  static const int delay_ms = [] {
    const char* text = std::getenv("PROBE_OPEN_DELAY_MS");
    return text != nullptr ? std::atoi(text) : 0;
  }();
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  void* handle = real_open(file, mode);
  std::lock_guard lock(open_log_mutex);
  open_log.push_back(std::string("open ") + (file != nullptr ? file : "(null)") +
                     (handle != nullptr ? " ok" : " failed"));
  return handle;
}

namespace {

namespace gpu = pelmo::gpu;

// One wrapper call of library `lib`; its result as an integer.
long long call_one(std::string_view lib) {
  if (lib == "driver") return gpu::driver::sys::cuInit(0);
  if (lib == "runtime") {
    int version = 0;
    return gpu::runtime::sys::cudaRuntimeGetVersion(&version);
  }
  if (lib == "cublas") {
    gpu::cublas::sys::cublasHandle_t handle = nullptr;
    return gpu::cublas::sys::cublasCreate_v2(&handle);
  }
  if (lib == "cublaslt") return static_cast<long long>(gpu::cublaslt::sys::cublasLtGetVersion());
  if (lib == "curand") {
    int version = 0;
    return gpu::curand::sys::curandGetVersion(&version);
  }
  if (lib == "nvrtc") {
    int major = 0;
    int minor = 0;
    return gpu::nvrtc::sys::nvrtcVersion(&major, &minor);
  }
  std::fprintf(stderr, "unknown library %.*s\n", static_cast<int>(lib.size()), lib.data());
  std::exit(2);
}

// "result N" or "panic MESSAGE".
std::string outcome(const std::function<long long()>& call) {
  try {
    return "result " + std::to_string(call());
  } catch (const pelmo::Panic& failure) {
    return "panic " + failure.message();
  }
}

int run(const std::vector<std::string_view>& args) {
  const std::string_view command = args.at(0);
  if (command == "call") {
    std::printf("%s\n", outcome([&] { return call_one(args.at(1)); }).c_str());
  } else if (command == "install") {
    std::printf("%s\n", outcome([&] { return call_one(args.at(1)); }).c_str());
    std::filesystem::copy_file(args.at(2), args.at(3));
    std::printf("%s\n", outcome([&] { return call_one(args.at(1)); }).c_str());
  } else if (command == "threads") {
    const int count = std::stoi(std::string(args.at(2)));
    std::latch start(count);
    std::vector<std::string> outcomes(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        outcomes[i] = outcome([&] { return call_one(args.at(1)); });
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& line : outcomes) std::printf("%s\n", line.c_str());
  } else if (command == "still-loaded") {
    std::printf("%s\n", outcome([&] { return call_one(args.at(1)); }).c_str());
    const std::string name(args.at(2));
    // RTLD_NOLOAD only looks the library up; the lookup goes to the real dlopen so that it does
    // not show in the log.
    using Open = void* (*)(const char*, int);
    static const Open real_open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
    void* handle = real_open(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    std::printf("loaded %s\n", handle != nullptr ? "yes" : "no");
  } else if (command == "meter") {
    std::printf("%s\n", outcome([] {
                          return gpu::cublas::sys::cublasSgemm_v2(
                              nullptr, gpu::cublas::sys::CUBLAS_OP_N, gpu::cublas::sys::CUBLAS_OP_N,
                              2, 2, 2, nullptr, nullptr, 2, nullptr, 2, nullptr, nullptr, 2);
                        }).c_str());
    std::printf("fuel %llu\nsignature %llu\n",
                static_cast<unsigned long long>(gpu::fuel_used().load()),
                static_cast<unsigned long long>(gpu::runtime_signature().load()));
  } else {
    std::fprintf(stderr, "unknown command\n");
    return 2;
  }
  std::lock_guard lock(open_log_mutex);
  for (const std::string& line : open_log) std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: loader_probe <command> [args]\n");
    return 2;
  }
  return run(std::vector<std::string_view>(argv + 1, argv + argc));
}
