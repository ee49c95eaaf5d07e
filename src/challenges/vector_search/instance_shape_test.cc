/*
 * Checks the host arithmetic of instance generation against values worked out by hand, without a
 * device. The cases sit where a small change would show: exact halves, the last track accepted and
 * the first refused, a sum that misses 1, and thread counts on either side of a full block.
 */
#include "challenges/vector_search/instance_shape.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelmo::challenges::vector_search {
namespace {

TEST(InstanceShape, CountsAndClustersFollowNumQueriesWhateverTheDraw) {
  constexpr struct {
    std::uint32_t num_queries, database_size, num_clusters;
  } kCases[] = {{1, 100, 1},   {3, 300, 1},      {4, 400, 2},
                {10, 1000, 2}, {100, 10000, 15}, {1000, 100000, 144}};
  // The smallest, a middle and the largest value the draw can take.
  constexpr float kDraws[] = {0.0f, 0.5f, 16777215.0f / 16777216.0f};
  // The draw adds less than 0.05, too little to cross a half for these sizes: 400 / 700 + 1 is
  // 1.57 and stays below 1.63, so it rounds to 2.
  for (const auto& c : kCases) {
    auto counts = instance_counts(Track{c.num_queries});
    ASSERT_TRUE(counts) << c.num_queries;
    EXPECT_EQ(*counts, (InstanceCounts{c.num_queries, c.database_size, 250})) << c.num_queries;
    for (float u : kDraws) EXPECT_EQ(num_clusters_for(c.database_size, u), c.num_clusters) << u;
  }
}

TEST(InstanceShape, HalvesRoundAwayFromZero) {
  // 1050 / 700 = 1.5 exactly, so s = 2.5 for a draw of 0: round-to-even would give 2.
  EXPECT_EQ(num_clusters_for(1050, 0.0f), 3u);
  // Here s is 1.5, which goes to 2 under either rounding rule; only the case above tells them
  // apart.
  EXPECT_EQ(num_clusters_for(350, 0.0f), 2u);
  EXPECT_EQ(num_clusters_for(0, 0.0f), 1u);
}

TEST(InstanceShape, RefusesTracksWhoseBufferLengthsWouldWrap) {
  const std::uint32_t kLargest = kMaxNumQueries;
  // 25000 * 171798 is 4294950000, 17296 below 2^32, so one more query goes over.
  ASSERT_LT(std::uint64_t{25'000} * kLargest, std::uint64_t{1} << 32);
  ASSERT_GE(std::uint64_t{25'000} * (kLargest + 1), std::uint64_t{1} << 32);

  auto largest = instance_counts(Track{kLargest});
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->database_size, 17'179'800u);

  constexpr struct {
    std::uint32_t num_queries;
    std::string_view message;
  } kRefused[] = {
      {0, "Invalid track: num_queries must be at least 1"},
      {kMaxNumQueries + 1,
       "Invalid track: num_queries 171799 is too large; 250 x 100 x num_queries must stay below "
       "2^32, so at most 171798 queries are possible"},
      {UINT32_MAX,
       "Invalid track: num_queries 4294967295 is too large; 250 x 100 x num_queries must stay "
       "below 2^32, so at most 171798 queries are possible"},
  };
  for (const auto& c : kRefused) {
    auto counts = instance_counts(Track{c.num_queries});
    ASSERT_FALSE(counts) << c.num_queries;
    EXPECT_EQ(counts.error(), c.message);
  }
}

TEST(InstanceShape, CdfStartsAtZeroAndEndsAtExactlyOne) {
  const std::vector<float> kTenths(10, 0.1f);
  struct Case {
    std::vector<float> weights, cdf;
  };
  // In the second case the zero weight repeats 0.25, giving that cluster an empty interval.
  const Case kCases[] = {
      {{1, 1, 2}, {0, 0.25f, 0.5f, 1}},
      {{2, 0, 6}, {0, 0.25f, 0.25f, 1}},
      {{5}, {0, 1}},
  };
  for (const auto& c : kCases) EXPECT_EQ(cluster_cdf(c.weights), c.cdf);

  // For ten weights of 0.1 the running sum ends at 0.99999976, yet the last entry is 1.0.
  float total = -0.0f, running = 0.0f;
  for (float w : kTenths) total = total + w;
  for (float w : kTenths) running = running + w / total;
  // Makes sure this input really misses 1; otherwise the check of the last entry would prove
  // nothing.
  ASSERT_NE(running, 1.0f);
  std::vector<float> cdf = cluster_cdf(kTenths);
  ASSERT_EQ(cdf.size(), 11u);
  EXPECT_EQ(cdf[10], 1.0f);
  for (std::size_t i = 1; i < cdf.size(); ++i) EXPECT_LE(cdf[i - 1], cdf[i]);
}

TEST(InstanceShape, GridsCoverTheThreadsInWholeBlocks) {
  // 1024 + 1023 divided by 1024 gives 1, while 1025 + 1023 gives exactly 2.
  constexpr struct {
    std::uint32_t threads, blocks;
  } kCases[] = {{1, 1}, {1024, 1}, {1025, 2}, {10000, 10}, {100000, 98}};
  for (const auto& c : kCases) EXPECT_EQ(blocks_for(c.threads), c.blocks) << c.threads;
}

}  // namespace
}  // namespace pelmo::challenges::vector_search
