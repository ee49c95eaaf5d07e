// cuBLAS: its entry-point table `Lib`, `culib()` and one wrapper per entry point, under NVIDIA's
// names in this namespace. The library is opened on the first call of any wrapper.
//
// Every cuBLAS wrapper meters itself before anything else (so also when loading then fails or
// the call returns an error): it adds its fuel to `__gravik_fuel_used` and XORs its own fixed
// constant into `__gravik_runtime_signature`, both relaxed atomic read-modify-writes. The fuel is
// 5 per call; `cublasSgemm_v2` charges 5 * m * n * k in 64-bit two's-complement arithmetic.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "gpu/counters.h"
#include "gpu/cublas/sys/types.h"
#include "gpu/loader/library_cell.h"

namespace pelmo::gpu::cublas::sys {
namespace detail {

// One enumerator per entry point, in list order.
enum class Entry : int {
#define PELMO_ENTRY(ret, name, params, args) name,
#include "gpu/cublas/sys/entry_points.inc"
#undef PELMO_ENTRY
};

inline constexpr std::uint64_t kFuelPerCall = 5;

template <Entry>
struct Fuel {
  template <class... Args>
  static constexpr std::uint64_t of(const Args&...) noexcept {
    return kFuelPerCall;
  }
};

template <>
struct Fuel<Entry::cublasSgemm_v2> {
  template <class... Rest>
  static constexpr std::uint64_t of(cublasHandle_t, cublasOperation_t, cublasOperation_t, int m,
                                    int n, int k, const Rest&...) noexcept {
    // Unsigned arithmetic gives the two's-complement product's bit pattern without overflow UB.
    return kFuelPerCall * static_cast<std::uint64_t>(std::int64_t{m}) *
           static_cast<std::uint64_t>(std::int64_t{n}) *
           static_cast<std::uint64_t>(std::int64_t{k});
  }
};

// A wrapper's signature constant: FNV-1a (64-bit) of its name, fixed per wrapper and per build.
consteval std::uint64_t signature_constant(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

[[gnu::always_inline]] inline void charge(std::uint64_t fuel, std::uint64_t signature) noexcept {
  fuel_used().fetch_add(fuel, std::memory_order_relaxed);
  runtime_signature().fetch_xor(signature, std::memory_order_relaxed);
}

}  // namespace detail

#define PELMO_ENTRY_POINTS "gpu/cublas/sys/entry_points.inc"
#define PELMO_WRAPPER_PROLOGUE(name, args)                   \
  detail::charge(detail::Fuel<detail::Entry::name>::of args, \
                 std::integral_constant<std::uint64_t, detail::signature_constant(#name)>::value);
#include "gpu/loader/table.inc"
#undef PELMO_ENTRY_POINTS

}  // namespace pelmo::gpu::cublas::sys
