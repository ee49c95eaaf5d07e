/*
 * Drives the malloc-family primitives and their failure handler through the plug-in interface:
 * blocks are allocated, resized, refused and released, with contents checked after a resize.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "abi/plugin_abi.h"

namespace {

bool aligned(const void* p, std::size_t align) {
  return reinterpret_cast<std::uintptr_t>(p) % align == 0;
}

TEST(MallocHost, ResizeKeepsContentsAndAlignment) {
  // Where max_align_t has alignment 16, 1 and 16 go through malloc and realloc, while 64 and 4096
  // go through aligned_alloc with a copy.
  for (std::size_t align : {std::size_t{1}, std::size_t{16}, std::size_t{64}, std::size_t{4096}}) {
    auto* p = static_cast<unsigned char*>(pelmo_host_alloc(100, align));
    ASSERT_NE(p, nullptr) << align;
    EXPECT_TRUE(aligned(p, align)) << align;
    for (int i = 0; i < 100; ++i) p[i] = static_cast<unsigned char>(i);
    auto* grown = static_cast<unsigned char*>(pelmo_host_resize(p, 100, align, 5000));
    ASSERT_NE(grown, nullptr) << align;
    EXPECT_TRUE(aligned(grown, align)) << align;
    auto* shrunk = static_cast<unsigned char*>(pelmo_host_resize(grown, 5000, align, 10));
    ASSERT_NE(shrunk, nullptr) << align;
    EXPECT_TRUE(aligned(shrunk, align)) << align;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(shrunk[i], i) << align;
    pelmo_host_release(shrunk, 10, align);
  }
}

TEST(MallocHost, RefusedRequestsReturnNullAndKeepTheBlock) {
  // Refused before rounding, since SIZE_MAX rounded up to 64 would wrap; the next request has
  // alignment 1 and is malloc's own to refuse.
  EXPECT_EQ(pelmo_host_alloc(SIZE_MAX, 64), nullptr);
  EXPECT_EQ(pelmo_host_alloc(SIZE_MAX - 8, 1), nullptr);
  auto* p = static_cast<char*>(pelmo_host_alloc(8, 64));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "kept", 5);
  // The new block is obtained before the old one is copied or freed, so a refusal leaves `p`
  // valid.
  EXPECT_EQ(pelmo_host_resize(p, 8, 64, SIZE_MAX), nullptr);
  EXPECT_STREQ(p, "kept");
  pelmo_host_release(p, 8, 64);
}

TEST(MallocHostDeathTest, FailureHandlerReportsAndAborts) {
  EXPECT_DEATH(pelmo_host_alloc_error(1234, 64),
               "memory allocation of 1234 bytes \\(alignment 64\\) failed");
}

}  // namespace
