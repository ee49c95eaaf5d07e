// Generation and evaluation on the simulated platform, with the real kernel module built from
// kernels/vector_search.cu and two stand-in modules from testdata/.
#include "challenges/vector_search/challenge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "challenges/vector_search/instance_shape.h"
#include "challenges/vector_search/kernel_contract.h"
#include "sim/module_globals.h"
#include "gpu/driver/safe/core/context.h"
#include "gpu/driver/safe/launch/launch.h"
#include "gpu/driver/sys/sys.h"
#include "simdev/control.h"

// Distances are recomputed here exactly as the kernel computes them.
#pragma clang fp contract(off)

namespace pelmo::challenges::vector_search {
namespace {

namespace ctl = pelmo::simdev::control;
namespace sys = gpu::driver::sys;
using gpu::driver::result::DriverError;
using gpu::driver::safe::CudaContext;
using gpu::driver::safe::CudaModule;
using gpu::driver::safe::CudaStream;
using gpu::driver::safe::ModuleFile;
using test_support::read_global;
using test_support::write_global;

// Byte i is first + 7 * i cut to 8 bits, so seed_of(1) begins 1, 8, 15 and seed_of(2) begins 2, 9,
// 16. Seeds with a different first byte therefore differ at each position.
Seed seed_of(std::uint8_t first) {
  Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + 7 * i);
  return seed;
}

// Sums in index order in single precision. Tests compare the result with the kernel's by exact
// equality, so a wider type or a different order of additions would break them.
float distance(const float* a, const float* b, std::uint32_t dims) {
  float squared = 0.0f;
  for (std::uint32_t d = 0; d < dims; ++d) {
    float diff = a[d] - b[d];
    squared = squared + diff * diff;
  }
  return std::sqrt(squared);
}

// Gives each test a freshly reset simulated device with the real module loaded, and checks
// afterwards that nothing was leaked. Tests go through generate() and read(), then inspect the
// driver call log. Results and buffers must be locals of the test body, because TearDown counts
// allocations while the fixture's own members are still alive.
class ChallengeTest : public testing::Test {
 protected:
  void SetUp() override {
    simdev_reset();
    auto context = CudaContext::create(0);
    ASSERT_TRUE(context) << context.error();
    context_ = std::move(*context);
    stream_ = context_->default_stream();
    module_ = load(PELMO_VECTOR_SEARCH_MODULE_PATH);
    ASSERT_TRUE(module_);
    // Taken after the module is loaded, so that whatever loading itself allocates belongs to the
    // baseline and is not counted as a leak.
    baseline_ = ctl::report();
  }

  void TearDown() override {
    // Queued work has to finish before the counts are compared.
    ASSERT_TRUE(stream_->synchronize());
    simdev_report now = ctl::report();
    EXPECT_EQ(now.live_allocations, baseline_.live_allocations);
    EXPECT_EQ(now.live_events, baseline_.live_events);
    EXPECT_EQ(now.violations, 0u);
    // The fixture must be the module's last holder; a higher count means an operation kept a share
    // after its results were destroyed.
    EXPECT_EQ(module_.use_count(), 1u);
  }

  // Returns null on failure after recording it, so callers must assert on the result before using
  // it. The descriptor opened here stays open until the fixture is destroyed, which is what keeps
  // the numbers apart for tests that load a second module.
  abi::Shared<CudaModule> load(const char* path) {
    // The simulated driver opens each module image from /proc/self/fd/<n>; while one module is
    // loaded, a second one opened under the same number would be taken for the first by the
    // dynamic loader. Keeping a descriptor open moves the next image to another number.
    spare_descriptors_.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto module = context_->load_module(ModuleFile{path});
    EXPECT_TRUE(module) << path << ": " << module.error();
    return module ? std::move(*module) : nullptr;
  }

  std::expected<Challenge, ChallengeError> generate(std::uint32_t num_queries,
                                                    const Seed& seed = seed_of(0)) {
    return Challenge::generate_instance(seed, Track{num_queries}, module_, stream_);
  }

  // Copies a device buffer to the host. A failed copy is recorded and yields an empty vector, so
  // the test continues; code that indexes the result relies on the copy having succeeded.
  std::vector<float> read(const gpu::driver::safe::CudaSlice<float>& buffer) {
    auto values = stream_->memcpy_dtov(buffer);
    EXPECT_TRUE(values) << values.error();
    return values ? std::move(*values) : std::vector<float>{};
  }

  // Both vector buffers, database first, as bytes.
  std::vector<std::uint8_t> bytes_of(const Challenge& challenge) {
    std::vector<float> all = read(challenge.d_database_vectors);
    std::vector<float> queries = read(challenge.d_query_vectors);
    all.insert(all.end(), queries.begin(), queries.end());
    std::vector<std::uint8_t> bytes(all.size() * sizeof(float));
    std::memcpy(bytes.data(), all.data(), bytes.size());
    return bytes;
  }

  // The driver function behind an allocation depends on the context's pool support, so log queries
  // and injected failures have to ask for its name here instead of fixing one.
  const char* alloc_entry() const {
    return context_->pool_alloc_supported() ? "cuMemAllocAsync" : "cuMemAlloc_v2";
  }

  ~ChallengeTest() override {
    for (int fd : spare_descriptors_) ::close(fd);
  }

  // Declaration order matters on destruction: members go in reverse, so the module and the stream
  // are released before the context they came from.
  abi::Shared<CudaContext> context_;
  abi::Shared<CudaStream> stream_;
  abi::Shared<CudaModule> module_;
  simdev_report baseline_{};
  std::vector<int> spare_descriptors_;
};

TEST_F(ChallengeTest, GeneratesTheInstanceOfTheTrack) {
  // The cluster count does not depend on the draw for these sizes. For 10 queries, 1000 / 700 plus
  // a value from 1 to 1.05 lies between 2.43 and 2.48 and rounds to 2; for 100 queries the sum is
  // about 15.3 and rounds to 15.
  constexpr struct {
    std::uint32_t num_queries, database_size, num_clusters;
  } kCases[] = {{1, 100, 1}, {4, 400, 2}, {10, 1000, 2}, {100, 10000, 15}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.num_queries);
    const Seed seed = seed_of(static_cast<std::uint8_t>(c.num_queries));
    // Cleared for each case, since the allocation list and the call counts below must cover this
    // generation alone.
    simdev_log_clear();
    auto challenge = generate(c.num_queries, seed);
    ASSERT_TRUE(challenge) << challenge.error();
    EXPECT_EQ(challenge->seed, seed);
    EXPECT_EQ(challenge->num_queries, c.num_queries);
    EXPECT_EQ(challenge->vector_dims, 250u);
    EXPECT_EQ(challenge->database_size, c.database_size);
    EXPECT_EQ(challenge->d_database_vectors.len(), 250u * c.database_size);
    EXPECT_EQ(challenge->d_query_vectors.len(), 250u * c.num_queries);

    // Allocation order and sizes: seed, table 1, weights, table 2, cdf, database, queries.
    const std::uint64_t nc = c.num_clusters;
    // A table holds 250 floats, or 1000 bytes, per cluster, and the cdf has one entry more than
    // there are clusters. For 10 queries and 2 clusters the list is 32, 2000, 8, 2000, 12, 1000000
    // and 10000.
    const std::vector<std::uint64_t> kBytes = {32,
                                               1000 * nc,
                                               4 * nc,
                                               1000 * nc,
                                               4 * (nc + 1),
                                               1000ull * c.database_size,
                                               1000ull * c.num_queries};
    std::vector<std::uint64_t> allocated;
    for (const auto& call : ctl::calls(alloc_entry())) allocated.push_back(*call.num("bytes"));
    EXPECT_EQ(allocated, kBytes);

    auto launches = ctl::calls("cuLaunchKernel");
    ASSERT_EQ(launches.size(), 2u);
    // The grid is the thread count rounded up to whole blocks of 1024: 10000 database vectors need
    // 10 blocks, while 15 clusters need one. The kernels are listed in launch order, and the
    // second needs the distribution made from the first one's weights.
    const struct {
      const char* name;
      std::uint64_t grid_x, params;
    } kLaunches[] = {{"generate_clusters", blocks_for(c.num_clusters), 9},
                     {"generate_vectors", blocks_for(c.database_size), 10}};
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(launches[i].arg("name"), kLaunches[i].name);
      EXPECT_EQ(launches[i].num("grid_x"), kLaunches[i].grid_x);
      EXPECT_EQ(launches[i].num("grid_y"), 1u);
      EXPECT_EQ(launches[i].num("block_x"), 1024u);
      EXPECT_EQ(launches[i].num("block_y"), 1u);
      EXPECT_EQ(launches[i].num("shared"), 0u);
      EXPECT_EQ(launches[i].num("params"), kLaunches[i].params);
    }
    // Two waits, and the only copy back is the weights.
    EXPECT_EQ(simdev_log_count("cuStreamSynchronize"), 2u);
    auto copies_back = ctl::calls("cuMemcpyDtoHAsync_v2");
    ASSERT_EQ(copies_back.size(), 1u);
    EXPECT_EQ(copies_back[0].num("bytes"), 4 * nc);

    // Every component was written (none is left at the zero fill) and is finite.
    std::vector<float> database = read(challenge->d_database_vectors);
    std::vector<float> queries = read(challenge->d_query_vectors);
    for (const auto* values : {&database, &queries}) {
      std::size_t unwritten = 0;
      // Counts exact zeros along with infinities and NaNs. A component that really came out as 0.0
      // would be reported too, so the check relies on the chosen seeds not producing one.
      for (float v : *values) unwritten += (v == 0.0f || !std::isfinite(v)) ? 1 : 0;
      EXPECT_EQ(unwritten, 0u);
    }
  }
  // The challenges of the loop are destroyed by now, so any share of the stream they or their
  // buffers held must have been given back.
  EXPECT_EQ(stream_.use_count(), 1u);
}

TEST_F(ChallengeTest, RefusesTracksWithoutQueriesOrWithWrappingLengthsBeforeDeviceWork) {
  // The middle value is the first whose length wraps: 25000 * 171799 is 4294975000, just over
  // 2^32. With the last, even num_queries * 100 would wrap in 32 bits, to 4294967196, and so look
  // like a plausible size.
  for (std::uint32_t num_queries : {0u, kMaxNumQueries + 1, 4294967295u}) {
    simdev_log_clear();
    auto challenge = generate(num_queries);
    ASSERT_FALSE(challenge) << num_queries;
    EXPECT_TRUE(challenge.error().message.starts_with("Invalid track: num_queries"))
        << challenge.error();
    EXPECT_FALSE(challenge.error().driver);
    // The message reads the first logged call, which is only evaluated when the expectation fails,
    // that is, when the log has at least one entry.
    EXPECT_EQ(simdev_log_size(), 0u) << ctl::calls()[0].entry;
  }
}

TEST_F(ChallengeTest, GenerationIsAFunctionOfSeedAndTrackAlone) {
  auto first = generate(20, seed_of(1));
  ASSERT_TRUE(first) << first.error();
  const std::vector<std::uint8_t> reference = bytes_of(*first);

  // Varies how many threads run the simulated kernels. Output that depended on the order in which
  // kernel threads run could differ from the reference here.
  for (unsigned threads : {1u, 3u, 16u}) {
    simdev_set_kernel_threads(threads);
    auto again = generate(20, seed_of(1));
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(bytes_of(*again) == reference) << threads << " kernel threads";
  }

  auto other_seed = generate(20, seed_of(2));
  ASSERT_TRUE(other_seed) << other_seed.error();
  std::vector<std::uint8_t> other = bytes_of(*other_seed);
  // Must hold before the loop, which uses one index for both arrays.
  ASSERT_EQ(other.size(), reference.size());
  std::size_t same_floats = 0;
  for (std::size_t i = 0; i < other.size(); i += 4) {
    // Compares the raw bits float by float. With 2020 vectors of 250 components, not one of the
    // 505000 positions may repeat its value under the other seed.
    same_floats += std::memcmp(&other[i], &reference[i], 4) == 0 ? 1 : 0;
  }
  EXPECT_EQ(same_floats, 0u);
}

// Queries lie in their cluster: the mean distance from a query to the database vectors of its
// nearest centre is a small fraction of its mean distance to all database vectors.
TEST_F(ChallengeTest, QueriesAreCloseToTheVectorsOfTheirCluster) {
  const Seed seed = seed_of(0);
  const std::uint32_t num_queries = 100, dims = 250;
  auto challenge = generate(num_queries, seed);
  ASSERT_TRUE(challenge) << challenge.error();
  const std::uint32_t database_size = challenge->database_size;
  std::vector<float> database = read(challenge->d_database_vectors);
  std::vector<float> queries = read(challenge->d_query_vectors);

  // The centres, regenerated with the instance's own inputs.
  const std::uint32_t num_clusters = num_clusters_for(database_size, host_draw(seed));
  auto function = module_->load_function(kernels::kGenerateClusters);
  ASSERT_TRUE(function);
  auto d_seed = stream_->memcpy_stod(std::span<const std::uint8_t>(seed));
  auto d_centres = stream_->alloc_zeros<float>(dims * num_clusters);
  auto d_spreads = stream_->alloc_zeros<float>(dims * num_clusters);
  auto d_weights = stream_->alloc_zeros<float>(num_clusters);
  ASSERT_TRUE(d_seed && d_centres && d_spreads && d_weights);
  const float h = kernels::kCentreHalfWidth, r = kernels::kRelativeSpread,
              f = kernels::kWeightFloor;
  auto args = stream_->begin_launch(*function);
  // Arguments are positional: six inputs, then the three output buffers, making the 9 parameters
  // that the launch log shows for this kernel. Changing the order here without changing the kernel
  // would hand it the wrong values.
  args.add_read_arg(*d_seed).add_value_arg(h).add_value_arg(dims).add_value_arg(r);
  args.add_value_arg(f).add_value_arg(num_clusters);
  args.add_write_arg(*d_centres).add_write_arg(*d_spreads).add_write_arg(*d_weights);
  ASSERT_TRUE(args.launch({{blocks_for(num_clusters), 1, 1}, {1024, 1, 1}, 0}));
  std::vector<float> centres = read(*d_centres);

  // Returns the index of the closest centre. The strict comparison gives a tie to the lower index,
  // and a NaN distance can never win, so a vector with only NaN distances would land in cluster 0.
  auto nearest_centre = [&](const float* v) {
    std::uint32_t best = 0;
    float best_distance = INFINITY;
    for (std::uint32_t k = 0; k < num_clusters; ++k) {
      float dist = distance(v, &centres[k * dims], dims);
      if (dist < best_distance) best = k, best_distance = dist;
    }
    return best;
  };
  // Assigned once up front, because the loop below visits the whole database again for each query.
  std::vector<std::uint32_t> cluster_of(database_size);
  for (std::uint32_t i = 0; i < database_size; ++i)
    cluster_of[i] = nearest_centre(&database[i * dims]);

  double same_cluster_sum = 0.0, all_sum = 0.0;
  for (std::uint32_t q = 0; q < num_queries; ++q) {
    const float* query = &queries[q * dims];
    std::uint32_t k = nearest_centre(query);
    double same = 0.0, all = 0.0;
    std::size_t same_count = 0;
    for (std::uint32_t i = 0; i < database_size; ++i) {
      double dist = distance(query, &database[i * dims], dims);
      all += dist;
      if (cluster_of[i] == k) same += dist, ++same_count;
    }
    // A query's nearest centre could in principle have no database vectors, and the mean below
    // would then divide by zero.
    ASSERT_GT(same_count, 0u);
    same_cluster_sum += same / static_cast<double>(same_count);
    all_sum += all / database_size;
  }
  // Both sums add up one mean per query, so the number of queries cancels out. Own-cluster means
  // averaging 10 against overall means averaging 40 would give 0.25 and pass; vectors without any
  // clustering would give a ratio near 1.
  const double ratio = same_cluster_sum / all_sum;
  RecordProperty("cluster_distance_ratio", std::to_string(ratio));
  std::printf("mean distance to own cluster / to all database vectors: %.3f\n", ratio);
  EXPECT_LT(ratio, 0.4);
}

TEST_F(ChallengeTest, EvaluatesTheAverageEuclideanDistance) {
  auto challenge = generate(10);
  ASSERT_TRUE(challenge) << challenge.error();
  std::vector<float> database = read(challenge->d_database_vectors);
  std::vector<float> queries = read(challenge->d_query_vectors);

  Solution solution;
  float total = 0.0f;
  for (std::uint64_t q = 0; q < 10; ++q) {
    // Spreads the picks over the database: query 0 takes vector 13, query 1 takes 110 and query 9
    // takes 886. Distinct indexes make a kernel that mixes up queries or vectors show in the
    // total.
    std::uint64_t index = (q * 97 + 13) % challenge->database_size;
    solution.indexes.push_back(index);
    total = total + distance(&queries[q * 250], &database[index * 250], 250);
  }
  simdev_log_clear();
  auto average = challenge->evaluate_average_distance(solution, module_, stream_);
  ASSERT_TRUE(average) << average.error();
  // Exact equality is intended. The expected total is added in query order in single precision and
  // divided once at the end, so the kernel has to round in the same way at each step.
  EXPECT_EQ(*average, total / 10.0f);

  auto launches = ctl::calls("cuLaunchKernel");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].arg("name"), "evaluate_total_distance");
  // One block of one thread: the whole total is accumulated sequentially, which fixes the order of
  // the additions.
  for (const char* key : {"grid_x", "grid_y", "grid_z", "block_x", "block_y", "block_z"}) {
    EXPECT_EQ(launches[0].num(key), 1u) << key;
  }
  EXPECT_EQ(launches[0].num("params"), 8u);
  std::vector<std::uint64_t> allocated;
  for (const auto& call : ctl::calls(alloc_entry())) allocated.push_back(*call.num("bytes"));
  // Ten 64-bit indexes take 80 bytes, followed by 4 bytes for the total and 4 for the error code.
  EXPECT_EQ(allocated, (std::vector<std::uint64_t>{80, 4, 4}));
}

// With event tracking and several streams, a challenge generated on one stream and scored on
// another gives the same score as on the default stream: the buffers' events order the work.
TEST_F(ChallengeTest, ScoresOnAnotherStreamAfterGenerationWithEventTracking) {
  // All ten queries name the same vector, which is allowed: an index may occur more than once in a
  // solution.
  const Solution solution{std::vector<std::uint64_t>(10, 123)};
  float expected = 0.0f;
  {
    auto challenge = generate(10);
    ASSERT_TRUE(challenge) << challenge.error();
    auto average = challenge->evaluate_average_distance(solution, module_, stream_);
    ASSERT_TRUE(average) << average.error();
    expected = *average;
  }
  // Turned on only after the first challenge is gone, so the reference score comes from a run
  // without events, and the buffers below are created with tracking active.
  context_->enable_event_tracking();
  {
    auto first = context_->new_stream();
    auto second = context_->new_stream();
    ASSERT_TRUE(first && second);
    simdev_log_clear();
    auto challenge = Challenge::generate_instance(seed_of(0), Track{10}, module_, *first);
    ASSERT_TRUE(challenge) << challenge.error();
    // Without a recorded write event on the buffer, the second stream would have nothing to wait
    // for and the comparison below would prove little.
    ASSERT_TRUE(challenge->d_database_vectors.write_event());
    auto average = challenge->evaluate_average_distance(solution, module_, *second);
    ASSERT_TRUE(average) << average.error();
    EXPECT_EQ(*average, expected);
    // Equal scores alone could be a matter of lucky timing; a logged wait shows that the streams
    // were really ordered through events.
    EXPECT_GT(simdev_log_count("cuStreamWaitEvent"), 0u);
  }
  // The block above has ended, so its challenge and its handles to both streams are released
  // before tracking goes off.
  context_->disable_event_tracking();
}

TEST_F(ChallengeTest, RefusesSolutionsOfTheWrongLengthBeforeDeviceWork) {
  auto challenge = generate(10);
  ASSERT_TRUE(challenge) << challenge.error();
  constexpr struct {
    std::size_t entries;
    std::string_view message;
  } kCases[] = {{9, "Invalid number of indexes. Expected: 10, Actual: 9"},
                {11, "Invalid number of indexes. Expected: 10, Actual: 11"},
                {0, "Invalid number of indexes. Expected: 10, Actual: 0"}};
  for (const auto& c : kCases) {
    simdev_log_clear();
    auto average = challenge->evaluate_average_distance(
        Solution{std::vector<std::uint64_t>(c.entries, 0)}, module_, stream_);
    ASSERT_FALSE(average);
    EXPECT_EQ(average.error().message, c.message);
    EXPECT_EQ(simdev_log_size(), 0u);
  }

  // Challenges that no generation made: without queries, or with buffers shorter than the counts.
  Challenge empty;
  // Carries the counts of a genuine 10-query instance but leaves its buffers empty, so only a
  // check of the buffer lengths can refuse it.
  Challenge hollow;
  hollow.num_queries = 10;
  hollow.vector_dims = 250;
  hollow.database_size = 1000;
  // The number of entries fits each challenge, 0 and 10, so that the refusal is about the
  // challenge itself and not about the length of the solution.
  const struct {
    const Challenge* challenge;
    std::size_t entries;
    std::string_view message;
  } kInvalid[] = {
      {&empty, 0, "Invalid challenge: it has no queries"},
      {&hollow, 10,
       "Invalid challenge: its buffers do not hold vector_dims x num_queries and vector_dims x "
       "database_size floats"},
  };
  for (const auto& c : kInvalid) {
    simdev_log_clear();
    auto average = c.challenge->evaluate_average_distance(
        Solution{std::vector<std::uint64_t>(c.entries, 0)}, module_, stream_);
    ASSERT_FALSE(average);
    EXPECT_EQ(average.error().message, c.message);
    EXPECT_EQ(simdev_log_size(), 0u);
  }
}

TEST_F(ChallengeTest, AnIndexBeyondTheDatabaseIsInvalid) {
  auto challenge = generate(10);
  ASSERT_TRUE(challenge) << challenge.error();
  // 1000 is the first index past the end. 2^32 would become 0, a valid index, if it were cut to 32
  // bits, so it shows that the full 64-bit value is compared.
  for (std::uint64_t bad : {std::uint64_t{1000}, std::uint64_t{1} << 32, UINT64_MAX}) {
    // The other entries are 999, the last valid index, and the bad one sits at position 7, so
    // neither an off-by-one bound nor a check of the first entry alone would pass.
    Solution solution{std::vector<std::uint64_t>(10, 999)};
    solution.indexes[7] = bad;
    auto average = challenge->evaluate_average_distance(solution, module_, stream_);
    ASSERT_FALSE(average) << bad;
    EXPECT_EQ(average.error().message, "Invalid index in solution");
  }
}

TEST_F(ChallengeTest, TheKernelsCodeDecidesTheOutcome) {
  auto challenge = generate(10);
  ASSERT_TRUE(challenge) << challenge.error();
  abi::Shared<CudaModule> scripted = load(PELMO_SCRIPTED_EVALUATION_MODULE_PATH);
  ASSERT_TRUE(scripted);
  // The stand-in writes total 25 and the first index as the code.
  const struct {
    std::uint64_t code;
    std::expected<float, std::string> outcome;
  } kCases[] = {{0, 2.5f},
                {1, std::unexpected("Invalid index in solution")},
                {7, std::unexpected("Unknown error code: 7")},
                {4294967295u, std::unexpected("Unknown error code: 4294967295")}};
  for (const auto& c : kCases) {
    Solution solution{std::vector<std::uint64_t>(10, c.code)};
    simdev_log_clear();
    auto average = challenge->evaluate_average_distance(solution, scripted, stream_);
    // The total is allocated before the code and read back before it, whatever the code says.
    std::vector<std::uint64_t> allocated, read_back;
    for (const auto& call : ctl::calls(alloc_entry())) allocated.push_back(*call.num("dptr"));
    for (const auto& call : ctl::calls("cuMemcpyDtoHAsync_v2")) {
      read_back.push_back(*call.num("src"));
    }
    const std::uint64_t total = read_global(*scripted, "scripted_total_address");
    const std::uint64_t code = read_global(*scripted, "scripted_code_address");
    // Guards the indexing below; the first of the three allocations is the index buffer and is not
    // compared.
    ASSERT_EQ(allocated.size(), 3u) << c.code;
    EXPECT_EQ((std::vector<std::uint64_t>{allocated[1], allocated[2]}),
              (std::vector<std::uint64_t>{total, code}))
        << c.code;
    EXPECT_EQ(read_back, (std::vector<std::uint64_t>{total, code})) << c.code;
    if (c.outcome) {
      ASSERT_TRUE(average) << average.error();
      EXPECT_EQ(*average, *c.outcome);
    } else {
      ASSERT_FALSE(average) << c.code;
      EXPECT_EQ(average.error().message, c.outcome.error());
    }
  }
  EXPECT_EQ(scripted.use_count(), 1u);

  // Nor does it have the generation kernels: the lookup fails before anything is allocated.
  simdev_log_clear();
  auto generated = Challenge::generate_instance(seed_of(0), Track{10}, scripted, stream_);
  ASSERT_FALSE(generated);
  // A missing kernel is a driver error, unlike the refusals of tracks and solutions, so the driver
  // field is set and the message is the driver's own text.
  ASSERT_TRUE(generated.error().driver);
  EXPECT_EQ(generated.error().message, to_string(*generated.error().driver));
  EXPECT_EQ(simdev_log_count(alloc_entry()), 0u);
}

TEST_F(ChallengeTest, RefusesWeightsThatGiveNoDistribution) {
  abi::Shared<CudaModule> broken = load(PELMO_ZERO_WEIGHTS_MODULE_PATH);
  ASSERT_TRUE(broken);
  // The launch itself succeeds here, and the refusal comes from looking at the weights on the
  // host. A zero sum, for one, would turn each share weight / sum into a division by zero.
  auto challenge = Challenge::generate_instance(seed_of(0), Track{10}, broken, stream_);
  ASSERT_FALSE(challenge);
  EXPECT_EQ(challenge.error().message,
            "generate_clusters produced cluster weights that are not finite and non-negative with "
            "a positive sum");
  EXPECT_EQ(broken.use_count(), 1u);
}

// The device-side fuel check of the module fails the first launch of generation on a fuel-check
// stream once the budget is spent; the launched kernel has run, but nothing stays allocated.
TEST_F(ChallengeTest, OutOfFuelOnTheDeviceEndsGeneration) {
  abi::Shared<CudaStream> fuel_stream = context_->fuel_check_stream();
  {
    simdev_log_clear();
    auto unlimited = Challenge::generate_instance(seed_of(0), Track{4}, module_, fuel_stream);
    ASSERT_TRUE(unlimited) << unlimited.error();
    EXPECT_EQ(simdev_log_count("cuLaunchKernel"), 4u);  // each kernel followed by finalize_kernel
  }

  // One unit used against a budget of zero puts the module over its limit before the kernel
  // starts.
  write_global(*module_, kernels::kFuelUsedGlobal, 1);
  write_global(*module_, kernels::kFuelBudgetGlobal, 0);
  simdev_log_clear();
  auto spent = Challenge::generate_instance(seed_of(0), Track{4}, module_, fuel_stream);
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // would skip anything placed after it.
  write_global(*module_, kernels::kFuelBudgetGlobal, kernels::kUnlimitedBudget);
  write_global(*module_, kernels::kFuelUsedGlobal, 0);
  ASSERT_FALSE(spent);
  ASSERT_TRUE(spent.error().driver);
  EXPECT_EQ(spent.error().driver->code(), 1000);
  EXPECT_EQ(spent.error().message, "DriverError(PELMO_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
  // Only generate_clusters and the finalize_kernel after it were launched; the error stops
  // generation before generate_vectors.
  EXPECT_EQ(simdev_log_count("cuLaunchKernel"), 2u);
  // TearDown waits only for the default stream, so this stream's remaining work has to be finished
  // here, before the allocations are counted.
  ASSERT_TRUE(fuel_stream->synchronize());
}

// One planned failure: the nth call of the named entry point, counted from 1, returns the given
// status.
struct Injection {
  const char* entry;  // null: the allocation entry point of the context
  unsigned long long nth;
  int status;
};

// Every driver call of generation and evaluation, failed in turn: the failure is the operation's
// error, and neither device memory nor a share of module or stream is left behind.
TEST_F(ChallengeTest, EveryDriverFailureIsReturnedAndLeavesNothingBehind) {
  // Runs `operation` with `injection` active and checks what it returns and leaves behind.
  auto expect_failure = [&](const char* what, const Injection& injection, auto&& operation,
                            const simdev_report& before) {
    const char* entry = injection.entry != nullptr ? injection.entry : alloc_entry();
    SCOPED_TRACE(std::string(what) + ", " + entry + " #" + std::to_string(injection.nth));
    simdev_inject_failure(entry, injection.nth, injection.status, 1);
    auto result = operation();
    // Cleared before anything is asserted, so that an injection which never fired cannot hit a
    // later call. A failing ASSERT leaves only this lambda, and the loop goes on with the next
    // injection.
    simdev_clear_injections();
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().driver);
    EXPECT_EQ(result.error().driver->code(), injection.status);
    EXPECT_EQ(result.error().message,
              to_string(DriverError(static_cast<sys::CUresult>(injection.status))));
    EXPECT_EQ(module_.use_count(), 1u);
    ASSERT_TRUE(stream_->synchronize());
    // The caller chooses the reference counts, since an evaluation runs while a challenge still
    // owns its buffers and a generation does not.
    EXPECT_EQ(ctl::report().live_allocations, before.live_allocations);
    EXPECT_EQ(ctl::report().live_events, before.live_events);
    (void)context_->check_err();
  };

  // The null entries go through the seven allocations of a generation one by one, from the seed to
  // the queries, so cleanup is tried with anything from no buffer to six already allocated.
  const Injection kGeneration[] = {
      {"cuModuleGetFunction", 1, 500},
      {"cuModuleGetFunction", 2, 500},
      {nullptr, 1, 2},
      {nullptr, 2, 2},
      {nullptr, 3, 2},
      {nullptr, 4, 2},
      {nullptr, 5, 2},
      {nullptr, 6, 2},
      {nullptr, 7, 2},
      {"cuMemcpyHtoDAsync_v2", 1, 1},
      {"cuMemcpyHtoDAsync_v2", 2, 1},
      {"cuMemsetD8Async", 1, 1},
      {"cuMemsetD8Async", 3, 1},
      {"cuMemsetD8Async", 5, 1},
      {"cuLaunchKernel", 1, 719},
      {"cuLaunchKernel", 2, 719},
      {"cuStreamSynchronize", 1, 999},
      {"cuStreamSynchronize", 2, 999},
      {"cuMemcpyDtoHAsync_v2", 1, 1},
  };
  for (const auto& injection : kGeneration) {
    expect_failure(
        "generation", injection, [&] { return generate(10); }, baseline_);
    EXPECT_EQ(stream_.use_count(), 1u);
  }

  auto challenge = generate(10);
  ASSERT_TRUE(challenge) << challenge.error();
  const Solution solution{std::vector<std::uint64_t>(10, 3)};
  const Injection kEvaluation[] = {
      {"cuModuleGetFunction", 1, 500},
      {nullptr, 1, 2},
      {nullptr, 2, 2},
      {nullptr, 3, 2},
      {"cuMemcpyHtoDAsync_v2", 1, 1},
      {"cuMemsetD8Async", 1, 1},
      {"cuMemsetD8Async", 2, 1},
      {"cuLaunchKernel", 1, 719},
      {"cuStreamSynchronize", 1, 999},
      {"cuMemcpyDtoHAsync_v2", 1, 1},
      {"cuMemcpyDtoHAsync_v2", 2, 1},
  };
  // Taken with the challenge alive; against the fixture's baseline, its own buffers would look
  // like leaks.
  const simdev_report with_challenge = ctl::report();
  for (const auto& injection : kEvaluation) {
    expect_failure(
        "evaluation", injection,
        [&] { return challenge->evaluate_average_distance(solution, module_, stream_); },
        with_challenge);
  }
  // The same challenge must still be usable after all the injected failures.
  auto average = challenge->evaluate_average_distance(solution, module_, stream_);
  EXPECT_TRUE(average) << average.error();
}

}  // namespace
}  // namespace pelmo::challenges::vector_search
