// What crosses the boundary between a host process and the plug-in.
//
// Host and plug-in are built from the same headers, so the records below (and the GPU objects
// behind Shared<T>) have one layout on both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "abi/shared.h"

// Host allocation primitives. The host process exports them; the plug-in resolves them when it
// is loaded and has no allocator of its own. They must serve the same heap as the process's global
// operator new / malloc (the reference host uses the malloc family).
extern "C" {
// Returns the address of `size` bytes aligned to `align`, or null when memory cannot be obtained.
void* pelmo_host_alloc(std::size_t size, std::size_t align);
// Returns a block obtained with the same size and alignment.
void pelmo_host_release(void* ptr, std::size_t size, std::size_t align);
// Moves a block to `new_size` bytes; returns the new address, or null (the old block stays valid).
void* pelmo_host_resize(void* ptr, std::size_t old_size, std::size_t align, std::size_t new_size);
// Called when a request fails; never returns.
[[noreturn]] void pelmo_host_alloc_error(std::size_t size, std::size_t align);
}

namespace pelmo::gpu::driver::safe {
class CudaModule;
class CudaStream;
}  // namespace pelmo::gpu::driver::safe

namespace pelmo::challenges::vector_search {
struct Challenge;
}  // namespace pelmo::challenges::vector_search

namespace pelmo::abi {

// The optional text record: three 64-bit words. A capacity of 2^63 marks the text as absent.
struct OptionalText {
  static constexpr std::uint64_t kAbsent = std::uint64_t{1} << 63;  ///< capacity of "no text"

  std::uint64_t capacity;    ///< bytes allocated at data, or kAbsent
  const std::uint8_t* data;  // UTF-8, not terminated
  std::uint64_t length;      ///< bytes of text at data

  /// Whether a text is given.
  bool present() const noexcept { return capacity != kAbsent; }
};
static_assert(sizeof(OptionalText) == 24);

// A callable object of the host: its data and the address of its call table. Passed by value
// (two machine words). The plug-in only forwards it.
struct HostCallback {
  void* data;              ///< the object, opaque to the plug-in
  const void* call_table;  ///< the host's functions for it, opaque to the plug-in
};
static_assert(sizeof(HostCallback) == 16);

// The message-carrying error value. Created by the plug-in, owned (and deleted) by the receiver.
struct Error {
  std::string message;  ///< what went wrong, for the host's report
};

// 0 for success, otherwise the address of an Error whose ownership passes to the receiver.
using ResultWord = std::uintptr_t;

/// The word of success.
inline ResultWord ok_result() noexcept { return 0; }
/// The Error a non-zero word names (null for success); the caller takes ownership.
inline Error* error_of(ResultWord word) noexcept { return reinterpret_cast<Error*>(word); }

}  // namespace pelmo::abi

// The plug-in's exported functions (C linkage, the platform's standard calling convention).
// `module` and `stream` are references given away with Shared<T>::into_raw; the plug-in releases
// them before it returns.
extern "C" {
pelmo::abi::ResultWord entry_point(const pelmo::challenges::vector_search::Challenge* challenge,
                                   pelmo::abi::HostCallback host_callback,
                                   pelmo::abi::OptionalText* hyperparameters,
                                   pelmo::gpu::driver::safe::CudaModule* module,
                                   pelmo::gpu::driver::safe::CudaStream* stream,
                                   const void* host_record);
// Prints the solver's help text. A failure inside it aborts the process.
void help() noexcept;
}
