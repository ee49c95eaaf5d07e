// Which sanitizers this translation unit is built with. A sanitizer build instruments every target
// of the build alike, so this also says how the code under test was built.
#pragma once

namespace pelmo::tests {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELMO_TESTS_ASAN 1
#endif
#endif
#if !defined(PELMO_TESTS_ASAN) && defined(__SANITIZE_ADDRESS__)
#define PELMO_TESTS_ASAN 1
#endif

#ifdef PELMO_TESTS_ASAN
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The symbol size of a global of `bytes` bytes: AddressSanitizer appends a redzone, which for an
// object of at most 16 bytes fills it up to its smallest redzone granule of 32 bytes.
constexpr unsigned long global_symbol_size(unsigned long bytes) {
  return kAddressSanitizer && bytes <= 16 ? 32 : bytes;
}

}  // namespace pelmo::tests
