// One copy of `size` bytes, as metered or plain code writes it.

#include <cstddef>
#include <cstdint>
#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void COPY(void* to, const void* from, std::size_t size) { std::memcpy(to, from, size); }
