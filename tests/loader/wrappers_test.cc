// Every wrapper of every table, called in-process against the stub libraries (LD_LIBRARY_PATH
// points at them): it reaches its own entry point, passes the result through, and only cuBLAS
// wrappers touch the GPU-layer counters.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string_view>
#include <type_traits>

#include "gpu/counters.h"
#include "gpu/cublas/sys/library.h"
#include "gpu/cublas/sys/sys.h"
#include "gpu/cublaslt/sys/library.h"
#include "gpu/cublaslt/sys/sys.h"
#include "gpu/curand/sys/library.h"
#include "gpu/curand/sys/sys.h"
#include "gpu/driver/sys/library.h"
#include "gpu/driver/sys/sys.h"
#include "gpu/nvrtc/sys/library.h"
#include "gpu/nvrtc/sys/sys.h"
#include "gpu/runtime/sys/library.h"
#include "gpu/runtime/sys/sys.h"

namespace {

namespace gpu = pelmo::gpu;

// Calls `wrapper` with every argument value-initialised (null pointers, zeros) and returns its
// result as a number: a status as its value, text as its length, anything else as zero.
template <class R, class... P>
long long call_with_zeros(R (*wrapper)(P...)) {
  // A void result cannot be stored in a variable, so those wrappers are called apart and count as
  // 0, the value stub_result expects for them.
  if constexpr (std::is_void_v<R>) {
    wrapper(P{}...);
    return 0;
  } else {
    R result = wrapper(P{}...);
    // A null text becomes -1 while an empty text has length 0. Since stub_result expects 0 for
    // text, a wrapper that returns null here fails its test instead of passing as empty.
    if constexpr (std::is_same_v<R, const char*>) {
      return result == nullptr ? -1 : static_cast<long long>(std::strlen(result));
    } else if constexpr (std::is_enum_v<R> || std::is_integral_v<R>) {
      return static_cast<long long>(result);
    } else {
      // Pointers and structs end here. The call itself is exercised, but its result is not
      // compared with anything.
      return 0;
    }
  }
}

// The expected result of a stub called with zeros: the library's "not supported" status for
// entry points that return a status, zero/empty for the rest.
template <class Status, class R>
constexpr long long stub_result(long long not_supported) {
  // The comparison is on the exact type: an entry point that returns a plain int or a different
  // enum is expected to give 0, even though its result is a number.
  return std::is_same_v<R, Status> ? not_supported : 0;
}

// One row of a call table. The call is a plain function pointer, so wrappers with different
// signatures fit in one array and the arrays can be constexpr.
struct Call {
  std::string_view name;
  long long (*call)();
  long long expected;
};

// Expands one line of an entry_points.inc into a Call. Status and kNotSupported are looked up
// where the list is included, so each namespace below must declare both before its table. Taking
// the address of the wrapper lets call_with_zeros deduce its result and parameter types.
#define PELMO_ENTRY(ret, name, params, args) \
  Call{#name, [] { return call_with_zeros(&name); }, stub_result<Status, ret>(kNotSupported)},

namespace driver_calls {
using namespace gpu::driver::sys;
using Status = Library::Status;
constexpr long long kNotSupported = static_cast<long long>(Library::kNotSupported);
constexpr Call kCalls[] = {
#include "gpu/driver/sys/entry_points.inc"
};
}  // namespace driver_calls
namespace runtime_calls {
using namespace gpu::runtime::sys;
using Status = Library::Status;
constexpr long long kNotSupported = static_cast<long long>(Library::kNotSupported);
constexpr Call kCalls[] = {
#include "gpu/runtime/sys/entry_points.inc"
};
}  // namespace runtime_calls
namespace cublas_calls {
using namespace gpu::cublas::sys;
using Status = Library::Status;
constexpr long long kNotSupported = static_cast<long long>(Library::kNotSupported);
constexpr Call kCalls[] = {
#include "gpu/cublas/sys/entry_points.inc"
};
}  // namespace cublas_calls
namespace cublaslt_calls {
using namespace gpu::cublaslt::sys;
using Status = Library::Status;
constexpr long long kNotSupported = static_cast<long long>(Library::kNotSupported);
constexpr Call kCalls[] = {
#include "gpu/cublaslt/sys/entry_points.inc"
};
}  // namespace cublaslt_calls
namespace curand_calls {
using namespace gpu::curand::sys;
using Status = Library::Status;
constexpr long long kNotSupported = static_cast<long long>(Library::kNotSupported);
constexpr Call kCalls[] = {
#include "gpu/curand/sys/entry_points.inc"
};
}  // namespace curand_calls
namespace nvrtc_calls {
using namespace gpu::nvrtc::sys;
using Status = Library::Status;
constexpr long long kNotSupported = static_cast<long long>(Library::kNotSupported);
constexpr Call kCalls[] = {
#include "gpu/nvrtc/sys/entry_points.inc"
};
}  // namespace nvrtc_calls
#undef PELMO_ENTRY

// A snapshot of both counters. The two loads are separate, so a difference between snapshots
// belongs to one call only while no other thread is calling cuBLAS wrappers.
struct Counters {
  std::uint64_t fuel;
  std::uint64_t signature;
};
Counters counters() { return {gpu::fuel_used().load(), gpu::runtime_signature().load()}; }

TEST(WrappersTest, UnmeteredWrappersPassTheStubResultThroughAndLeaveTheCountersAlone) {
  const struct {
    const char* library;
    std::span<const Call> calls;
    // The expected table length. A wrapper dropped from or added to an entry_points.inc fails
    // here, and this number has to change along with the list.
    std::size_t count;
  } kTables[] = {
      {"driver", driver_calls::kCalls, 437},    {"runtime", runtime_calls::kCalls, 303},
      {"cublaslt", cublaslt_calls::kCalls, 44}, {"curand", curand_calls::kCalls, 27},
      {"nvrtc", nvrtc_calls::kCalls, 21},
  };
  for (const auto& table : kTables) {
    EXPECT_EQ(table.calls.size(), table.count) << table.library;
    for (const Call& call : table.calls) {
      // The driver stub links a real cuDriverGetVersion, which rejects a null output.
      const long long expected = call.name == "cuDriverGetVersion" ? 1 : call.expected;
      // The snapshot is taken anew for each call, so a counter that moves is reported under the
      // name of the wrapper that moved it.
      const Counters before = counters();
      EXPECT_EQ(call.call(), expected) << call.name;
      const Counters after = counters();
      EXPECT_EQ(after.fuel, before.fuel) << call.name;
      EXPECT_EQ(after.signature, before.signature) << call.name;
    }
  }
}

TEST(WrappersTest, StrongDefinitionReplacesTheStub) {
  int version = 0;
  // Unlike the table test, this passes a real output pointer, so it also shows that the wrapper
  // hands the argument on and the value written comes back.
  EXPECT_EQ(gpu::driver::sys::cuDriverGetVersion(&version), 0);
  EXPECT_EQ(version, 12060);
}

TEST(WrappersTest, EveryCublasWrapperChargesFiveAndItsOwnFixedConstant) {
  const std::span<const Call> calls = cublas_calls::kCalls;
  ASSERT_EQ(calls.size(), 505u);
  std::map<std::uint64_t, std::string_view> owner_of_constant;
  for (const Call& call : calls) {
    // The second round checks that the constant is stable. A repeated constant finds its own name
    // in the map, while a changed one adds a second entry and pushes the final size above 505.
    for (int round = 0; round < 2; ++round) {
      const Counters before = counters();
      EXPECT_EQ(call.call(), call.expected) << call.name;
      const Counters after = counters();
      // Called with zeros, cublasSgemm_v2 has m = n = k = 0 and charges nothing.
      EXPECT_EQ(after.fuel - before.fuel, call.name == "cublasSgemm_v2" ? 0u : 5u) << call.name;
      // Xor undoes an xor: if a call turns s into s ^ c, then (s ^ c) ^ s gives back c, whatever
      // calls came before.
      const std::uint64_t constant = after.signature ^ before.signature;
      EXPECT_NE(constant, 0u) << call.name;
      const auto [it, inserted] = owner_of_constant.emplace(constant, call.name);
      EXPECT_TRUE(inserted || it->second == call.name)
          << call.name << " and " << it->second << " share a signature constant";
    }
  }
  EXPECT_EQ(owner_of_constant.size(), 505u);
}

// The charge is 5 * m * n * k modulo 2^64. The factors must be widened before they are multiplied:
// 1000 cubed still fits an int, but five times that does not. A negative product lowers the
// counter, and the unsigned difference shows this as a huge number.
TEST(WrappersTest, SgemmChargesFiveTimesMNKInTwosComplement) {
  using namespace gpu::cublas::sys;
  const struct {
    int m, n, k;
    std::uint64_t fuel;
  } kCases[] = {
      {0, 1000, 1000, 0},
      {1, 1, 1, 5},
      {1000, 1000, 1000, 5'000'000'000ULL},
      {-1, 1, 1, 0xFFFF'FFFF'FFFF'FFFBULL},  // -5
      {-1000, -1000, 1000, 5'000'000'000ULL},
      {1 << 20, 1 << 20, 1 << 20, 0x5000'0000'0000'0000ULL},
      {1 << 21, 1 << 21, 1 << 21, 0x8000'0000'0000'0000ULL},  // 5 * 2^63 wraps to 2^63
  };
  // Zero means that no constant has been seen yet. The first case sets it although its fuel is 0,
  // because the signature changes even when nothing is charged. If the signature did not move at
  // all, the check after the loop would fail.
  std::uint64_t constant = 0;
  for (const auto& c : kCases) {
    const Counters before = counters();
    EXPECT_EQ(cublasSgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, c.m, c.n, c.k, nullptr, nullptr, 1,
                             nullptr, 1, nullptr, nullptr, 1),
              15);
    const Counters after = counters();
    EXPECT_EQ(after.fuel - before.fuel, c.fuel) << c.m << " " << c.n << " " << c.k;
    const std::uint64_t xored = after.signature ^ before.signature;
    if (constant == 0) constant = xored;
    EXPECT_EQ(xored, constant) << "the constant does not depend on the arguments";
  }
  EXPECT_NE(constant, 0u);
}

// Only cublasSgemm_v2 scales with the dimensions. The double, 64-bit and strided batched forms
// cost 5 each with the same sizes, and the batch count of 10 does not multiply the charge.
TEST(WrappersTest, OtherGemmsChargeTheFlatFive) {
  using namespace gpu::cublas::sys;
  const Counters before = counters();
  EXPECT_EQ(cublasDgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 1000, 1000, 1000, nullptr, nullptr, 1,
                           nullptr, 1, nullptr, nullptr, 1),
            15);
  EXPECT_EQ(cublasSgemm_v2_64(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 1000, 1000, 1000, nullptr, nullptr,
                              1, nullptr, 1, nullptr, nullptr, 1),
            15);
  EXPECT_EQ(cublasSgemmStridedBatched(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 1000, 1000, 1000, nullptr,
                                      nullptr, 1, 0, nullptr, 1, 0, nullptr, nullptr, 1, 0, 10),
            15);
  // This 15 is fuel, three calls at 5 each; the 15 in the checks above is the returned status.
  EXPECT_EQ(counters().fuel - before.fuel, 15u);
}

}  // namespace
