// Opening NVIDIA's libraries by candidate file name and resolving their entry points.
//
// Both failures here are fatal (`pelmo::panic`): a library that no candidate name opens, and a
// library that opens but lacks an entry point. The system loader's reasons for failed opens are
// dropped; only a failed lookup reports the loader's text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::gpu::loader {

// The 13 file names tried for the search name `name`, in order (libNAME.so ... libNAME.so.1).
[[nodiscard]] std::vector<std::string> get_lib_name_candidates(std::string_view name);

// The candidates of every search name, concatenated in order.
[[nodiscard]] std::vector<std::string> get_lib_name_candidates(
    std::span<const std::string_view> search_names);

// The order in which the candidates of `search_names` are opened: for each search name, its
// versioned file names (libNAME.so.12, .11, .10, .1) first, then its other candidates, each group
// in list order. A system that carries several generations (libcudart.so pointing at a later
// release that lacks entry points of our lists, beside libcudart.so.12) opens the release our
// lists describe. The list reported when nothing opens stays get_lib_name_candidates's.
[[nodiscard]] std::vector<std::string> get_lib_open_order(
    std::span<const std::string_view> search_names);

// The message of the fatal failure for a library that cannot be found.
[[nodiscard]] std::string library_not_found_message(std::string_view first_search_name,
                                                    std::span<const std::string> candidates);

// Opens the first candidate of `search_names`, in get_lib_open_order's order, that the system
// loader accepts (RTLD_LAZY | RTLD_LOCAL) and returns its handle; panics when none opens, and for
// a search name that is none of NVIDIA's libraries of the GPU layer (cuda, nvcuda, cudart, cublas,
// cublasLt, curand, nvrtc): the loader is no way to run other code.
[[nodiscard]] void* open_library(std::span<const std::string_view> search_names);

// The address of `name` in `library`, which must be a handle that open_library returned (any
// other, RTLD_DEFAULT among them, panics). A missing name, or one that resolves to a null address,
// closes `library` and panics with "Expected symbol in library: ...".
[[nodiscard]] void* resolve_symbol(void* library, const char* name);

}  // namespace pelmo::gpu::loader
