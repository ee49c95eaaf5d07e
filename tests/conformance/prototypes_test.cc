// Every prototype of our entry-point tables against the declaration in NVIDIA's installed
// headers: the same arity, and for the result and each parameter the same size, alignment and
// kind. The comparison is made by overload resolution on stand-in arguments, so an entry point
// that the installed release no longer declares is detected (and listed) instead of breaking
// the build.

// Our declarations come first: NVIDIA's runtime header defines some flag names as macros.
#include "gpu/cublas/sys/types.h"
#include "gpu/cublaslt/sys/types.h"
#include "gpu/curand/sys/types.h"
#include "gpu/driver/sys/types.h"
#include "gpu/nvrtc/sys/types.h"
#include "gpu/runtime/sys/types.h"

// The C interface only: no C++ default arguments (they would hide a missing trailing parameter
// of ours), and not the runtime's C++ overloads (cuda_runtime.h, which curand.h pulls in).
#define __dv(v)
#define __CUDA_RUNTIME_H__
#include <cublasLt.h>
#include <cublas_api.h>
#include <cuda.h>
#include <cudaProfiler.h>
#include <cuda_profiler_api.h>
#include <cuda_runtime_api.h>
#include <curand.h>
#include <gtest/gtest.h>
#include <nvrtc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

// What a type is, as far as calling through a C prototype is concerned.
struct Shape {
  // Holds a Kind enumerator as a plain int; Kind itself is declared below this struct.
  int kind;
  std::size_t size;
  std::size_t align;
  // Compares kind, size and alignment together, so int {kSigned, 4, 4} and unsigned int
  // {kUnsigned, 4, 4} count as different although their sizes match.
  constexpr bool operator==(const Shape&) const = default;
};

// Deliberately coarse categories: all pointers share kPointer, so a changed pointee type goes
// unnoticed, while an enum and an int of the same size are told apart.
enum Kind { kVoid, kPointer, kEnum, kFloating, kSigned, kUnsigned, kUnion, kClass };

// Drops top-level const and volatile first, since they do not affect how a value is passed. Apart
// from void, T has to be a complete type, because its size and alignment are taken.
template <class T>
consteval Shape shape_of() {
  using U = std::remove_cv_t<T>;
  // void gets its own branch because sizeof(void) is ill-formed; as if constexpr discards the
  // other branch, that expression is never instantiated for it.
  if constexpr (std::is_void_v<U>) {
    return {kVoid, 0, 0};
  } else {
    // Signedness is asked of integral types alone, so an enum is reported as kEnum whatever its
    // underlying type. bool lands in kUnsigned.
    const int kind = std::is_pointer_v<U>          ? kPointer
                     : std::is_enum_v<U>           ? kEnum
                     : std::is_floating_point_v<U> ? kFloating
                     : std::is_integral_v<U>       ? (std::is_signed_v<U> ? kSigned : kUnsigned)
                     : std::is_union_v<U>          ? kUnion
                                                   : kClass;
    return {kind, sizeof(U), alignof(U)};
  }
}

// Argument stand-ins. They live in the global namespace, where NVIDIA declares its functions, so
// argument-dependent lookup finds a function there even though the probes below name it in a
// template before knowing whether it is declared at all.
struct AnyArg {
  // Converts to whatever type a parameter asks for, so a call made with AnyArg tests only the
  // number of arguments. It has no definition and needs none: the probes use it in requires and
  // decltype, which evaluate nothing.
  template <class T>
  operator T() const;
};
// Shape can be a template argument because its members are all public and of plain integer types;
// a private or mutable member would break this.
template <Shape S>
struct ShapedArg {
  // T is deduced from the parameter being initialised, and the constraint removes the conversion
  // when that type has another shape. With S = {kUnsigned, 4, 4}, a parameter of type int makes
  // the call fail to resolve, which the probe sees as "not callable".
  template <class T>
  requires(shape_of<T>() == S) operator T() const;
};
// The conversion is not a template, so it leads to T alone. An overload that wants a different
// enum in this place is not viable, because C++ has no implicit conversion between enum types.
template <class T>
struct ExactArg {
  operator T() const;
};

// Where NVIDIA's C++ headers add an overload that differs from the C function only in an enum
// type (cuBLAS's compatibility forms of the Gemm*Ex functions), the parameter of that type gets
// an argument that converts to NVIDIA's enum alone.
template <class Ours>
struct NvidiaCounterpart {
  using type = void;
};
// Maps our enum to NVIDIA's of the same name. Any other enum type that NVIDIA overloads on needs a
// specialization like this one: AnyArg would convert to both overloads equally well, and the
// ambiguous call would count as not callable.
template <>
struct NvidiaCounterpart<pelmo::gpu::cublas::sys::cublasComputeType_t> {
  using type = ::cublasComputeType_t;
};
// T is NVIDIA's enum and S the shape of ours, so the conversion exists only when the two agree.
// This is the counterpart of ShapedArg for parameters that also have to pick the right overload.
template <class T, Shape S>
struct ShapedExactArg {
  operator T() const requires(shape_of<T>() == S);
};
// The primary template's void means that no counterpart is registered.
template <class Ours>
constexpr bool kHasCounterpart = !std::is_void_v<typename NvidiaCounterpart<Ours>::type>;
// The argument used to find NVIDIA's function and its arity without judging the parameter's shape.
// For ordinary types the unused alternative is ExactArg<void>, which is merely named here and
// never instantiated.
template <class Ours>
using ProbeArg = std::conditional_t<kHasCounterpart<Ours>,
                                    ExactArg<typename NvidiaCounterpart<Ours>::type>, AnyArg>;
// The strict form of ProbeArg: it picks the same overload, but converts only if NVIDIA's parameter
// has the shape of Ours.
template <class Ours>
using ShapeProbeArg =
    std::conditional_t<kHasCounterpart<Ours>,
                       ShapedExactArg<typename NvidiaCounterpart<Ours>::type, shape_of<Ours>()>,
                       ShapedArg<shape_of<Ours>()>>;

// Ignores its index. It exists so that expanding Any<I>... over an index sequence of length K
// yields K AnyArg types.
template <std::size_t>
using Any = AnyArg;

#define PELMO_STRINGIZE(x) #x
// Two steps are needed because # stringizes its operand unexpanded. If a header has "#define f
// f_v2", this yields "f_v2", while #name written directly in an entry macro still yields "f"; the
// test compares the two strings to detect such names.
#define PELMO_EXPANDED_NAME(x) PELMO_STRINGIZE(x)

// Per entry point: whether NVIDIA's declaration accepts arguments A..., its result type for
// them, and the name after macro expansion (NVIDIA's headers map some retired names to newer
// entry points with object-like macros).
#define PELMO_ENTRY(ret, name, params, args)                                \
  struct nvidia_##name {                                                    \
    template <class... A>                                                   \
    static constexpr bool callable = requires(A... a) {                     \
      name(a...);                                                           \
    };                                                                      \
    template <class... A>                                                   \
    using result = decltype(name(std::declval<A>()...));                    \
    static constexpr const char* expanded_name = PELMO_EXPANDED_NAME(name); \
  };
#include "gpu/cublas/sys/entry_points.inc"
#include "gpu/cublaslt/sys/entry_points.inc"
#include "gpu/curand/sys/entry_points.inc"
#include "gpu/driver/sys/entry_points.inc"
#include "gpu/nvrtc/sys/entry_points.inc"
#include "gpu/runtime/sys/entry_points.inc"
#undef PELMO_ENTRY

namespace {

// Where the downward search for NVIDIA's arity starts. It must be at least the largest arity
// NVIDIA declares: a longer prototype that also differs from ours in arity would be taken for
// undeclared.
constexpr int kMaxArity = 40;

// The outcome for one entry point, built at compile time by Judge::verdict and read by the test
// and describe. The last two fields carry meaning only when both arities are equal; otherwise they
// keep their initial false and 0.
struct Verdict {
  // The name as our table spells it, before macro expansion.
  const char* name;
  // Differs from name when a header defines the name as a macro. In that case the rest of the
  // verdict is about the function the macro leads to.
  const char* expanded_name;
  int our_arity;
  int nvidia_arity;  // -1: not declared
  bool result_agrees;
  // A value of 5 (binary 101) means that parameters 0 and 2 differ, counting from zero. The mask
  // has room for 64 parameters, and the bits are shifted from a 64-bit one because an int would be
  // too narrow for high positions.
  std::uint64_t disagreeing_parameters;  // bit i: parameter i
};

// Only the length of the sequence matters: indices 0, 1, 2 ask whether a call with three AnyArg
// arguments resolves.
template <class Nv, std::size_t... I>
constexpr bool callable_with_any(std::index_sequence<I...>) {
  return Nv::template callable<Any<I>...>;
}

// The largest arity NVIDIA's declaration accepts, or -1 when nothing of that name is declared.
template <class Nv, int K = kMaxArity>
constexpr int nvidia_arity() {
  // Tries K = 40, 39, and so on down to 0. A function with three parameters rejects 40 to 4 and
  // accepts 3, so 3 is returned. The negative case has to come first: it ends the recursion, and
  // an index sequence cannot have a negative length.
  if constexpr (K < 0) {
    return -1;
  } else if constexpr (callable_with_any<Nv>(std::make_index_sequence<K>{})) {
    return K;
  } else {
    return nvidia_arity<Nv, K - 1>();
  }
}

// Sets one of our prototypes, split into result R and parameters P, against the probe struct Nv of
// the same entry point. Making P a class parameter lets the members expand it next to a pack of
// positions of their own.
template <class Nv, class R, class... P>
struct Judge {
  // A C parameter list written as (void) forms an empty pack, so it gives 0.
  static constexpr int kArity = sizeof...(P);

  template <std::size_t At, std::size_t... I>
  static constexpr bool parameter_agrees(std::index_sequence<I...>) {
    using Ps = std::tuple<P...>;
    // For three parameters and At = 1 the arguments are ProbeArg, ShapeProbeArg, ProbeArg. The
    // tuple serves to pick a type of P by index; no tuple object is created.
    return Nv::template callable<
        std::conditional_t<I == At, ShapeProbeArg<std::tuple_element_t<At, Ps>>,
                           ProbeArg<std::tuple_element_t<I, Ps>>>...>;
  }

  // The sequence 0 to kArity - 1 is used twice: it supplies At for the walk over the parameters,
  // and it is handed on so that parameter_agrees can deduce its I.
  template <std::size_t... At>
  static constexpr Verdict verdict(const char* name, std::index_sequence<At...> positions) {
    // Starts out as "not declared, nothing agrees"; the branches below overwrite what they can
    // establish.
    Verdict v{name, Nv::expanded_name, kArity, -1, false, 0};
    // Accepting kArity arguments but not one more pins NVIDIA's arity.
    if constexpr (Nv::template callable<ProbeArg<P>...> &&
                  !callable_with_any<Nv>(std::make_index_sequence<kArity + 1>{})) {
      // Naming the result type is valid only in this branch. Outside a requires expression,
      // decltype of a call that does not resolve is a compile error, so the condition has to be an
      // if constexpr.
      v.nvidia_arity = kArity;
      using NvidiaResult = typename Nv::template result<ProbeArg<P>...>;
      // Compares shapes and not types: our enum and NVIDIA's are distinct types in different
      // namespaces, yet they agree if size and alignment match.
      v.result_agrees = shape_of<NvidiaResult>() == shape_of<R>();
      // One resolution with every argument shaped settles the common case; only a mismatch
      // is looked at parameter by parameter.
      if constexpr (!Nv::template callable<ShapeProbeArg<P>...>) {
        ((v.disagreeing_parameters |= parameter_agrees<At>(positions) ? 0 : std::uint64_t{1} << At),
         ...);
      }
    } else {
      // Reached when NVIDIA's function takes fewer or more parameters than ours, or is absent. If
      // ours has 4 and NVIDIA's has 5, the search returns 5. Results and parameters are not
      // compared, since positions no longer correspond.
      v.nvidia_arity = nvidia_arity<Nv>();
    }
    return v;
  }
};

// Nv is passed explicitly, while R and P are deduced from the function type inside the empty
// type_identity tag. Forming that function type already applies C's adjustments: array parameters
// become pointers and top-level const is dropped.
template <class Nv, class R, class... P>
constexpr Verdict judge(const char* name, std::type_identity<R(P...)>) {
  return Judge<Nv, R, P...>::verdict(name, std::index_sequence_for<P...>{});
}

}  // namespace

// Verdicts per library, computed at compile time inside the library's namespace, where our
// type names mean our types.
#define PELMO_ENTRY(ret, name, params, args) \
  judge<nvidia_##name>(#name, std::type_identity<ret params>{}),
namespace pelmo::gpu::driver::sys::conformance {
// Each row of the table expands to one judge call, so the array keeps the table's order. In "ret
// params" the enclosing sys namespace is searched before the global one and finds our types,
// whereas the nvidia_ structs are found globally.
constexpr Verdict kVerdicts[] = {
#include "gpu/driver/sys/entry_points.inc"
};
}  // namespace pelmo::gpu::driver::sys::conformance
namespace pelmo::gpu::runtime::sys::conformance {
// The arrays can share the name kVerdicts because each sits in its own library's namespace; the
// test reaches them by qualified name.
constexpr Verdict kVerdicts[] = {
#include "gpu/runtime/sys/entry_points.inc"
};
}  // namespace pelmo::gpu::runtime::sys::conformance
namespace pelmo::gpu::cublas::sys::conformance {
constexpr Verdict kVerdicts[] = {
#include "gpu/cublas/sys/entry_points.inc"
};
}  // namespace pelmo::gpu::cublas::sys::conformance
namespace pelmo::gpu::cublaslt::sys::conformance {
constexpr Verdict kVerdicts[] = {
#include "gpu/cublaslt/sys/entry_points.inc"
};
}  // namespace pelmo::gpu::cublaslt::sys::conformance
namespace pelmo::gpu::curand::sys::conformance {
constexpr Verdict kVerdicts[] = {
#include "gpu/curand/sys/entry_points.inc"
};
}  // namespace pelmo::gpu::curand::sys::conformance
namespace pelmo::gpu::nvrtc::sys::conformance {
constexpr Verdict kVerdicts[] = {
#include "gpu/nvrtc/sys/entry_points.inc"
};
}  // namespace pelmo::gpu::nvrtc::sys::conformance
#undef PELMO_ENTRY

namespace {

// Entry points whose CUDA 12 prototype (ours) CUDA 13 replaced under the same name.
const std::set<std::string_view> kChangedInCuda13 = {
    "cudaGraphAddDependencies",
    "cudaGraphAddNode",
    "cudaGraphGetEdges",
    "cudaGraphNodeGetDependencies",
    "cudaGraphNodeGetDependentNodes",
    "cudaGraphRemoveDependencies",
    "cudaMemAdvise",
    "cudaMemPrefetchAsync",
    "cudaStreamUpdateCaptureDependencies",
};

// With 4 parameters on both sides and a mask of 4 (binary 100), the text ends in "; parameter 2
// differs". Details are added only for equal arities, because result_agrees stays false otherwise
// and would claim a difference nobody checked.
std::string describe(const Verdict& v) {
  std::string text = std::string(v.name) + ": ours takes " + std::to_string(v.our_arity) +
                     " parameters, NVIDIA's " + std::to_string(v.nvidia_arity);
  if (v.nvidia_arity == v.our_arity) {
    if (!v.result_agrees) text += "; the results differ";
    for (int i = 0; i < v.our_arity; ++i) {
      if ((v.disagreeing_parameters >> i) & 1) {
        text += "; parameter " + std::to_string(i) + " differs";
      }
    }
  }
  return text;
}

// The comparison has already happened at compile time. This test sorts each verdict into one of
// four cases: renamed by a macro, not declared, known to have changed in CUDA 13, or required to
// agree. Only the last can fail an entry point.
TEST(PrototypesTest, AgreeWithTheInstalledHeaders) {
  const struct {
    const char* library;
    std::span<const Verdict> verdicts;
    // The expected number of rows. Adding or removing an entry point in a table means updating its
    // number here, so a row cannot vanish unnoticed.
    std::size_t count;
  } kTables[] = {
      {"driver", pelmo::gpu::driver::sys::conformance::kVerdicts, 437},
      {"runtime", pelmo::gpu::runtime::sys::conformance::kVerdicts, 303},
      {"cublas", pelmo::gpu::cublas::sys::conformance::kVerdicts, 505},
      {"cublaslt", pelmo::gpu::cublaslt::sys::conformance::kVerdicts, 44},
      {"curand", pelmo::gpu::curand::sys::conformance::kVerdicts, 27},
      {"nvrtc", pelmo::gpu::nvrtc::sys::conformance::kVerdicts, 21},
  };
  std::cout << "headers of CUDA " << CUDA_VERSION << "\n";
  for (const auto& table : kTables) {
    EXPECT_EQ(table.verdicts.size(), table.count) << table.library;
    // Skipped entry points are not counted, so the summary may print fewer than the table's size
    // although the test passes.
    std::size_t agreeing = 0;
    for (const Verdict& v : table.verdicts) {
      // Has to come before the other checks: the verdict of such a name describes the replacement
      // function, whose prototype may rightly differ from ours. The strings are compared by
      // content, as they come from separate literals.
      if (std::strcmp(v.name, v.expanded_name) != 0) {
        std::cout << table.library << ": no longer declared by this release: " << v.name
                  << " (now a macro for " << v.expanded_name << ")\n";
        continue;
      }
      // Absence is printed and does not fail the test, so the log is the only place where it
      // shows.
      if (v.nvidia_arity < 0) {
        std::cout << table.library << ": no longer declared by this release: " << v.name << "\n";
        continue;
      }
      const bool agrees =
          v.nvidia_arity == v.our_arity && v.result_agrees && v.disagreeing_parameters == 0;
      // CUDA_VERSION is major * 1000 + minor * 10, so 13000 means 13.0. All three conditions
      // matter: under CUDA 12 a mismatch of a listed name still fails, and a listed name that does
      // agree falls through and is counted.
      if (!agrees && CUDA_VERSION >= 13000 && kChangedInCuda13.contains(v.name)) {
        std::cout << table.library << ": changed by this release: " << describe(v) << "\n";
        continue;
      }
      // EXPECT instead of ASSERT lets one run report every mismatch.
      EXPECT_TRUE(agrees) << table.library << ": " << describe(v);
      agreeing += agrees ? 1 : 0;
    }
    std::cout << table.library << ": " << agreeing << " of " << table.verdicts.size()
              << " prototypes agree\n";
  }
}

// Records whose fields our code reads or fills, and records passed by value.
#define PELMO_SAME_RECORD(ours, theirs) \
  { #theirs, sizeof(ours), sizeof(theirs), alignof(ours), alignof(theirs) }

// Sizes and alignments are compile-time constants, but they are compared at run time so that a
// mismatch is reported with the record's name instead of stopping the build.
TEST(PrototypesTest, RecordsHaveNvidiasSizeAndAlignment) {
  namespace driver = pelmo::gpu::driver::sys;
  namespace runtime = pelmo::gpu::runtime::sys;
  namespace cublas = pelmo::gpu::cublas::sys;
  namespace cublaslt = pelmo::gpu::cublaslt::sys;
  const struct {
    const char* name;
    // The order must follow the initialiser in PELMO_SAME_RECORD: both sizes, then both
    // alignments.
    std::size_t our_size, their_size, our_align, their_align;
  } kRecords[] = {
      PELMO_SAME_RECORD(driver::CUuuid, ::CUuuid),
      PELMO_SAME_RECORD(driver::CUipcMemHandle, ::CUipcMemHandle),
      PELMO_SAME_RECORD(driver::CUipcEventHandle, ::CUipcEventHandle),
      PELMO_SAME_RECORD(driver::CUmemLocation, ::CUmemLocation),
      PELMO_SAME_RECORD(driver::CUDA_EXTERNAL_MEMORY_HANDLE_DESC,
                        ::CUDA_EXTERNAL_MEMORY_HANDLE_DESC),
      PELMO_SAME_RECORD(driver::CUDA_EXTERNAL_MEMORY_BUFFER_DESC,
                        ::CUDA_EXTERNAL_MEMORY_BUFFER_DESC),
      PELMO_SAME_RECORD(driver::CUlaunchConfig, ::CUlaunchConfig),
      PELMO_SAME_RECORD(runtime::dim3, ::dim3),
      PELMO_SAME_RECORD(runtime::cudaChannelFormatDesc, ::cudaChannelFormatDesc),
      PELMO_SAME_RECORD(runtime::cudaExtent, ::cudaExtent),
      PELMO_SAME_RECORD(runtime::cudaPitchedPtr, ::cudaPitchedPtr),
      PELMO_SAME_RECORD(runtime::cudaMemLocation, ::cudaMemLocation),
      PELMO_SAME_RECORD(runtime::cudaIpcMemHandle_t, ::cudaIpcMemHandle_t),
      PELMO_SAME_RECORD(runtime::cudaIpcEventHandle_t, ::cudaIpcEventHandle_t),
      PELMO_SAME_RECORD(runtime::cudaExternalMemoryHandleDesc, ::cudaExternalMemoryHandleDesc),
      PELMO_SAME_RECORD(runtime::cudaExternalMemoryBufferDesc, ::cudaExternalMemoryBufferDesc),
      PELMO_SAME_RECORD(runtime::cudaFuncAttributes, ::cudaFuncAttributes),
      PELMO_SAME_RECORD(cublas::cuComplex, ::cuComplex),
      PELMO_SAME_RECORD(cublas::cuDoubleComplex, ::cuDoubleComplex),
      PELMO_SAME_RECORD(cublaslt::cublasLtMatmulAlgo_t, ::cublasLtMatmulAlgo_t),
      PELMO_SAME_RECORD(cublaslt::cublasLtMatmulHeuristicResult_t,
                        ::cublasLtMatmulHeuristicResult_t),
  };
  for (const auto& r : kRecords) {
    EXPECT_EQ(r.our_size, r.their_size) << r.name;
    EXPECT_EQ(r.our_align, r.their_align) << r.name;
  }
  // CUDA 13 shortened cudaDeviceProp; ours is the CUDA 12 layout that
  // cudaGetDeviceProperties_v2 fills.
  if (CUDA_VERSION < 13000) {
    // An ordinary if, so both branches are compiled under every release; that works because the
    // type exists on both sides whatever its size.
    EXPECT_EQ(sizeof(runtime::cudaDeviceProp), sizeof(::cudaDeviceProp));
  } else {
    std::cout << "cudaDeviceProp: ours has the CUDA 12 layout (" << sizeof(runtime::cudaDeviceProp)
              << " bytes), this release's has " << sizeof(::cudaDeviceProp) << "\n";
  }
}
#undef PELMO_SAME_RECORD

// Fields that our code fills or reads, at NVIDIA's offsets (a matching size alone would let two
// fields trade places).
#define PELMO_SAME_OFFSET(ours, theirs, field) \
  { #theirs "::" #field, offsetof(ours, field), offsetof(theirs, field) }

// One field token is used for both records, so our fields need NVIDIA's spelling to be listed
// here. For handle.fd the offset counts from the start of the outer record, through the nested
// member.
TEST(PrototypesTest, RecordFieldsSitAtNvidiasOffsets) {
  namespace driver = pelmo::gpu::driver::sys;
  namespace runtime = pelmo::gpu::runtime::sys;
  const struct {
    const char* name;
    std::size_t ours, theirs;
  } kFields[] = {
      PELMO_SAME_OFFSET(driver::CUmemLocation, ::CUmemLocation, type),
      PELMO_SAME_OFFSET(driver::CUmemLocation, ::CUmemLocation, id),
      PELMO_SAME_OFFSET(driver::CUDA_EXTERNAL_MEMORY_HANDLE_DESC,
                        ::CUDA_EXTERNAL_MEMORY_HANDLE_DESC, type),
      PELMO_SAME_OFFSET(driver::CUDA_EXTERNAL_MEMORY_HANDLE_DESC,
                        ::CUDA_EXTERNAL_MEMORY_HANDLE_DESC, handle.fd),
      PELMO_SAME_OFFSET(driver::CUDA_EXTERNAL_MEMORY_HANDLE_DESC,
                        ::CUDA_EXTERNAL_MEMORY_HANDLE_DESC, size),
      PELMO_SAME_OFFSET(driver::CUDA_EXTERNAL_MEMORY_HANDLE_DESC,
                        ::CUDA_EXTERNAL_MEMORY_HANDLE_DESC, flags),
      PELMO_SAME_OFFSET(driver::CUDA_EXTERNAL_MEMORY_BUFFER_DESC,
                        ::CUDA_EXTERNAL_MEMORY_BUFFER_DESC, offset),
      PELMO_SAME_OFFSET(driver::CUDA_EXTERNAL_MEMORY_BUFFER_DESC,
                        ::CUDA_EXTERNAL_MEMORY_BUFFER_DESC, size),
      PELMO_SAME_OFFSET(driver::CUDA_EXTERNAL_MEMORY_BUFFER_DESC,
                        ::CUDA_EXTERNAL_MEMORY_BUFFER_DESC, flags),
      PELMO_SAME_OFFSET(driver::CUlaunchConfig, ::CUlaunchConfig, gridDimX),
      PELMO_SAME_OFFSET(driver::CUlaunchConfig, ::CUlaunchConfig, gridDimZ),
      PELMO_SAME_OFFSET(driver::CUlaunchConfig, ::CUlaunchConfig, blockDimX),
      PELMO_SAME_OFFSET(driver::CUlaunchConfig, ::CUlaunchConfig, blockDimZ),
      PELMO_SAME_OFFSET(driver::CUlaunchConfig, ::CUlaunchConfig, sharedMemBytes),
      PELMO_SAME_OFFSET(driver::CUlaunchConfig, ::CUlaunchConfig, hStream),
      PELMO_SAME_OFFSET(driver::CUlaunchConfig, ::CUlaunchConfig, attrs),
      PELMO_SAME_OFFSET(driver::CUlaunchConfig, ::CUlaunchConfig, numAttrs),
      PELMO_SAME_OFFSET(runtime::cudaMemLocation, ::cudaMemLocation, type),
      PELMO_SAME_OFFSET(runtime::cudaMemLocation, ::cudaMemLocation, id),
      PELMO_SAME_OFFSET(runtime::cudaExternalMemoryHandleDesc, ::cudaExternalMemoryHandleDesc,
                        type),
      PELMO_SAME_OFFSET(runtime::cudaExternalMemoryHandleDesc, ::cudaExternalMemoryHandleDesc,
                        handle.fd),
      PELMO_SAME_OFFSET(runtime::cudaExternalMemoryHandleDesc, ::cudaExternalMemoryHandleDesc,
                        size),
      PELMO_SAME_OFFSET(runtime::cudaExternalMemoryHandleDesc, ::cudaExternalMemoryHandleDesc,
                        flags),
      PELMO_SAME_OFFSET(runtime::cudaExternalMemoryBufferDesc, ::cudaExternalMemoryBufferDesc,
                        offset),
      PELMO_SAME_OFFSET(runtime::cudaExternalMemoryBufferDesc, ::cudaExternalMemoryBufferDesc,
                        size),
      PELMO_SAME_OFFSET(runtime::cudaExternalMemoryBufferDesc, ::cudaExternalMemoryBufferDesc,
                        flags),
      PELMO_SAME_OFFSET(runtime::cudaFuncAttributes, ::cudaFuncAttributes, maxThreadsPerBlock),
      PELMO_SAME_OFFSET(runtime::cudaFuncAttributes, ::cudaFuncAttributes, numRegs),
      PELMO_SAME_OFFSET(runtime::cudaFuncAttributes, ::cudaFuncAttributes,
                        maxDynamicSharedSizeBytes),
      PELMO_SAME_OFFSET(runtime::cudaFuncAttributes, ::cudaFuncAttributes,
                        nonPortableClusterSizeAllowed),
  };
  for (const auto& f : kFields) EXPECT_EQ(f.ours, f.theirs) << f.name;
}
#undef PELMO_SAME_OFFSET

// Enumerator values we declare, against NVIDIA's.
#define PELMO_SAME_VALUE(ns, name) \
  { #name, static_cast < long long>(ns::name), static_cast < long long>(::name) }

// NVIDIA's name is looked up directly, so an enumerator missing from the installed headers breaks
// the build here, unlike in the prototype and status checks. A name that a header defines as a
// macro for a number cannot be listed either: it would be expanded right after "ns::".
TEST(PrototypesTest, EnumeratorsHaveNvidiasValues) {
  namespace driver = pelmo::gpu::driver::sys;
  namespace runtime = pelmo::gpu::runtime::sys;
  namespace cublas = pelmo::gpu::cublas::sys;
  namespace cublaslt = pelmo::gpu::cublaslt::sys;
  namespace curand = pelmo::gpu::curand::sys;
  const struct {
    const char* name;
    // A common type for enumerators of unrelated enums, wide enough to hold signed and unsigned
    // 32-bit values unchanged.
    long long ours, theirs;
  } kValues[] = {
      PELMO_SAME_VALUE(driver, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK),
      PELMO_SAME_VALUE(driver, CU_DEVICE_ATTRIBUTE_WARP_SIZE),
      PELMO_SAME_VALUE(driver, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT),
      PELMO_SAME_VALUE(driver, CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE),
      PELMO_SAME_VALUE(driver, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR),
      PELMO_SAME_VALUE(driver, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR),
      PELMO_SAME_VALUE(driver, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN),
      PELMO_SAME_VALUE(driver, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED),
      PELMO_SAME_VALUE(driver, CU_DEVICE_ATTRIBUTE_CLUSTER_LAUNCH),
      PELMO_SAME_VALUE(driver, CU_CTX_SCHED_BLOCKING_SYNC),
      PELMO_SAME_VALUE(driver, CU_STREAM_NON_BLOCKING),
      PELMO_SAME_VALUE(driver, CU_EVENT_DISABLE_TIMING),
      PELMO_SAME_VALUE(driver, CU_EVENT_INTERPROCESS),
      PELMO_SAME_VALUE(driver, CU_OCCUPANCY_DISABLE_CACHING_OVERRIDE),
      PELMO_SAME_VALUE(driver, CU_STREAM_CAPTURE_STATUS_INVALIDATED),
      PELMO_SAME_VALUE(driver, CU_STREAM_CAPTURE_MODE_RELAXED),
      PELMO_SAME_VALUE(driver, CUDA_GRAPH_INSTANTIATE_FLAG_USE_NODE_PRIORITY),
      PELMO_SAME_VALUE(driver, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES),
      PELMO_SAME_VALUE(driver, CU_FUNC_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE),
      PELMO_SAME_VALUE(driver, CU_FUNC_CACHE_PREFER_EQUAL),
      PELMO_SAME_VALUE(driver, CU_LIMIT_PERSISTING_L2_CACHE_SIZE),
      PELMO_SAME_VALUE(driver, CU_JIT_GENERATE_LINE_INFO),
      PELMO_SAME_VALUE(driver, CU_JIT_INPUT_LIBRARY),
      PELMO_SAME_VALUE(driver, CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD),
      PELMO_SAME_VALUE(driver, CU_EXTERNAL_MEMORY_HANDLE_TYPE_NVSCIBUF),
      PELMO_SAME_VALUE(driver, CU_MEM_LOCATION_TYPE_HOST_NUMA_CURRENT),
      PELMO_SAME_VALUE(driver, CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL),
      PELMO_SAME_VALUE(driver, CU_MODULE_LAZY_LOADING),
      PELMO_SAME_VALUE(runtime, cudaMemcpyDefault),
      PELMO_SAME_VALUE(runtime, cudaDevAttrMemoryPoolsSupported),
      PELMO_SAME_VALUE(runtime, cudaDevAttrComputeCapabilityMinor),
      PELMO_SAME_VALUE(runtime, cudaStreamCaptureModeRelaxed),
      PELMO_SAME_VALUE(runtime, cudaFuncAttributeClusterSchedulingPolicyPreference),
      PELMO_SAME_VALUE(runtime, cudaFuncCachePreferEqual),
      PELMO_SAME_VALUE(runtime, cudaLimitPersistingL2CacheSize),
      PELMO_SAME_VALUE(runtime, cudaChannelFormatKindNone),
      PELMO_SAME_VALUE(runtime, cudaExternalMemoryHandleTypeOpaqueFd),
      PELMO_SAME_VALUE(runtime, cudaMemLocationTypeHostNumaCurrent),
      PELMO_SAME_VALUE(runtime, CUDA_R_16F),
      PELMO_SAME_VALUE(runtime, CUDA_C_64F),
      PELMO_SAME_VALUE(runtime, CUDA_R_8U),
      PELMO_SAME_VALUE(runtime, CUDA_R_16BF),
      PELMO_SAME_VALUE(runtime, CUDA_C_16BF),
      PELMO_SAME_VALUE(runtime, PATCH_LEVEL),
      PELMO_SAME_VALUE(cublas, CUBLAS_OP_CONJG),
      PELMO_SAME_VALUE(cublas, CUBLAS_FILL_MODE_FULL),
      PELMO_SAME_VALUE(cublas, CUBLAS_DIAG_UNIT),
      PELMO_SAME_VALUE(cublas, CUBLAS_SIDE_RIGHT),
      PELMO_SAME_VALUE(cublas, CUBLAS_POINTER_MODE_DEVICE),
      PELMO_SAME_VALUE(cublas, CUBLAS_ATOMICS_ALLOWED),
      PELMO_SAME_VALUE(cublas, CUBLAS_GEMM_DEFAULT),
      PELMO_SAME_VALUE(cublas, CUBLAS_GEMM_DEFAULT_TENSOR_OP),
      PELMO_SAME_VALUE(cublas, CUBLAS_TF32_TENSOR_OP_MATH),
      PELMO_SAME_VALUE(cublas, CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION),
      PELMO_SAME_VALUE(cublas, CUBLAS_COMPUTE_32F),
      PELMO_SAME_VALUE(cublas, CUBLAS_COMPUTE_32F_FAST_TF32),
      PELMO_SAME_VALUE(cublas, CUBLAS_COMPUTE_32I_PEDANTIC),
      PELMO_SAME_VALUE(cublaslt, CUBLASLT_MATMUL_DESC_BIAS_POINTER),
      PELMO_SAME_VALUE(cublaslt, CUBLASLT_MATRIX_LAYOUT_PLANE_OFFSET),
      PELMO_SAME_VALUE(cublaslt, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES),
      PELMO_SAME_VALUE(curand, CURAND_RNG_PSEUDO_PHILOX4_32_10),
      PELMO_SAME_VALUE(curand, CURAND_RNG_QUASI_SCRAMBLED_SOBOL64),
      PELMO_SAME_VALUE(curand, CURAND_ORDERING_PSEUDO_DYNAMIC),
      PELMO_SAME_VALUE(curand, CURAND_ORDERING_QUASI_DEFAULT),
  };
  for (const auto& v : kValues) EXPECT_EQ(v.ours, v.theirs) << v.name;
}
#undef PELMO_SAME_VALUE

// Our status tables against NVIDIA's enumerations: every code we name is NVIDIA's enumerator of
// that name with the same value, except the one we add. The enumerators are looked up as members
// of NVIDIA's enum type inside a template, so a code that the installed release no longer
// declares is listed instead of breaking the build.
constexpr long long kUndeclared = -1;

// Defines one lookup template per status code. The tables of all five libraries are expanded into
// this same namespace, so a code name may occur only once across them; a second one would redefine
// the template.
#define PELMO_STATUS(name, value)                      \
  template <class NvidiaStatus>                        \
  constexpr long long nvidia_##name() {                \
    if constexpr (requires { NvidiaStatus::name; }) {  \
      return static_cast<long long>(NvidiaStatus::name); \
    } else {                                           \
      return kUndeclared;                              \
    }                                                  \
  }
#include "gpu/cublas/sys/status.inc"
#include "gpu/curand/sys/status.inc"
#include "gpu/driver/sys/status.inc"
#include "gpu/nvrtc/sys/status.inc"
#include "gpu/runtime/sys/status.inc"
#undef PELMO_STATUS

struct StatusVerdict {
  const char* name;
  long long ours;
  // kUndeclared (-1) if the enum has no such member. An enumerator whose real value is -1 would
  // therefore be mistaken for a missing one.
  long long nvidia;
};

// The same rows are now expanded a second time, as initialisers: the code's name, our value, and
// the result of the lookup template defined above. NvidiaStatus refers to the parameter of
// whichever array template encloses the include.
#define PELMO_STATUS(name, value) {#name, value, nvidia_##name<NvidiaStatus>()},
// A variable template, so that its rows can depend on NvidiaStatus; the actual enum is supplied
// where the test names the array.
template <class NvidiaStatus>
constexpr StatusVerdict kDriverStatuses[] = {
#include "gpu/driver/sys/status.inc"
};
template <class NvidiaStatus>
constexpr StatusVerdict kRuntimeStatuses[] = {
#include "gpu/runtime/sys/status.inc"
};
template <class NvidiaStatus>
constexpr StatusVerdict kCublasStatuses[] = {
#include "gpu/cublas/sys/status.inc"
};
template <class NvidiaStatus>
constexpr StatusVerdict kCurandStatuses[] = {
#include "gpu/curand/sys/status.inc"
};
template <class NvidiaStatus>
constexpr StatusVerdict kNvrtcStatuses[] = {
#include "gpu/nvrtc/sys/status.inc"
};
#undef PELMO_STATUS

TEST(PrototypesTest, StatusTablesHaveNvidiasNamesAndValues) {
  const struct {
    const char* library;
    // The spans stay valid because the arrays they view have static storage. Each array must be
    // paired with its own library's enum: with a different one its codes would be looked up in
    // vain and merely listed as undeclared.
    std::span<const StatusVerdict> statuses;
  } kTables[] = {
      {"driver", kDriverStatuses<::CUresult>},     {"runtime", kRuntimeStatuses<::cudaError_t>},
      {"cublas", kCublasStatuses<::cublasStatus_t>}, {"curand", kCurandStatuses<::curandStatus_t>},
      {"nvrtc", kNvrtcStatuses<::nvrtcResult>},
  };
  for (const auto& table : kTables) {
    for (const StatusVerdict& status : table.statuses) {
      // The one code that is ours has to be handled before the undeclared check, which would
      // otherwise list it as dropped by NVIDIA. It must be absent from NVIDIA's enum and keep the
      // value 1000.
      if (std::string_view(status.name) == "PELMO_ERROR_OUT_OF_FUEL") {
        EXPECT_EQ(status.nvidia, kUndeclared) << "NVIDIA declares our own code's name";
        EXPECT_EQ(status.ours, 1000);
        continue;
      }
      // Must precede the comparison below, where the -1 marker would be taken for a differing
      // value.
      if (status.nvidia == kUndeclared) {
        std::cout << table.library << ": status no longer declared by this release: "
                  << status.name << "\n";
        continue;
      }
      EXPECT_EQ(status.ours, status.nvidia) << table.library << ": " << status.name;
    }
  }
}

}  // namespace
