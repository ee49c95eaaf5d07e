#include "gpu/driver/safe/core/external_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "common/panic.h"
#include "gpu/driver/safe/testing/sim_fixture.h"

namespace pelmo::gpu::driver::safe {
namespace {

using ExternalMemoryTest = testing::SimTest;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The descriptor passes to the driver only on success; every failure closes it.
TEST_F(ExternalMemoryTest, FailedImportClosesTheDescriptor) {
  const std::pair<const char*, std::function<void()>> kCases[] = {
      {"pending error", [&] { ctx_->record_error_code(700); }},
      {"binding fails", [&] { simdev_inject_failure("cuCtxGetCurrent", 1, 719, 1); }},
      {"driver refuses", [] {}},  // the simulated driver does not import external memory
  };
  for (const auto& [what, arrange] : kCases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    arrange();
    auto imported = ctx_->import_external_memory(fds[0], 4096);
    ASSERT_FALSE(imported) << what;
    EXPECT_FALSE(is_open(fds[0])) << what << ": descriptor left open";
    EXPECT_EQ(ctx_->pending_error(), 0u) << what;
  }
}

TEST_F(ExternalMemoryTest, MappingChecksItsRangeAndReleasesTheMemoryOnFailure) {
  auto fake = reinterpret_cast<sys::CUexternalMemory>(std::uintptr_t{0x3000});
  EXPECT_THROW((void)ExternalMemory(ctx_, fake, 64, -1).map_range(65, 65), pelmo::Panic);
  EXPECT_THROW((void)ExternalMemory(ctx_, fake, 64, -1).map_range(0, 65), pelmo::Panic);

  ExternalMemory memory(ctx_, fake, 64, -1);
  auto mapped = std::move(memory).map_range(16, 32);
  ASSERT_FALSE(mapped) << "the simulated driver maps nothing";
  EXPECT_EQ(memory.external_memory_handle(), nullptr) << "the failed mapping kept the memory";
  (void)ctx_->check_err();
}

}  // namespace
}  // namespace pelmo::gpu::driver::safe
