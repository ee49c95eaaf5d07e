// Checks of the files pelmo-run is given, made before anything reads or runs them.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace pelmo::host {

// Refuses a path that names no regular file (a directory, a FIFO, a device, a socket): opening a
// FIFO waits for a writer, and a device has no end. Opens without blocking to look.
[[nodiscard]] std::expected<void, std::string> require_regular_file(const std::string& path);

// Checks that `path` holds a shared object for this machine whose ELF header, program headers and
// loadable segments all lie within the file, so that the system loader maps no page beyond its
// end (which it would fault on). Says what is wrong otherwise.
[[nodiscard]] std::expected<void, std::string> check_shared_object(const std::string& path);

// Checks a symbol that dlsym found in `handle`: defined by that library itself, a function when
// `function`, otherwise a writable object of at least `size` bytes.
[[nodiscard]] std::expected<void, std::string> check_export(void* handle, const char* name,
                                                            const void* address, bool function,
                                                            std::size_t size);

}  // namespace pelmo::host
