// The metered build of the challenge library (what the plug-in links) behaves like the plain one
// and is metered: it consumes fuel, changes the signature and accounts its host memory, the same
// amounts for the same work.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "challenges/vector_search/challenge.h"
#include "gpu/driver/safe/core/context.h"
#include "metering/metering.h"
#include "simdev/control.h"

namespace pelmo::challenges::vector_search {
namespace {

using gpu::driver::safe::CudaContext;
using gpu::driver::safe::ModuleFile;

struct Meter {
  std::int64_t fuel;
  std::uint64_t signature;
  std::int64_t total_memory;
};

// FNV-1a over the bytes of the database and then the query vectors, as challenge_instance_digest
// (tests/challenge) computes it for the plain build.
std::uint64_t digest_of(const Challenge& challenge, gpu::driver::safe::CudaStream& stream) {
  std::uint64_t digest = 0xCBF29CE484222325ull;
  for (const auto* buffer : {&challenge.d_database_vectors, &challenge.d_query_vectors}) {
    std::vector<float> values = stream.memcpy_dtov(*buffer).value();
    const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
    for (std::size_t i = 0; i < values.size() * sizeof(float); ++i) {
      digest = (digest ^ bytes[i]) * 0x100000001B3ull;
    }
  }
  return digest;
}

Meter read_meter() {
  return {std::atomic_ref(__fuel_remaining).load(), std::atomic_ref(__runtime_signature).load(),
          std::atomic_ref(__total_memory_usage).load()};
}

TEST(MeteredChallenge, GeneratesAndScoresLikeThePlainBuildAndIsMetered) {
  std::atomic_ref(__fuel_remaining).store(std::int64_t{1} << 60);
  auto context = CudaContext::create(0);
  ASSERT_TRUE(context) << context.error();
  auto module = (*context)->load_module(ModuleFile{PELMO_VECTOR_SEARCH_MODULE_PATH});
  ASSERT_TRUE(module) << module.error();
  auto stream = (*context)->default_stream();

  std::vector<std::int64_t> fuel_used;
  std::vector<std::int64_t> memory_used;
  std::vector<float> scores;
  for (int run = 0; run < 2; ++run) {
    const Meter before = read_meter();
    auto track = Track::from_json(nlohmann::json("num_queries=10"));
    ASSERT_TRUE(track) << track.error();
    auto challenge = Challenge::generate_instance(Seed{}, *track, *module, stream);
    ASSERT_TRUE(challenge) << challenge.error();
    // The instance the plain build pins for 32 zero bytes and num_queries 10.
    EXPECT_EQ(digest_of(*challenge, *stream), 0xe9a3f033b0fecd71u);
    auto solution = Solution::parse(Solution{std::vector<std::uint64_t>(10, 42)}.to_text());
    ASSERT_TRUE(solution) << solution.error();
    auto score = challenge->evaluate_average_distance(*solution, *module, stream);
    ASSERT_TRUE(score) << score.error();
    scores.push_back(*score);
    const Meter after = read_meter();
    fuel_used.push_back(before.fuel - after.fuel);
    memory_used.push_back(after.total_memory - before.total_memory);
    EXPECT_NE(after.signature, before.signature);
  }
  std::printf("fuel of one generation and evaluation (num_queries 10): %lld\n",
              static_cast<long long>(fuel_used[0]));
  EXPECT_GT(fuel_used[0], 0);
  EXPECT_GT(memory_used[0], 0);
  EXPECT_EQ(fuel_used[1], fuel_used[0]);
  EXPECT_EQ(memory_used[1], memory_used[0]);
  EXPECT_EQ(scores[1], scores[0]);
}

}  // namespace
}  // namespace pelmo::challenges::vector_search
