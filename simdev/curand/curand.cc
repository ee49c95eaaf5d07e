// The simulated cuRAND: pseudo-random generators with a seed, an offset and a stream, and the
// host-API generation functions, computed on the CPU.
//
// Every generator kind draws from the same counter-based engine (curand/generators.h), keyed by
// the seed and the kind, so a sequence depends only on (kind, seed, offset, elements generated
// so far). A device generator queues its work on its stream and checks the output range with the
// core's memory checker; a host generator (curandCreateGeneratorHost) writes host memory at once.
// Quasi-random generators are not simulated: creating one fails with CURAND_STATUS_TYPE_ERROR.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/core.h"
#include "cublas/device_work.h"
#include "core/handle_table.h"
#include "cudart/library_version.h"
#include "curand/generators.h"
#include "gpu/curand/sys/status.h"
#include "gpu/curand/sys/types.h"

using namespace pelmo::gpu::curand::sys;
namespace simdev = pelmo::simdev;
namespace rng = pelmo::simdev::rng;

// Exports the cuRAND C functions over a table of generator objects that callers know only by
// handle. The generation functions share one template, which looks up the generator, checks the
// output, reserves a range of the sequence under the generator's lock and then fills it, either
// directly for a host generator or as work queued on the stream for a device generator. Since a
// number depends only on the key and its position, the fill can be split over threads and run
// later without going back to the generator. Setting the seed or the offset makes the next range
// start at the offset again.
#define SIMDEV_EXPORT extern "C" PELMO_SIMDEV_API

// Returns from the enclosing function when simdev::enter gives a non-zero status, so it has to
// stand before anything with an effect. It must be a macro for that return, and for __func__ to
// name the exported function. The arguments are brace pairs of a name and a value.
#define SIMDEV_ENTER(...)                                                                 \
  if (int injected = simdev::enter(__func__, simdev::args({__VA_ARGS__})); injected != 0) \
  return static_cast<curandStatus_t>(injected)

namespace {

// kind and host are set before the handle is published and do not change afterwards, so generate
// reads host without the lock. The fields after the mutex can change through the handle and are
// guarded by it.
struct Generator {
  curandRngType_t kind;
  bool host;
  std::mutex mutex;
  // Null is CUDA's default stream, used until curandSetStream is called.
  cudaStream_t stream = nullptr;
  std::uint64_t seed = 0;
  // The next element's position in the sequence is offset + generated.
  std::uint64_t offset = 0;
  std::uint64_t generated = 0;  // elements handed out since the seed or offset was last set
};

// The table is created on first use and deliberately not deleted, so calls made while static
// objects are being destroyed at exit still find it.
simdev::HandleTable<Generator>& generators() {
  static auto* table = new simdev::HandleTable<Generator>(0xC7);
  return *table;
}

// Lists the accepted kinds one by one, so a quasi-random kind or an arbitrary integer cast to the
// enum is refused.
bool is_pseudo_kind(curandRngType_t kind) {
  switch (kind) {
    case CURAND_RNG_PSEUDO_DEFAULT:
    case CURAND_RNG_PSEUDO_XORWOW:
    case CURAND_RNG_PSEUDO_MRG32K3A:
    case CURAND_RNG_PSEUDO_MTGP32:
    case CURAND_RNG_PSEUDO_MT19937:
    case CURAND_RNG_PSEUDO_PHILOX4_32_10:
      return true;
    default:
      return false;
  }
}

// Both checks come before the insertion, so a refused call leaves *generator as the caller had it.
// The object is completed before it enters the table, because another thread could find it from
// then on.
curandStatus_t create(curandGenerator_t* generator, curandRngType_t kind, bool host) {
  if (generator == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  if (!is_pseudo_kind(kind)) return CURAND_STATUS_TYPE_ERROR;
  auto object = std::make_shared<Generator>();
  object->kind = kind;
  object->host = host;
  *generator = generators().insert<curandGenerator_t>(std::move(object));
  // On entry only the address of the output was known, so the new handle is added to the call's
  // record here.
  simdev::annotate(simdev::args({{"created", *generator}}));
  return CURAND_STATUS_SUCCESS;
}

// Sets the seed or the offset; either restarts the sequence.
curandStatus_t restart(curandGenerator_t generator, std::uint64_t Generator::*field,
                       std::uint64_t value) {
  std::shared_ptr<Generator> g = generators().find(generator);
  if (!g) return CURAND_STATUS_NOT_INITIALIZED;
  // The new value and the reset count change under one lock, so a concurrent generate sees either
  // the old position or the new one, not a mix.
  std::lock_guard lock(g->mutex);
  (*g).*field = value;
  // With 400 elements generated, setting the offset to 100 makes the next element number 100, not
  // 500.
  g->generated = 0;
  return CURAND_STATUS_SUCCESS;
}

// Elements per piece when a run is spread over the kernel threads.
constexpr std::uint64_t kElementsPerPiece = 1 << 14;

// Runs `fill(position, out, count)` for `count` elements of T at `output`: reserves the elements
// in the generator's sequence, then writes them at once (host generator) or queues the writing on
// the generator's stream (device generator).
template <class T, class Fill>
curandStatus_t generate(const char* entry, curandGenerator_t generator, T* output,
                        std::uint64_t count, Fill fill) {
  // The shared pointer keeps the generator alive for this call even if another thread destroys the
  // handle meanwhile.
  std::shared_ptr<Generator> g = generators().find(generator);
  if (!g) return CURAND_STATUS_NOT_INITIALIZED;
  // This comes before the output checks, so a null output is accepted when there is nothing to
  // write.
  if (count == 0) return CURAND_STATUS_SUCCESS;
  // Keeps count * sizeof(T) from wrapping. For 8-byte elements, a count of 2^61 would give a size
  // of 0 and pass the range check below.
  if (count > UINT64_MAX / sizeof(T)) return CURAND_STATUS_LAUNCH_FAILURE;

  std::optional<simdev::DeviceSpan> span;
  if (!g->host) {
    // The range is checked when the call is made, before any elements are reserved, so a refused
    // output does not move the sequence on.
    span = simdev::checked_span(output, count * sizeof(T), entry, "outputPtr");
    if (!span) return CURAND_STATUS_LAUNCH_FAILURE;
  } else if (output == nullptr) {
    // For host memory only null can be refused; the range is the caller's responsibility.
    return CURAND_STATUS_LAUNCH_FAILURE;
  }

  rng::Position at;
  cudaStream_t stream;
  {
    // Reading the position and advancing it under one lock gives concurrent calls separate ranges.
    // The lock is released before the numbers are computed.
    std::lock_guard lock(g->mutex);
    // The kind goes into the key so that two kinds with one seed give different sequences.
    at.seed = g->seed ^ (static_cast<std::uint64_t>(g->kind) << 56);
    // With offset 100 and 400 elements already generated, this call starts at element 500.
    at.first = g->offset + g->generated;
    stream = g->stream;
    // The count advances when the call is made, not when the work runs, so calls queued on a held
    // stream still get consecutive ranges.
    g->generated += count;
  }
  // Captures by value, because queued work can run after this function has returned.
  auto run = [at, output, count, fill] {
    // Rounds up: 40000 elements give (40000 + 16383) / 16384 = 3 pieces, starting at 0, 16384 and
    // 32768, and the last one holds 7232.
    const std::uint64_t pieces = (count + kElementsPerPiece - 1) / kElementsPerPiece;
    // Each piece starts from its own position in the sequence, so the result does not depend on
    // which thread runs it or in what order.
    simdev::parallel_for(pieces, [&](std::uint64_t piece) {
      const std::uint64_t first = piece * kElementsPerPiece;
      fill(rng::Position{at.seed, at.first + first}, output + first,
           std::min(kElementsPerPiece, count - first));
    });
  };
  if (g->host) {
    // The stream plays no part for a host generator, even if one was set.
    run();
    return CURAND_STATUS_SUCCESS;
  }
  // The body does not use keep; capturing it makes the checked span live as long as the queued
  // work.
  if (simdev::enqueue(stream, [run, keep = std::move(*span)] { run(); }) != 0) {
    return CURAND_STATUS_LAUNCH_FAILURE;
  }
  return CURAND_STATUS_SUCCESS;
}

// Box-Muller pairs: like NVIDIA's pseudo-random generators, normal output comes in pairs.
bool even(std::uint64_t n) { return n % 2 == 0; }

curandStatus_t check_lambda(double lambda) {
  // NVIDIA's bounds for the Poisson mean.
  if (!(lambda > 0.0) || lambda > 400000.0) return CURAND_STATUS_OUT_OF_RANGE;
  return CURAND_STATUS_SUCCESS;
}

// Both version queries read this constant, so they cannot disagree.
constexpr simdev::LibraryVersion kVersion{10, 3, 7};

}  // namespace

// ---- generators ----------------------------------------------------------------------------

SIMDEV_EXPORT curandStatus_t curandCreateGenerator(curandGenerator_t* generator,
                                                   curandRngType_t rng_type) {
  SIMDEV_ENTER({"generator", generator}, {"type", rng_type});
  return create(generator, rng_type, false);
}

SIMDEV_EXPORT curandStatus_t curandCreateGeneratorHost(curandGenerator_t* generator,
                                                       curandRngType_t rng_type) {
  SIMDEV_ENTER({"generator", generator}, {"type", rng_type});
  // The flag is fixed for the generator's lifetime and is the only difference from
  // curandCreateGenerator.
  return create(generator, rng_type, true);
}

SIMDEV_EXPORT curandStatus_t curandDestroyGenerator(curandGenerator_t generator) {
  SIMDEV_ENTER({"generator", generator});
  // Destroying a handle twice gives CURAND_STATUS_NOT_INITIALIZED the second time. Work already
  // queued does not need the generator, since it carries its own position and output pointer.
  return generators().erase(generator) ? CURAND_STATUS_SUCCESS : CURAND_STATUS_NOT_INITIALIZED;
}

SIMDEV_EXPORT curandStatus_t curandSetStream(curandGenerator_t generator, cudaStream_t stream) {
  SIMDEV_ENTER({"generator", generator}, {"stream", stream});
  std::shared_ptr<Generator> g = generators().find(generator);
  if (!g) return CURAND_STATUS_NOT_INITIALIZED;
  std::lock_guard lock(g->mutex);
  // Only later generation calls use the new stream; queued work stays where it is, and the
  // sequence position is kept.
  g->stream = stream;
  return CURAND_STATUS_SUCCESS;
}

SIMDEV_EXPORT curandStatus_t curandSetPseudoRandomGeneratorSeed(curandGenerator_t generator,
                                                                unsigned long long seed) {
  SIMDEV_ENTER({"generator", generator}, {"seed", seed});
  // The offset survives a new seed, so the sequence restarts at the offset, not at element 0.
  return restart(generator, &Generator::seed, seed);
}

SIMDEV_EXPORT curandStatus_t curandSetGeneratorOffset(curandGenerator_t generator,
                                                      unsigned long long offset) {
  SIMDEV_ENTER({"generator", generator}, {"offset", offset});
  // The offset counts from the start of the sequence, not from the current position.
  return restart(generator, &Generator::offset, offset);
}

SIMDEV_EXPORT curandStatus_t curandSetGeneratorOrdering(curandGenerator_t generator,
                                                        curandOrdering_t order) {
  SIMDEV_ENTER({"generator", generator}, {"order", order});
  if (!generators().find(generator)) return CURAND_STATUS_NOT_INITIALIZED;
  // Every pseudo-random ordering gives the same sequence here.
  if (order < CURAND_ORDERING_PSEUDO_BEST || order > CURAND_ORDERING_PSEUDO_DYNAMIC) {
    // The range test needs the pseudo-random orderings to lie between these two enumerators. The
    // accepted value is not stored.
    return CURAND_STATUS_OUT_OF_RANGE;
  }
  return CURAND_STATUS_SUCCESS;
}

SIMDEV_EXPORT curandStatus_t curandSetQuasiRandomGeneratorDimensions(curandGenerator_t generator,
                                                                     unsigned int num_dimensions) {
  SIMDEV_ENTER({"generator", generator}, {"dimensions", num_dimensions});
  if (!generators().find(generator)) return CURAND_STATUS_NOT_INITIALIZED;
  return CURAND_STATUS_TYPE_ERROR;  // only pseudo-random generators exist here
}

// Sequences are computed from the seed on demand, so there is no state to set up.
SIMDEV_EXPORT curandStatus_t curandGenerateSeeds(curandGenerator_t generator) {
  SIMDEV_ENTER({"generator", generator});
  return generators().find(generator) ? CURAND_STATUS_SUCCESS : CURAND_STATUS_NOT_INITIALIZED;
}

// ---- generation ----------------------------------------------------------------------------

#define SIMDEV_GENERATE_ARGS \
  {"generator", generator}, {"output", outputPtr}, { "n", n }

SIMDEV_EXPORT curandStatus_t curandGenerate(curandGenerator_t generator, unsigned int* outputPtr,
                                            size_t num) {
  // SIMDEV_GENERATE_ARGS refers to a variable named n, while the parameter here is called num.
  const size_t n = num;
  SIMDEV_ENTER(SIMDEV_GENERATE_ARGS);
  // __func__ is passed along because inside generate it would name the template instead of the
  // exported function.
  return generate(__func__, generator, outputPtr, n,
                  [](rng::Position at, unsigned* out, std::uint64_t count) {
                    rng::uniform(at, reinterpret_cast<std::uint32_t*>(out), count);
                  });
}

SIMDEV_EXPORT curandStatus_t curandGenerateLongLong(curandGenerator_t generator,
                                                    unsigned long long* outputPtr, size_t num) {
  const size_t n = num;
  SIMDEV_ENTER(SIMDEV_GENERATE_ARGS);
  return generate(__func__, generator, outputPtr, n,
                  [](rng::Position at, unsigned long long* out, std::uint64_t count) {
                    // uint64_t may be a different type of the same size as unsigned long long, so
                    // the cast selects the 64-bit overload.
                    rng::uniform(at, reinterpret_cast<std::uint64_t*>(out), count);
                  });
}

SIMDEV_EXPORT curandStatus_t curandGenerateUniform(curandGenerator_t generator, float* outputPtr,
                                                   size_t num) {
  const size_t n = num;
  SIMDEV_ENTER(SIMDEV_GENERATE_ARGS);
  return generate(
      __func__, generator, outputPtr, n,
      [](rng::Position at, float* out, std::uint64_t count) { rng::uniform(at, out, count); });
}

SIMDEV_EXPORT curandStatus_t curandGenerateUniformDouble(curandGenerator_t generator,
                                                         double* outputPtr, size_t num) {
  const size_t n = num;
  SIMDEV_ENTER(SIMDEV_GENERATE_ARGS);
  return generate(
      __func__, generator, outputPtr, n,
      [](rng::Position at, double* out, std::uint64_t count) { rng::uniform(at, out, count); });
}

// Defines one normal-type entry point. The handle is looked up before the count is checked, so a
// bad handle is reported ahead of an odd count; generate looks it up again. A count of 9 is
// refused, while 0 is even and succeeds without writing.
#define SIMDEV_GENERATE_NORMAL(name, T, function)                                                \
  SIMDEV_EXPORT curandStatus_t name(curandGenerator_t generator, T* outputPtr, size_t n, T mean, \
                                    T stddev) {                                                  \
    SIMDEV_ENTER(SIMDEV_GENERATE_ARGS, {"mean", mean}, {"stddev", stddev});                      \
    if (!generators().find(generator)) return CURAND_STATUS_NOT_INITIALIZED;                     \
    if (!even(n)) return CURAND_STATUS_LENGTH_NOT_MULTIPLE;                                      \
    return generate(__func__, generator, outputPtr, n,                                           \
                    [mean, stddev](rng::Position at, T* out, std::uint64_t count) {              \
                      rng::function(at, out, count, mean, stddev);                               \
                    });                                                                          \
  }

// For the log-normal functions, mean and stddev describe the underlying normal distribution, not
// the output.
SIMDEV_GENERATE_NORMAL(curandGenerateNormal, float, normal)
SIMDEV_GENERATE_NORMAL(curandGenerateNormalDouble, double, normal)
SIMDEV_GENERATE_NORMAL(curandGenerateLogNormal, float, log_normal)
SIMDEV_GENERATE_NORMAL(curandGenerateLogNormalDouble, double, log_normal)

SIMDEV_EXPORT curandStatus_t curandGeneratePoisson(curandGenerator_t generator,
                                                   unsigned int* outputPtr, size_t n,
                                                   double lambda) {
  SIMDEV_ENTER(SIMDEV_GENERATE_ARGS, {"lambda", lambda});
  if (!generators().find(generator)) return CURAND_STATUS_NOT_INITIALIZED;
  // Checked ahead of generate, so a bad lambda is refused even when n is 0.
  if (curandStatus_t s = check_lambda(lambda); s != CURAND_STATUS_SUCCESS) return s;
  return generate(__func__, generator, outputPtr, n,
                  [lambda](rng::Position at, unsigned* out, std::uint64_t count) {
                    rng::poisson(at, reinterpret_cast<std::uint32_t*>(out), count, lambda);
                  });
}

// Every method draws from the same exact sampler.
SIMDEV_EXPORT curandStatus_t curandGeneratePoissonMethod(curandGenerator_t generator,
                                                         unsigned int* outputPtr, size_t n,
                                                         double lambda, curandMethod_t method) {
  // The method is only reported here and not validated; the output equals that of
  // curandGeneratePoisson for the same generator state.
  SIMDEV_ENTER(SIMDEV_GENERATE_ARGS, {"lambda", lambda}, {"method", method});
  if (!generators().find(generator)) return CURAND_STATUS_NOT_INITIALIZED;
  if (curandStatus_t s = check_lambda(lambda); s != CURAND_STATUS_SUCCESS) return s;
  return generate(__func__, generator, outputPtr, n,
                  [lambda](rng::Position at, unsigned* out, std::uint64_t count) {
                    rng::poisson(at, reinterpret_cast<std::uint32_t*>(out), count, lambda);
                  });
}

// ---- versions ------------------------------------------------------------------------------

SIMDEV_EXPORT curandStatus_t curandGetVersion(int* version) {
  SIMDEV_ENTER();
  // The result packs the version as major * 1000 + minor * 100 + patch, so 10.3.7 becomes 10307.
  if (version == nullptr) return CURAND_STATUS_OUT_OF_RANGE;
  *version = kVersion.major * 1000 + kVersion.minor * 100 + kVersion.patch;
  return CURAND_STATUS_SUCCESS;
}

SIMDEV_EXPORT curandStatus_t curandGetProperty(libraryPropertyType type, int* value) {
  SIMDEV_ENTER({"type", type});
  if (value == nullptr) return CURAND_STATUS_OUT_OF_RANGE;
  const std::optional<int> property = kVersion.property(type);
  // An unknown property type leaves *value untouched.
  if (!property) return CURAND_STATUS_OUT_OF_RANGE;
  *value = *property;
  return CURAND_STATUS_SUCCESS;
}
