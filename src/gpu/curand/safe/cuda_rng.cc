/*
 * Keeps a cuRAND generator together with a share of the stream it is bound to, and runs every fill
 * as a write to a device buffer on that stream. The fill_with functions differ only in the
 * result-layer call they hand to `fill`, which supplies the address and element count. Failing
 * calls come back as CurandError, except a failed destruction, which is fatal. `fill` dereferences
 * the stream, so no fill may follow release().
 */
#include "gpu/curand/safe/cuda_rng.h"

#include "gpu/curand/result/result.h"

namespace pelmo::gpu::curand::safe {

std::expected<void, CurandError> CudaRng::GeneratorTraits::destroy(Handle generator) {
  return result::destroy_generator(generator);
}

std::expected<CudaRng, CurandError> CudaRng::create(std::uint64_t seed,
                                                    abi::Shared<driver::safe::CudaStream> stream) {
  const driver::safe::CudaContext& context = *stream->context();
  // A failed binding is a driver status, which CurandError cannot hold, so it is recorded on the
  // context and creation goes on.
  if (auto bound = context.bind_to_thread(); !bound) context.record_error(bound.error());
  auto generator = result::create_generator();
  if (!generator) return std::unexpected(generator.error());
  // From here `rng` owns the generator, so the error path below can destroy it. `stream` has been
  // moved from, which is why the next line reads the handle through `rng.stream_`.
  CudaRng rng(*generator, std::move(stream));
  auto ready = result::set_stream(rng.generator(), rng.stream_->stream_handle());
  // Seeding is skipped when the stream could not be bound, so `ready` keeps the first error.
  if (ready) ready = result::set_seed(rng.generator(), seed);
  if (!ready) {
    rng.release();
    return std::unexpected(ready.error());
  }
  return rng;
}

std::expected<void, CurandError> CudaRng::set_stream(abi::Shared<driver::safe::CudaStream> stream) {
  // The old share is kept until the new binding has succeeded, so the generator is not left bound
  // to a stream whose last share is gone.
  if (auto bound = result::set_stream(generator(), stream->stream_handle()); !bound) return bound;
  stream_ = std::move(stream);
  return {};
}

std::expected<void, CurandError> CudaRng::set_seed(std::uint64_t seed) {
  return result::set_seed(generator(), seed);
}

std::expected<void, CurandError> CudaRng::set_offset(std::uint64_t offset) {
  return result::set_offset(generator(), offset);
}

template <class T, class Generate>
std::expected<void, CurandError> CudaRng::fill(driver::safe::CudaSlice<T>& buffer,
                                               Generate&& generate) {
  // `guard` looks unused but has to outlive the generate call: it is destroyed only after the
  // return value has been computed.
  auto [address, guard] = buffer.use_for_write(*stream_);
  // `len()` counts elements, so 1000 floats pass 1000, not 4000. An empty buffer still makes the
  // call, with a count of 0.
  return generate(reinterpret_cast<T*>(address), buffer.len());
}

template <class T>
requires std::same_as<T, float> || std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t>
    std::expected<void, CurandError> CudaRng::fill_with_uniform(
        driver::safe::CudaSlice<T>& buffer) {
  return fill(buffer, [&](T* out, std::size_t count) {
    // Only the branch matching T is compiled; the others would pass a pointer of the wrong type.
    // The last one is std::uint64_t because the constraint admits nothing else.
    if constexpr (std::same_as<T, float>) {
      return result::generate::uniform_f32(generator(), out, count);
    } else if constexpr (std::same_as<T, std::uint32_t>) {
      return result::generate::uniform_u32(generator(), out, count);
    } else {
      return result::generate::uniform_u64(generator(), out, count);
    }
  });
}

// The template is defined in this source file, so each admitted type needs an instantiation here;
// without one, callers in other files would fail to link.
template std::expected<void, CurandError> CudaRng::fill_with_uniform<float>(
    driver::safe::CudaSlice<float>&);
template std::expected<void, CurandError> CudaRng::fill_with_uniform<std::uint32_t>(
    driver::safe::CudaSlice<std::uint32_t>&);
template std::expected<void, CurandError> CudaRng::fill_with_uniform<std::uint64_t>(
    driver::safe::CudaSlice<std::uint64_t>&);

std::expected<void, CurandError> CudaRng::fill_with_normal(driver::safe::CudaSlice<float>& buffer,
                                                           float mean, float std_dev) {
  return fill(buffer, [&](float* out, std::size_t count) {
    return result::generate::normal_f32(generator(), out, count, mean, std_dev);
  });
}

std::expected<void, CurandError> CudaRng::fill_with_log_normal(
    driver::safe::CudaSlice<float>& buffer, float mean, float std_dev) {
  return fill(buffer, [&](float* out, std::size_t count) {
    return result::generate::log_normal_f32(generator(), out, count, mean, std_dev);
  });
}

std::expected<void, CurandError> CudaRng::fill_with_poisson(
    driver::safe::CudaSlice<std::uint32_t>& buffer, double lambda) {
  return fill(buffer, [&](std::uint32_t* out, std::size_t count) {
    return result::generate::poisson_u32(generator(), out, count, lambda);
  });
}

void CudaRng::release() {
  // The generator goes before the stream it is bound to. The destructor keeps the same order,
  // since members are destroyed in reverse of their declaration and `stream_` is declared first.
  generator_.reset();
  stream_.reset();
}

}  // namespace pelmo::gpu::curand::safe
