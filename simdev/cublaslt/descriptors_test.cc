/*
 * Checks the attribute store, the planner and the product against simple expectations. One test
 * covers sizes, defaults and size queries; another runs plans over many layout combinations and
 * compares each element with a triple loop in double precision; the last feeds problems that
 * cannot run and compares the status. The helpers build padded random matrices whose accessor uses
 * the same index arithmetic as the layout, so the reference does not depend on the planner's
 * strides.
 */
#include "cublaslt/descriptors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace pelmo::simdev::lt {
namespace {

// The size passed on is that of T, so callers name T explicitly: a plain int literal would have
// the wrong size for an 8-byte attribute. The ASSERT leaves only this helper, not the test that
// called it.
template <class T>
void set(Attributes& attrs, int id, T value) {
  ASSERT_EQ(attrs.set(id, &value, sizeof value), status::kSuccess) << id;
}

TEST(Attributes, SizesAreCheckedAndQueryable) {
  Attributes layout = make_layout(kDataR32F, 3, 4, 5);
  EXPECT_EQ(layout.value<std::uint64_t>(layout_attr::kRows), 3u);
  EXPECT_EQ(layout.value<std::int64_t>(layout_attr::kLd), 5);
  EXPECT_EQ(layout.value<std::int32_t>(layout_attr::kBatchCount), 1);

  // The same number in two widths, so a refusal below can only come from the size.
  const std::int64_t eight_bytes = 2;
  const std::int32_t four_bytes = 2;
  // Batch count is 4 bytes, the batch stride 8; the other size is refused.
  EXPECT_EQ(layout.set(layout_attr::kBatchCount, &eight_bytes, 8), status::kInvalidValue);
  EXPECT_EQ(layout.set(layout_attr::kBatchStride, &four_bytes, 4), status::kInvalidValue);
  // 99 is not in the layout table, so the size does not matter.
  EXPECT_EQ(layout.set(99, &four_bytes, 4), status::kInvalidValue);
  EXPECT_EQ(layout.set(layout_attr::kBatchCount, nullptr, 4), status::kInvalidValue);
  EXPECT_EQ(layout.set(layout_attr::kBatchCount, &four_bytes, 4), status::kSuccess);

  std::size_t written = 0;
  EXPECT_EQ(layout.get(layout_attr::kBatchStride, nullptr, 0, &written), status::kSuccess);
  EXPECT_EQ(written, 8u);
  std::int32_t small = 0;
  // Four bytes cannot hold the 8-byte stride; get must refuse instead of writing a part of it.
  EXPECT_EQ(layout.get(layout_attr::kBatchStride, &small, 4, &written), status::kInvalidValue);
  std::int32_t count = 0;
  EXPECT_EQ(layout.get(layout_attr::kBatchCount, &count, 4, &written), status::kSuccess);
  // Proves that the refused calls left the slot usable and that the one accepted write is what is
  // read back.
  EXPECT_EQ(count, 2);

  Attributes desc = make_desc(68, kDataR32F);
  // Defaults that are not zero are worth checking, because a missing table value would read as 0.
  EXPECT_EQ(desc.value<std::uint32_t>(desc_attr::kEpilogue), 1u);
  EXPECT_EQ(desc.value<std::int32_t>(desc_attr::kBiasDataType), -1);
  Attributes pref = make_pref();
  EXPECT_EQ(pref.value<std::uint64_t>(pref_attr::kMaxWorkspaceBytes), 0u);
}

// A stored matrix of one layout, with its elements and an accessor by (batch, row, col).
struct Stored {
  Attributes layout;
  std::vector<float> values;
  std::int64_t rows, cols, ld, stride;
  bool row_major;
  // The reference reads elements through this formula alone, independently of Operand.
  float at(std::int64_t b, std::int64_t r, std::int64_t c) const {
    return values[b * stride + (row_major ? r * ld + c : r + c * ld)];
  }
};

Stored stored(std::int64_t rows, std::int64_t cols, bool row_major, std::int32_t batches,
              std::mt19937& rng) {
  // One extra element per row or column and three per batch leave gaps, so code that confuses ld
  // with the size reads the wrong place. A column-major 7 x 9 matrix gets ld 8 and stride 8 * 9 +
  // 3 = 75, or 225 floats for three batches.
  const std::int64_t ld = (row_major ? cols : rows) + 1;
  const std::int64_t stride = ld * (row_major ? rows : cols) + 3;
  Stored s{make_layout(kDataR32F, rows, cols, ld), {}, rows, cols, ld, stride, row_major};
  set<std::int32_t>(s.layout, layout_attr::kOrder, row_major ? 1 : 0);
  set<std::int32_t>(s.layout, layout_attr::kBatchCount, batches);
  set<std::int64_t>(s.layout, layout_attr::kBatchStride, stride);
  s.values.resize(static_cast<std::size_t>(stride * batches));
  std::uniform_real_distribution<float> dist(-1, 1);
  // The gaps are filled too, so a stray read changes the result instead of adding zero.
  for (float& v : s.values) v = dist(rng);
  return s;
}

TEST(Matmul, AgreesWithNaiveReferenceOverLayoutsTransposesEpiloguesAndBatches) {
  std::mt19937 rng(3);
  // Three different sizes make a swapped dimension fail the planner's shape checks.
  const std::int64_t m = 7, n = 5, k = 9;
  const std::int32_t batches = 3;
  struct Epi {
    std::uint32_t value;
    bool bias;
    // A plain function pointer is enough, as the lambdas capture nothing.
    double (*act)(double);
  };
  // One epilogue without bias and two with it. The last takes its GELU from the library, so it
  // checks where the function is applied, not the formula itself.
  const Epi epilogues[] = {
      {1, false, [](double x) { return x; }},
      {6, true, [](double x) { return x > 0 ? x : 0; }},
      {36, true, [](double x) { return double(blas::gelu(float(x))); }},
  };
  // The loops give 2 * 2 * 2 * 3 = 24 combinations, each with fresh random data from the same
  // seeded generator.
  for (bool ta : {false, true}) {
    for (bool tb : {false, true}) {
      for (bool row_major : {false, true}) {
        for (const Epi& epi : epilogues) {
          // A transposed operand is stored with its sizes swapped, so that op(A) is m x k either
          // way. B and D use the opposite storage order to A and C, which mixes both orders in one
          // product.
          Stored a =
              ta ? stored(k, m, row_major, batches, rng) : stored(m, k, row_major, batches, rng);
          Stored b =
              tb ? stored(n, k, !row_major, batches, rng) : stored(k, n, !row_major, batches, rng);
          Stored c = stored(m, n, row_major, batches, rng);
          // D starts with random values, so an element that the product fails to write shows up as
          // a mismatch.
          Stored d = stored(m, n, !row_major, batches, rng);
          std::vector<float> bias(static_cast<std::size_t>(m * batches));
          for (float& v : bias) v = std::uniform_real_distribution<float>(-1, 1)(rng);

          Attributes desc = make_desc(77, kDataR32F);
          set<std::int32_t>(desc, desc_attr::kTransA, ta ? 1 : 0);
          set<std::int32_t>(desc, desc_attr::kTransB, tb ? 1 : 0);
          set<std::uint32_t>(desc, desc_attr::kEpilogue, epi.value);
          if (epi.bias) {
            // The planner only needs this to be non-zero; the values used come from the data
            // below.
            set<std::uint64_t>(desc, desc_attr::kBiasPointer,
                               reinterpret_cast<std::uintptr_t>(bias.data()));
            set<std::int64_t>(desc, desc_attr::kBiasBatchStride, m);
          }
          auto plan = plan_matmul(desc, a.layout, b.layout, c.layout, d.layout);
          ASSERT_TRUE(plan.has_value()) << plan.error();
          ASSERT_EQ(plan->batch_count, batches);
          // The bias is passed for the plain epilogue as well, where has_bias is false and it must
          // be ignored.
          MatmulData data{a.values.data(),
                          b.values.data(),
                          c.values.data(),
                          d.values.data(),
                          bias.data(),
                          0.75f,
                          -2.0f};
          for (std::int64_t batch = 0; batch < batches; ++batch) {
            // Two column ranges, [0, 2) and [2, 5), together cover D and show that a batch can be
            // computed in pieces.
            run_matmul(*plan, data, batch, 0, 2);
            run_matmul(*plan, data, batch, 2, n);
          }
          for (std::int64_t batch = 0; batch < batches; ++batch) {
            for (std::int64_t i = 0; i < m; ++i) {
              for (std::int64_t j = 0; j < n; ++j) {
                double sum = 0;
                for (std::int64_t l = 0; l < k; ++l) {
                  sum += double(ta ? a.at(batch, l, i) : a.at(batch, i, l)) *
                         double(tb ? b.at(batch, j, l) : b.at(batch, l, j));
                }
                double want = 0.75 * sum - 2.0 * c.at(batch, i, j);
                // One bias value per row of D, added before the activation.
                if (epi.bias) want += bias[batch * m + i];
                want = epi.act(want);
                // The tolerance covers the gap between f32 arithmetic and the double reference.
                ASSERT_NEAR(d.at(batch, i, j), want, 1e-4)
                    << "ta=" << ta << " tb=" << tb << " row_major=" << row_major
                    << " epilogue=" << epi.value << " batch=" << batch << " (" << i << "," << j
                    << ")";
              }
            }
          }
        }
      }
    }
  }
}

TEST(Matmul, UnrunnableProblemsGiveCublasStatuses) {
  auto layout = [](std::uint64_t rows, std::uint64_t cols, std::int64_t ld) {
    return make_layout(kDataR32F, rows, cols, ld);
  };
  struct Case {
    const char* what;
    Attributes desc, a, b, c, d;
    int status;
  };
  // Passes an int64_t with a smaller size, so the low bytes are copied, which hold the value on a
  // little-endian machine.
  auto desc_with = [](int id, std::int64_t value, unsigned size) {
    Attributes desc = make_desc(68, kDataR32F);
    EXPECT_EQ(desc.set(id, &value, size), status::kSuccess);
    return desc;
  };
  std::vector<Case> cases;
  cases.push_back({"inner dimensions differ", make_desc(68, kDataR32F), layout(4, 3, 4),
                   layout(2, 5, 2), layout(4, 5, 4), layout(4, 5, 4), status::kInvalidValue});
  cases.push_back({"ld below rows", make_desc(68, kDataR32F), layout(4, 3, 3), layout(3, 5, 3),
                   layout(4, 5, 4), layout(4, 5, 4), status::kInvalidValue});
  cases.push_back({"f64 compute", make_desc(70, 1), layout(4, 3, 4), layout(3, 5, 3),
                   layout(4, 5, 4), layout(4, 5, 4), status::kNotSupported});
  cases.push_back({"f16 data", make_desc(68, kDataR32F), make_layout(2, 4, 3, 4), layout(3, 5, 3),
                   layout(4, 5, 4), layout(4, 5, 4), status::kNotSupported});
  cases.push_back({"unsimulated epilogue", desc_with(desc_attr::kEpilogue, 130, 4), layout(4, 3, 4),
                   layout(3, 5, 3), layout(4, 5, 4), layout(4, 5, 4), status::kNotSupported});
  // Only the epilogue is set, so the bias pointer keeps its initial 0 and is refused.
  cases.push_back({"bias epilogue without pointer", desc_with(desc_attr::kEpilogue, 4, 4),
                   layout(4, 3, 4), layout(3, 5, 3), layout(4, 5, 4), layout(4, 5, 4),
                   status::kInvalidValue});
  cases.push_back({"bad transpose", desc_with(desc_attr::kTransA, 7, 4), layout(4, 3, 4),
                   layout(3, 5, 3), layout(4, 5, 4), layout(4, 5, 4), status::kInvalidValue});
  // Only D gets two batches; A, B and C keep the default of one, so the shapes agree and the batch
  // check decides.
  Attributes batched = layout(4, 5, 4);
  const std::int32_t two = 2;
  EXPECT_EQ(batched.set(layout_attr::kBatchCount, &two, 4), status::kSuccess);
  cases.push_back({"batch counts differ", make_desc(68, kDataR32F), layout(4, 3, 4),
                   layout(3, 5, 3), layout(4, 5, 4), batched, status::kInvalidValue});
  for (const Case& c : cases) {
    auto plan = plan_matmul(c.desc, c.a, c.b, c.c, c.d);
    // ASSERT rather than EXPECT, since error() may not be read from a plan that succeeded.
    ASSERT_FALSE(plan.has_value()) << c.what;
    EXPECT_EQ(plan.error(), c.status) << c.what;
  }
}

}  // namespace
}  // namespace pelmo::simdev::lt
