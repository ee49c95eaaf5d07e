#include "gpu/loader/loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <iterator>

#include "common/panic.h"

namespace pelmo::gpu::loader {
namespace {

constexpr std::string_view kPrefix = "lib";
constexpr std::string_view kSuffix = ".so";

// The infixes between name and suffix, built from pointer width 64, major 12 and minor 6.
constexpr std::array<std::string_view, 9> kInfixes = {
    "", "64", "64_12", "64_126", "64_126_0", "64_120_6", "64_10", "64_120_0", "64_9",
};
// The version suffixes after ".so".
constexpr std::array<std::string_view, 4> kVersions = {".12", ".11", ".10", ".1"};

// The search names of NVIDIA's libraries that the GPU layer's tables open (each table's
// Library::kSearchNames). The loader opens nothing else: it is linked into every plug-in, and a
// solver that could name a library of its choice here, or look up any symbol through
// resolve_symbol, would run code that neither the metering nor the plug-in's audit ever saw.
constexpr std::array<std::string_view, 7> kKnownSearchNames = {
    "cuda", "nvcuda", "cudart", "cublas", "cublasLt", "curand", "nvrtc",
};

// The handles open_library returned: resolve_symbol looks up names in these alone. A library is
// opened once per process, so a few suffice; room is left for tests that close and reopen one.
std::array<std::atomic<void*>, 64> opened{};

void remember(void* library) {
  for (auto& slot : opened) {
    void* expected = nullptr;
    if (slot.compare_exchange_strong(expected, library, std::memory_order_acq_rel) ||
        expected == library) {
      return;
    }
  }
  panic("The loader opened more libraries than it keeps handles for");
}

bool was_opened(void* library) {
  return library != nullptr && std::ranges::any_of(opened, [&](const std::atomic<void*>& slot) {
           return slot.load(std::memory_order_acquire) == library;
         });
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

}  // namespace

std::vector<std::string> get_lib_name_candidates(std::string_view name) {
  std::vector<std::string> names;
  names.reserve(kInfixes.size() + kVersions.size());
  for (std::string_view infix : kInfixes) names.push_back(concat({kPrefix, name, infix, kSuffix}));
  for (std::string_view version : kVersions) {
    names.push_back(concat({kPrefix, name, kSuffix, version}));
  }
  return names;
}

std::vector<std::string> get_lib_name_candidates(std::span<const std::string_view> search_names) {
  std::vector<std::string> all;
  for (std::string_view name : search_names) {
    std::vector<std::string> some = get_lib_name_candidates(name);
    all.insert(all.end(), std::make_move_iterator(some.begin()),
               std::make_move_iterator(some.end()));
  }
  return all;
}

std::vector<std::string> get_lib_open_order(std::span<const std::string_view> search_names) {
  std::vector<std::string> order;
  for (std::string_view name : search_names) {
    std::vector<std::string> some = get_lib_name_candidates(name);
    // The versioned names are the last kVersions.size() candidates.
    const auto versioned = some.end() - static_cast<std::ptrdiff_t>(kVersions.size());
    order.insert(order.end(), std::make_move_iterator(versioned),
                 std::make_move_iterator(some.end()));
    order.insert(order.end(), std::make_move_iterator(some.begin()),
                 std::make_move_iterator(versioned));
  }
  return order;
}

std::string library_not_found_message(std::string_view first_search_name,
                                      std::span<const std::string> candidates) {
  std::string message = concat({"Unable to dynamically load the \"", first_search_name,
                                "\" shared library - searched for library names: ["});
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i != 0) message.append(", ");
    message.append(concat({"\"", candidates[i], "\""}));
  }
  message.append(
      "]. Ensure that `LD_LIBRARY_PATH` has the correct path to the installed library. If the "
      "shared library is present on the system under a different name than one of those listed "
      "above, please open a GitHub issue.");
  return message;
}

void* open_library(std::span<const std::string_view> search_names) {
  for (std::string_view name : search_names) {
    if (std::ranges::find(kKnownSearchNames, name) == kKnownSearchNames.end()) {
      panic(concat({"The loader opens NVIDIA's libraries only, not \"", name, "\""}));
    }
  }
  for (const std::string& candidate : get_lib_open_order(search_names)) {
    if (void* library = dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
      remember(library);
      return library;
    }
    dlerror();  // the reason is dropped
  }
  panic(library_not_found_message(search_names.empty() ? "" : search_names.front(),
                                  get_lib_name_candidates(search_names)));
}

void* resolve_symbol(void* library, const char* name) {
  if (!was_opened(library)) {
    panic(concat({"Expected symbol in library: dlsym(", name,
                  ") refused: the handle is not one of a library the loader opened"}));
  }
  dlerror();
  void* address = dlsym(library, name);
  if (address != nullptr) [[likely]]
    return address;

  const char* error = dlerror();
  std::string description =
      error != nullptr ? concat({"dlsym(", name, ") failed: ", error})
                       : concat({"dlsym(", name, ") gave a null address without an error"});
  if (dlclose(library) != 0) {
    const char* close_error = dlerror();
    description.append(concat({"; closing the library failed too: ",
                               close_error != nullptr ? close_error : "unknown error"}));
  }
  panic(concat({"Expected symbol in library: ", description}));
}

}  // namespace pelmo::gpu::loader
