// Prints a digest of one generated instance (its database and query buffers), so that tests can
// compare instances made in separate processes:
//   challenge_instance_digest MODULE SEED_BYTE NUM_QUERIES KERNEL_THREADS
// prints "<16 hex digits>\n" and exits 0, or prints the failure to standard error and exits 1.
// KERNEL_THREADS 0 keeps the simulated platform's default.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "challenges/vector_search/challenge.h"
#include "gpu/driver/safe/core/context.h"
#include "simdev/control.h"

namespace vs = pelmo::challenges::vector_search;
using pelmo::gpu::driver::safe::CudaContext;
using pelmo::gpu::driver::safe::ModuleFile;

namespace {

// FNV-1a over the bytes of the values.
void mix_into(std::uint64_t& digest, const std::vector<float>& values) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
  for (std::size_t i = 0; i < values.size() * sizeof(float); ++i) {
    digest = (digest ^ bytes[i]) * 0x100000001B3ull;
  }
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5)
    return fail("usage: challenge_instance_digest MODULE SEED_BYTE NUM_QUERIES THREADS");
  if (unsigned threads = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)); threads != 0) {
    simdev_set_kernel_threads(threads);
  }
  vs::Seed seed{};
  seed.fill(static_cast<std::uint8_t>(std::strtoul(argv[2], nullptr, 10)));
  const vs::Track track{static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10))};

  auto context = CudaContext::create(0);
  if (!context) return fail(to_string(context.error()));
  auto module = (*context)->load_module(ModuleFile{argv[1]});
  if (!module) return fail(to_string(module.error()));
  auto stream = (*context)->default_stream();
  auto challenge = vs::Challenge::generate_instance(seed, track, *module, stream);
  if (!challenge) return fail(challenge.error().message);

  std::uint64_t digest = 0xCBF29CE484222325ull;
  for (const auto* buffer : {&challenge->d_database_vectors, &challenge->d_query_vectors}) {
    auto values = stream->memcpy_dtov(*buffer);
    if (!values) return fail(to_string(values.error()));
    mix_into(digest, *values);
  }
  std::printf("%016" PRIx64 "\n", digest);
  return 0;
}
