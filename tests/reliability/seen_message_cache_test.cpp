/*
 * Checks a cache that remembers message ids for a limited time and up to a limited count.
 * check_and_insert says whether an id was already known and records it if not, while contains only
 * looks. Time comes from a fake environment, so the edge of the window can be tested to the
 * millisecond.
 */
#include "reliability/seen_message_cache.h"

#include <gtest/gtest.h>

#include "base/fake_env.h"

namespace kestrane::reliability {
namespace {

using std::chrono::seconds;

struct SeenFixture : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
};

TEST_F(SeenFixture, WindowAndHits) {
  SeenMessageCache c(env, 10, seconds(5));
  EXPECT_FALSE(c.check_and_insert("a"));
  EXPECT_TRUE(c.check_and_insert("a"));
  EXPECT_EQ(c.hits(), 1u);
  env->advance_ms(4'999);
  EXPECT_TRUE(c.contains("a"));
  env->advance_ms(1);
  EXPECT_FALSE(c.contains("a"));  // outlived, though not yet expired
  EXPECT_EQ(c.size(), 1u);
  // The successful contains calls above did not count; only check_and_insert raises the hit count.
  EXPECT_EQ(c.hits(), 1u);
  EXPECT_FALSE(c.check_and_insert("a"));  // expires first, then records anew
}

TEST_F(SeenFixture, CapacityEvictsTheOldest) {
  SeenMessageCache c(env, 2, seconds(60));
  c.check_and_insert("a");
  c.check_and_insert("b");
  // The third id exceeds the capacity of two, so the oldest, a, is dropped.
  c.check_and_insert("c");
  EXPECT_EQ(c.evictions(), 1u);
  EXPECT_FALSE(c.contains("a"));
  EXPECT_TRUE(c.contains("b"));

  // A capacity of zero is raised to one, so the latest id is still remembered.
  SeenMessageCache one(env, 0, seconds(60));
  EXPECT_EQ(one.capacity(), 1u);
  one.check_and_insert("x");
  one.check_and_insert("y");
  EXPECT_FALSE(one.contains("x"));
  EXPECT_TRUE(one.contains("y"));
}

TEST_F(SeenFixture, ZeroWindowForgetsAtOnce) {
  SeenMessageCache c(env, 10, seconds(0));
  EXPECT_FALSE(c.check_and_insert("a"));
  // No time has passed, yet an age of zero is already outside a window of zero.
  EXPECT_FALSE(c.check_and_insert("a"));
  EXPECT_EQ(c.hits(), 0u);
}

TEST_F(SeenFixture, RemoveAndWallClockJumps) {
  SeenMessageCache c(env, 10, seconds(5));
  c.check_and_insert("a");
  c.check_and_insert("b");
  c.remove("a");
  // Removing an id that was never recorded does nothing.
  c.remove("zz");
  EXPECT_FALSE(c.check_and_insert("a"));
  EXPECT_TRUE(c.check_and_insert("b"));
  // An hour on the wall clock is far past the 5 s window, but ages are measured on the monotonic
  // clock, which has not moved, so expire drops nothing.
  env->set_wall_clock_ms(env->wall_clock_ms() + 3'600'000);
  EXPECT_TRUE(c.contains("b"));
  c.expire(env->monotonic_ns());
  EXPECT_EQ(c.size(), 2u);
}

}  // namespace
}  // namespace kestrane::reliability
