// Test support: move, self-move and release-exactly-once of an owner type, counted in the
// simulated platform's call log. Header-only; included by tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

#include "simdev/control.h"

namespace pelmo::gpu::testing {

// The move checks on two fresh owners made by `make`: moving leaves the source empty and the
// target owning; moving onto itself changes nothing; moving onto a live owner releases the
// target's old resource; and destroying all of them releases every resource exactly once.
// `owns(owner)` says whether an owner holds its resource; `released()` counts the releases so far
// (each release adds `per_release`).
template <class Make, class Owns, class Released>
void check_moves(const char* what, Make make, Owns owns, Released released,
                 std::size_t per_release = 1) {
  SCOPED_TRACE(what);
  simdev_log_clear();
  const std::size_t base = released();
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
    EXPECT_EQ(released() - base, 0u);

    moved = std::move(b);  // releases what `moved` held
    EXPECT_EQ(released() - base, per_release);
    EXPECT_TRUE(owns(moved));
    EXPECT_FALSE(owns(b));

    a = std::move(b);  // empty onto empty: nothing to release
    EXPECT_EQ(released() - base, per_release);
  }
  EXPECT_EQ(released() - base, 2 * per_release) << "each resource released exactly once";
}

// `check_moves` for an owner whose every release calls `destroy_entry` once, then an explicit
// release (`release(owner)`) that happens once however often it is asked for.
template <class Make, class Owns, class Release>
void check_owner(const char* what, Make make, Owns owns, Release release,
                 const char* destroy_entry) {
  const auto released = [&] { return simdev_log_count(destroy_entry); };
  check_moves(what, make, owns, released);
  if (::testing::Test::HasFatalFailure()) return;
  SCOPED_TRACE(what);

  auto c = make();
  release(c);
  EXPECT_FALSE(owns(c));
  release(c);  // a second explicit release does nothing
  EXPECT_EQ(released(), 3u);
}

}  // namespace pelmo::gpu::testing
