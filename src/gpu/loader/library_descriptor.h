// The shape of a library's descriptor (src/gpu/<lib>/sys/library.h): the statuses that the
// stand-in libraries pelmo_add_cuda_library (cmake/PelmoCudaLibrary.cmake) makes from its
// entry-point list answer. Each descriptor adds kSearchNames, the names the loader searches for
// (stems of lib<stem>.so, in order).
#pragma once

#include <string_view>

namespace pelmo::gpu::loader {

/// The statuses of one library that the stand-in libraries answer.
template <class StatusType, StatusType NotSupported, StatusType OutOfMemory,
          StatusType InternalError>
struct LibraryStatuses {
  using Status = StatusType;  ///< the library's status type
  // What a stub answers for an entry point the library does not implement.
  static constexpr Status kNotSupported = NotSupported;
  // What an entry point answers when a C++ exception is about to leave it: std::bad_alloc, and
  // anything else.
  static constexpr Status kOutOfMemory = OutOfMemory;
  static constexpr Status kInternalError = InternalError;  ///< for any other exception
};

}  // namespace pelmo::gpu::loader
