// CudaRng: a cuRAND generator of NVIDIA's default pseudo-random kind, bound to a stream.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "abi/shared.h"
#include "gpu/curand/result/error.h"
#include "gpu/curand/sys/types.h"
#include "gpu/common/unique_handle.h"
#include "gpu/driver/safe/core/stream.h"

namespace pelmo::gpu::curand::safe {

using result::CurandError;

/// A cuRAND generator of NVIDIA's default pseudo-random kind, bound to a stream whose share it
/// holds. Move-only; the generator is destroyed with the object (a failure is fatal).
class CudaRng {
 public:
  // Binds the stream's context to this thread (a failure goes to the context's pending error),
  // creates the generator, binds it to the stream and seeds it. A generator that cannot be bound
  // or seeded is destroyed before the error is returned.
  [[nodiscard]] static std::expected<CudaRng, CurandError> create(
      std::uint64_t seed, abi::Shared<driver::safe::CudaStream> stream);

  CudaRng(CudaRng&&) noexcept = default;  ///< Takes over generator and stream.
  // Releases what this object held (generator first, then its stream) before taking `other`'s.
  CudaRng& operator=(CudaRng&& other) noexcept {
    generator_ = std::move(other.generator_);
    stream_ = std::move(other.stream_);
    return *this;
  }
  ~CudaRng() = default;

  // Binds the generator to `stream` and keeps it in place of the old one; on failure the old
  // stream stays bound and kept.
  [[nodiscard]] std::expected<void, CurandError> set_stream(
      abi::Shared<driver::safe::CudaStream> stream);
  /// Reseeds the generator (curandSetPseudoRandomGeneratorSeed).
  [[nodiscard]] std::expected<void, CurandError> set_seed(std::uint64_t seed);
  /// Moves the generator to `offset` in its sequence (curandSetGeneratorOffset).
  [[nodiscard]] std::expected<void, CurandError> set_offset(std::uint64_t offset);

  // Fills the whole buffer, ordered like any other write to it on the generator's stream.
  template <class T>
  requires std::same_as<T, float> || std::same_as<T, std::uint32_t> ||
      std::same_as<T, std::uint64_t>
  [[nodiscard]] std::expected<void, CurandError> fill_with_uniform(
      driver::safe::CudaSlice<T>& buffer);
  /// Fills the buffer with normally distributed values (curandGenerateNormal).
  [[nodiscard]] std::expected<void, CurandError> fill_with_normal(
      driver::safe::CudaSlice<float>& buffer, float mean, float std_dev);
  /// Fills the buffer with log-normally distributed values (curandGenerateLogNormal).
  [[nodiscard]] std::expected<void, CurandError> fill_with_log_normal(
      driver::safe::CudaSlice<float>& buffer, float mean, float std_dev);
  /// Fills the buffer with Poisson-distributed values of `lambda` (curandGeneratePoisson).
  [[nodiscard]] std::expected<void, CurandError> fill_with_poisson(
      driver::safe::CudaSlice<std::uint32_t>& buffer, double lambda);

  // Destroys the generator (if still held; a failure is fatal), then drops the stream.
  void release();

  /// The raw generator (null once released), still owned by this object.
  [[nodiscard]] sys::curandGenerator_t generator() const noexcept { return generator_.get(); }
  /// The stream the generator is bound to.
  [[nodiscard]] const abi::Shared<driver::safe::CudaStream>& stream() const noexcept {
    return stream_;
  }

 private:
  struct GeneratorTraits {
    using Handle = sys::curandGenerator_t;
    static constexpr std::string_view kDestroyFailure = "";
    static std::expected<void, CurandError> destroy(Handle generator);
  };

  CudaRng(sys::curandGenerator_t generator, abi::Shared<driver::safe::CudaStream> stream) noexcept
      : stream_(std::move(stream)), generator_(generator) {}

  // Runs `generate(address, count)` on the buffer as a write on the generator's stream.
  template <class T, class Generate>
  std::expected<void, CurandError> fill(driver::safe::CudaSlice<T>& buffer, Generate&& generate);

  abi::Shared<driver::safe::CudaStream> stream_;
  common::UniqueHandle<GeneratorTraits> generator_;
};

}  // namespace pelmo::gpu::curand::safe
