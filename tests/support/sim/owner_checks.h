// Test support: move, self-move and release-exactly-once of an owner type, counted in the
// simulated platform's call log. Header-only; included by tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

#include "simdev/control.h"

namespace pelmo::gpu::testing {

// `make()` returns a fresh owner, `owns(owner)` says whether it still holds its resource,
// `release(owner)` releases it explicitly, and `destroy_entry` is the entry point that each
// release calls once.
template <class Make, class Owns, class Release>
void check_owner(const char* what, Make make, Owns owns, Release release,
                 const char* destroy_entry) {
  SCOPED_TRACE(what);
  simdev_log_clear();
  const auto released = [&] { return simdev_log_count(destroy_entry); };
  {
    auto a = make();
    auto b = make();
    ASSERT_TRUE(owns(a) && owns(b));

    auto moved = std::move(a);
    EXPECT_FALSE(owns(a)) << "a moved-from owner still owns";
    EXPECT_TRUE(owns(moved));

    auto& alias = moved;
    moved = std::move(alias);
    EXPECT_TRUE(owns(moved)) << "self-move released";
    EXPECT_EQ(released(), 0u);

    moved = std::move(b);  // releases what `moved` held
    EXPECT_EQ(released(), 1u);
    EXPECT_TRUE(owns(moved));
    EXPECT_FALSE(owns(b));

    a = std::move(b);  // empty onto empty: nothing to release
    EXPECT_EQ(released(), 1u);
  }
  EXPECT_EQ(released(), 2u) << "each resource released exactly once";

  auto c = make();
  release(c);
  EXPECT_FALSE(owns(c));
  release(c);  // a second explicit release does nothing
  EXPECT_EQ(released(), 3u);
}

}  // namespace pelmo::gpu::testing
