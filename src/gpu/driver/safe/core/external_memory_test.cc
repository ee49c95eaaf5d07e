/*
 * Runs external memory import and range mapping against the simulated driver, using an anonymous
 * file as the memory another API would share. A test imports a descriptor, consumes the import
 * with map_range, and reads the outcome from three places: the returned error, the context's
 * pending error and the driver's call log. Injected failures stop the path at a chosen driver
 * call, to show that whatever was held by then is given back.
 */
#include "gpu/driver/safe/core/external_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/panic.h"
#include "sim/fixture.h"

namespace pelmo::gpu::driver::safe {
namespace {

using testing::count;
using testing::sequence;
using ExternalMemoryTest = testing::SimTest;

constexpr std::size_t kFileBytes = 8192;

// F_GETFD fails on a closed descriptor. The answer holds only until the number is reused, so check
// before opening anything else.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// An anonymous file of kFileBytes zero bytes, as another API would export its memory.
int make_shared_file() {
  const int fd = ::memfd_create("external-memory-test", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, kFileBytes), 0);
  return fd;
}

// The descriptor passes to the driver only on success; every failure closes it.
TEST_F(ExternalMemoryTest, FailedImportClosesTheDescriptor) {
  // The cases fail at successively later points: an error already pending, the context binding,
  // then the import call itself.
  const std::pair<const char*, std::function<void()>> kCases[] = {
      {"pending error", [&] { ctx_->record_error_code(700); }},
      {"binding fails", [] { simdev_inject_failure("cuCtxGetCurrent", 1, 719, 1); }},
      {"driver refuses", [] { simdev_inject_failure("cuImportExternalMemory", 1, 1, 1); }},
  };
  for (const auto& [what, arrange] : kCases) {
    const int fd = make_shared_file();
    arrange();
    auto imported = ctx_->import_external_memory(fd, kFileBytes);
    ASSERT_FALSE(imported) << what;
    EXPECT_FALSE(is_open(fd)) << what << ": descriptor left open";
    // The failure is reported once, through the return value. In the first case this also shows
    // that the recorded 700 was consumed.
    EXPECT_EQ(ctx_->pending_error(), 0u) << what;
  }
}

TEST_F(ExternalMemoryTest, MappedRangeReachesTheSharedFileAndIsReleasedInOrder) {
  const int fd = make_shared_file();
  auto imported = ctx_->import_external_memory(fd, kFileBytes);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_TRUE(is_open(fd)) << "the driver owns the descriptor now";
  EXPECT_EQ(imported->size(), kFileBytes);
  EXPECT_EQ(imported->file_descriptor(), fd);

  // The range is half-open and counted in bytes from the start of the memory: 4112 up to 4144, so
  // 32 bytes.
  auto mapped = std::move(*imported).map_range(4096 + 16, 4096 + 48);
  ASSERT_TRUE(mapped) << mapped.error();
  EXPECT_EQ(imported->external_memory_handle(), nullptr) << "the mapping took the memory over";
  EXPECT_EQ(mapped->len(), 32u);
  EXPECT_EQ(mapped->stream()->stream_handle(), nullptr);
  EXPECT_FALSE(mapped->stream()->is_fuel_check());
  ASSERT_TRUE(result::memset_d8_sync(mapped->device_address(), 0xAB, mapped->len()));
  // Reads one byte more on each side of the range, from file offset 4111 to 4144. Indexes 1 and 32
  // are the first and last mapped bytes; indexes 0 and 33 must still be zero.
  std::vector<unsigned char> bytes(34);
  ASSERT_EQ(::pread(fd, bytes.data(), bytes.size(), 4096 + 15), 34);
  EXPECT_EQ(bytes.front(), 0);
  EXPECT_EQ(bytes[1], 0xAB);
  EXPECT_EQ(bytes[32], 0xAB);
  EXPECT_EQ(bytes.back(), 0);

  simdev_log_clear();
  mapped->release();
  // The stream waits for the event before the mapping is freed, and the mapping goes before the
  // memory underneath it.
  EXPECT_EQ(sequence({"cuStreamWaitEvent", "cuMemFree_v2", "cuDestroyExternalMemory",
                      "cuEventDestroy_v2"}),
            (std::vector<std::string>{"cuStreamWaitEvent", "cuMemFree_v2",
                                      "cuDestroyExternalMemory", "cuEventDestroy_v2"}));
  EXPECT_EQ(ctx_->pending_error(), 0u);
}

TEST_F(ExternalMemoryTest, FailedMappingReleasesWhatItHeld) {
  const struct {
    const char* what;
    const char* entry;
    std::uint64_t start, end;
    // Expected cuMemFree_v2 calls: 1 only where the mapping had already been made when the failure
    // came.
    std::size_t frees;
  } kCases[] = {
      {"driver refuses the range", "cuExternalMemoryGetMappedBuffer", 0, kFileBytes, 0},
      {"end before start maps nothing", nullptr, 64, 32, 0},
      {"event creation fails", "cuEventCreate", 0, kFileBytes, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto imported = ctx_->import_external_memory(make_shared_file(), kFileBytes);
    ASSERT_TRUE(imported) << imported.error();
    simdev_log_clear();
    // A null entry injects nothing, because the range 64..32 has to fail by itself.
    if (c.entry != nullptr) simdev_inject_failure(c.entry, 1, 719, 1);
    auto mapped = std::move(*imported).map_range(c.start, c.end);
    ASSERT_FALSE(mapped);
    // The move takes the memory even when mapping fails, so the caller has nothing left to retry
    // with.
    EXPECT_EQ(imported->external_memory_handle(), nullptr);
    EXPECT_EQ(count("cuDestroyExternalMemory"), 1u);
    EXPECT_EQ(count("cuMemFree_v2"), c.frees) << "the mapping was not freed";
    // An injection that was not used up must not reach the next case.
    simdev_clear_injections();
  }
}

TEST_F(ExternalMemoryTest, RangeBeyondTheMemoryIsFatal) {
  auto fake = reinterpret_cast<sys::CUexternalMemory>(std::uintptr_t{0x3000});
  const struct {
    std::uint64_t start, end;
    const char* message;
  } kCases[] = {
      {65, 65, "assertion failed: range.start as u64 <= self.size"},
      {0, 65, "assertion failed: range.end as u64 <= self.size"},
  };
  // The size is 64. Start 65 fails the first check; 0..65 passes it and fails on the end.
  for (const auto& c : kCases) {
    try {
      (void)ExternalMemory(ctx_, fake, 64, -1).map_range(c.start, c.end);
      ADD_FAILURE() << c.start << ".." << c.end << " was mapped";
    } catch (const pelmo::Panic& failure) {
      EXPECT_EQ(failure.message(), c.message);
    }
  }
  // Both checks come before the driver is asked to map.
  EXPECT_EQ(count("cuExternalMemoryGetMappedBuffer"), 0u);
  (void)ctx_->check_err();  // the fake handles' failed destroys
}

}  // namespace
}  // namespace pelmo::gpu::driver::safe
