// Instances generated in separate processes, with different numbers of simulated-device kernel
// threads, are byte for byte the same; a pinned digest keeps them the same from build to build.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "support/target_command.h"

namespace {

std::string digest(int seed_byte, int num_queries, int kernel_threads) {
  const std::string command = pelmo::tests::target_shell_command(
      {PELMO_DIGEST_TOOL, PELMO_VECTOR_SEARCH_MODULE_PATH, std::to_string(seed_byte),
       std::to_string(num_queries), std::to_string(kernel_threads)});
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  int status = pclose(pipe);
  if (status != 0) return "exit status " + std::to_string(status) + ": " + out;
  return out;
}

TEST(ChallengeAcrossProcesses, SameSeedAndTrackGiveTheSameBytes) {
  const std::string one_thread = digest(5, 30, 1);
  ASSERT_EQ(one_thread.size(), 17u) << one_thread;
  EXPECT_EQ(digest(5, 30, 4), one_thread);
  EXPECT_EQ(digest(5, 30, 0), one_thread);
  EXPECT_NE(digest(6, 30, 4), one_thread);
}

// Seed of 32 zero bytes, num_queries 10. A change of this digest changes every instance: solvers'
// published results would no longer hold.
TEST(ChallengeAcrossProcesses, TheInstanceOfAPinnedSeedNeverChanges) {
  EXPECT_EQ(digest(0, 10, 2), "e9a3f033b0fecd71\n");
}

}  // namespace
