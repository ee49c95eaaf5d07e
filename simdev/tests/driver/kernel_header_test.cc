// The host side of simdev/kernel.h: parameter descriptions, launcher, and the device functions
// whose host versions are not plain C library calls.
#include "simdev/kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

void mixed(float*, unsigned, unsigned long long, float, const int*, char) {}

unsigned seen_sum = 0;
// Each thread writes one slot of its own: the blocks before it times the threads per block, plus
// its index in the block. Block 2, thread 5 of the launch below writes slot 2 * 6 + 5 = 17 with 3
// * 205 = 615.
void record(unsigned* out, unsigned scale) {
  unsigned block = (blockIdx.y * gridDim.x + blockIdx.x);
  unsigned thread = threadIdx.y * blockDim.x + threadIdx.x;
  out[block * blockDim.x * blockDim.y + thread] = scale * (block * 100 + thread);
  // A plain increment, so the exact count checked below holds only if no two threads of the launch
  // run this line at once.
  seen_sum += 1;
}

TEST(KernelHeader, DescribesParametersByType) {
  using E = pelmo_simdev::Export<decltype(&mixed), &mixed>;
  ASSERT_EQ(E::param_count, 6u);
  constexpr unsigned kSizes[] = {8, 4, 8, 4, 8, 1};
  constexpr unsigned kPointers[] = {1, 0, 0, 0, 1, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(E::params[i].size, kSizes[i]) << i;
    EXPECT_EQ(E::params[i].is_device_ptr, kPointers[i]) << i;
  }
}

TEST(KernelHeader, LauncherRunsTheGivenBlocksWithUnpackedParameters) {
  using E = pelmo_simdev::Export<decltype(&record), &record>;
  std::vector<unsigned> out(4 * 6, 0);
  unsigned* data = out.data();
  unsigned scale = 3;
  // As for cuLaunchKernel, each entry is the address of an argument, so the pointer argument is
  // passed as the address of `data`, not as `data` itself.
  void* params[] = {&data, &scale};
  pelmo_simdev_launch shape{{2, 2, 1}, {3, 2, 1}};
  seen_sum = 0;
  // The end of the block range is exclusive: two blocks of 3 * 2 threads give the 12 calls counted
  // next.
  E::run(&shape, 1, 3, params);  // blocks 1 and 2 of 4
  EXPECT_EQ(seen_sum, 12u);
  for (unsigned block = 0; block < 4; ++block) {
    for (unsigned thread = 0; thread < 6; ++thread) {
      unsigned expected = (block == 1 || block == 2) ? 3 * (block * 100 + thread) : 0;
      EXPECT_EQ(out[block * 6 + thread], expected) << block << "/" << thread;
    }
  }
}

TEST(KernelHeader, IntrinsicsMatchTheDeviceDefinitions) {
  EXPECT_EQ(__popc(0xF0F0u), 8);
  EXPECT_EQ(__clz(0), 32);
  EXPECT_EQ(__clz(1), 31);
  EXPECT_EQ(__clzll(0), 64);
  EXPECT_EQ(__ffs(0), 0);
  EXPECT_EQ(__ffs(8), 4);
  EXPECT_EQ(__brev(1u), 0x80000000u);
  EXPECT_EQ(__umulhi(0xFFFFFFFFu, 2u), 1u);
  EXPECT_EQ(__umul64hi(~0ull, 4ull), 3ull);
  // The first argument is the low word. Left: 0x1_80000000 shifted by one has 3 as its high word.
  // Right: 0x1_00000002 shifted by one has 0x80000001 as its low word.
  EXPECT_EQ(__funnelshift_l(0x80000000u, 0x1u, 1), 0x3u);
  EXPECT_EQ(__funnelshift_r(0x2u, 0x1u, 1), 0x80000001u);
  EXPECT_EQ(__float_as_uint(1.0f), 0x3F800000u);
  EXPECT_EQ(__uint_as_float(0x40000000u), 2.0f);
  EXPECT_EQ(__float2int_rn(2.5f), 2) << "round half to even";
  EXPECT_EQ(__saturatef(1.5f), 1.0f);
  EXPECT_EQ(min(3, 5u), 3u);
  EXPECT_EQ(max(-1.0f, 2.0f), 2.0f);

  unsigned counter = 5;
  EXPECT_EQ(atomicInc(&counter, 5u), 5u);
  EXPECT_EQ(counter, 0u) << "atomicInc wraps past the limit";
  EXPECT_EQ(atomicDec(&counter, 7u), 0u);
  EXPECT_EQ(counter, 7u) << "atomicDec wraps below zero to the limit";
  int value = 4;
  EXPECT_EQ(atomicCAS(&value, 4, 9), 4);
  // The first exchange left 9, so this comparison with 4 fails: it returns the 9 and stores
  // nothing.
  EXPECT_EQ(atomicCAS(&value, 4, 1), 9);
  EXPECT_EQ(value, 9);
  float f = 1.5f;
  EXPECT_EQ(atomicAdd(&f, 2.0f), 1.5f);
  EXPECT_EQ(atomicMax(&value, 3), 9);
  EXPECT_EQ(atomicMin(&value, 3), 9);
  EXPECT_EQ(value, 3);

  // Going back through the double-precision erf checks the inverse without a table of expected
  // values.
  for (float y : {-0.999f, -0.5f, 0.0f, 0.3f, 0.9f, 0.99999f}) {
    EXPECT_NEAR(std::erf(static_cast<double>(erfinvf(y))), y, 1e-6) << y;
  }
  EXPECT_NEAR(normcdfinvf(0.975f), 1.959964f, 1e-5);
  EXPECT_TRUE(std::isinf(erfinvf(1.0f)));
  EXPECT_TRUE(std::isnan(erfinvf(1.5f)));
}

}  // namespace
