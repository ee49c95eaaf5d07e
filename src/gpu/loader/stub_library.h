// Support for the stub shared libraries that `pelmo_add_cuda_library`
// (cmake/PelmoCudaLibrary.cmake) generates from an entry-point list: every entry point becomes a
// weak, exported C function that returns the library's "not supported" status (or a zero/empty
// value), unless a strong definition is linked in.
#pragma once

#include <type_traits>

namespace pelmo::gpu::loader::stub {

template <class Ret, class Status, int kNotSupported>
constexpr Ret result() noexcept {
  if constexpr (std::is_void_v<Ret>) {
    return;
  } else if constexpr (std::is_same_v<Ret, Status>) {
    return static_cast<Status>(kNotSupported);
  } else if constexpr (std::is_same_v<Ret, const char*>) {
    return "";  // callers print these; never hand out null
  } else {
    return Ret{};
  }
}

}  // namespace pelmo::gpu::loader::stub

// PELMO_STUB_VISIBILITY(name) is "hidden" when the generated source defined PELMO_OMIT_<name> as
// `~, "hidden"` (the entry point is left out of the export table), else "default".
#define PELMO_STUB_SECOND(first, second, ...) second
#define PELMO_STUB_SECOND_EXPANDED(...) PELMO_STUB_SECOND(__VA_ARGS__)
#define PELMO_STUB_VISIBILITY(name) PELMO_STUB_SECOND_EXPANDED(PELMO_OMIT_##name, "default", ~)
