// Support for the stub shared libraries that `pelmo_add_cuda_library`
// (cmake/PelmoCudaLibrary.cmake) generates from an entry-point list: every entry point becomes a
// weak, exported C function that returns the library's "not supported" status (or a zero/empty
// value), unless a strong definition is linked in.
#pragma once

#include <cstdio>
#include <exception>
#include <new>
#include <type_traits>

namespace pelmo::gpu::loader::stub {

template <class Ret, class Status, Status kNotSupported>
constexpr Ret result() noexcept {
  if constexpr (std::is_void_v<Ret>) {
    return;
  } else if constexpr (std::is_same_v<Ret, Status>) {
    return kNotSupported;
  } else if constexpr (std::is_same_v<Ret, const char*>) {
    return "";  // callers print these; never hand out null
  } else {
    return Ret{};
  }
}

// The answer of an entry point out of which a C++ exception was about to escape (called inside
// the catch block): the out-of-memory status for std::bad_alloc, the internal-error status for
// anything else, zero or "" for an entry point that returns no status. Says so on standard error.
template <class Ret, class Status, Status kOutOfMemory, Status kInternalError>
Ret escaped(const char* entry) noexcept {
  Status status = kInternalError;
  const char* what = "not a std::exception";
  try {
    throw;
  } catch (const std::bad_alloc& e) {
    status = kOutOfMemory;
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "%s: a C++ exception reached the C interface (%s); answered %d\n", entry,
               what, static_cast<int>(status));
  if constexpr (std::is_same_v<Ret, Status>) {
    return status;
  } else {
    return result<Ret, Status, kInternalError>();
  }
}

}  // namespace pelmo::gpu::loader::stub

// PELMO_STUB_VISIBILITY(name) is "hidden" when the generated source defined PELMO_OMIT_<name> as
// `~, "hidden"` (the entry point is left out of the export table), else "default".
#define PELMO_STUB_SECOND(first, second, ...) second
#define PELMO_STUB_SECOND_EXPANDED(...) PELMO_STUB_SECOND(__VA_ARGS__)  ///< expands, then picks
/// The visibility attribute text of entry point `name`, as described above.
#define PELMO_STUB_VISIBILITY(name) PELMO_STUB_SECOND_EXPANDED(PELMO_OMIT_##name, "default", ~)
