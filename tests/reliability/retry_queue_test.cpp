/*
 * Checks the retry queue's backoff arithmetic, its ordering by due time and then priority, and its
 * removal, purge and drain paths. The fixture gives each test a fake clock shared with a new
 * queue, so time moves when a test advances it and due times can be checked to the millisecond.
 * Messages go in through schedule and are told apart afterwards by the last byte of their id.
 */
#include "reliability/retry_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/fake_env.h"
#include "core/message_fixture.h"

namespace kestrane::reliability {
namespace {

using core::MessagePriority;

// The same n gives the same id, so a second msg(1) counts as a duplicate to the queue whatever its
// priority.
core::Message msg(std::uint8_t n, MessagePriority p = MessagePriority::Medium) {
  base::Uuid::Bytes16 b{};
  b[15] = n;
  core::Message m = core::testing::blank_message(core::MessageId(b), core::testing::user("alice"),
                                                 core::testing::user("bob"), core::testing::app("chat"));
  m.priority = p;
  return m;
}

// remove and is_queued look entries up by this display text, while schedule takes the whole
// message.
std::string text(std::uint8_t n) { return core::display_message_id(msg(n).id); }

protocol::RetryConfig config(std::uint64_t initial = 1'000, std::uint64_t max = 30'000, float mult = 2.0f,
                             std::int64_t lifetime = 60'000) {
  protocol::RetryConfig c;
  c.initial_delay_ms = initial;
  c.max_delay_ms = max;
  c.backoff_multiplier = mult;
  c.outbox_max_lifetime_ms = lifetime;
  return c;
}

TEST(RetryBackoff, GrowsToTheCeiling) {
  const std::uint64_t expected[] = {1'000, 2'000, 4'000, 8'000, 16'000, 30'000, 30'000};
  for (std::uint32_t n = 0; n < 7; ++n) EXPECT_EQ(RetryQueue::backoff_delay_ms(config(), n), expected[n]) << n;
  // A huge retry count must settle at the ceiling instead of wrapping; with a multiplier of 1 it
  // stays at the initial delay.
  EXPECT_EQ(RetryQueue::backoff_delay_ms(config(), 0xffff'ffff), 30'000u);
  EXPECT_EQ(RetryQueue::backoff_delay_ms(config(1'000, 30'000, 1.0f), 0xffff'ffff), 1'000u);
  // 1e30 to the 40th power is beyond even a double, so the result has to saturate at the 64-bit
  // ceiling.
  EXPECT_EQ(RetryQueue::backoff_delay_ms(config(1, ~std::uint64_t{0}, 1e30f), 40), ~std::uint64_t{0});
}

struct RetryFixture : ::testing::Test {
  // Declared before q because members initialise in declaration order and q's initialiser reads
  // env.
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  RetryQueue q{env, config()};
};

TEST_F(RetryFixture, DueAtExactlyItsTimeAndRefusesASecondEntry) {
  auto at = q.schedule(msg(1), 3, 500);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, env->wall_clock_ms() + 500);
  // The refused call leaves the first entry as it was: it later comes out with count 3 and its
  // original time.
  EXPECT_FALSE(q.schedule(msg(1), 9, 10));
  env->advance_ms(499);
  EXPECT_FALSE(q.take_due());
  env->advance_ms(1);
  auto e = q.take_due();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->retry_count, 3u);
  EXPECT_EQ(e->next_retry_at_ms, *at);
  EXPECT_TRUE(q.schedule(msg(1), 0, 0));  // free to schedule again at once
}

TEST_F(RetryFixture, OrderIsTimeThenPriority) {
  q.schedule(msg(1, MessagePriority::Low), 0, 100);
  q.schedule(msg(2, MessagePriority::Critical), 0, 100);
  q.schedule(msg(3, MessagePriority::Critical), 0, 200);
  q.schedule(msg(4, MessagePriority::High), 0, 100);
  env->advance_ms(1'000);
  std::vector<std::uint8_t> order;
  while (auto e = q.take_due()) order.push_back(e->message.id.bytes()[15]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{2, 4, 1, 3}));
}

TEST_F(RetryFixture, TopNotDueHoldsBackEverything) {
  // Due times run from 1,000 to 1,049 ms. At 999 nothing is due; at 1,009 the ten entries for
  // 1,000 to 1,009 are.
  for (std::uint8_t i = 0; i < 50; ++i) q.schedule(msg(i), 0, 1'000 + i);
  env->advance_ms(999);
  EXPECT_FALSE(q.take_due());
  EXPECT_EQ(q.stats().due, 0u);
  env->advance_ms(10);
  EXPECT_EQ(q.stats().due, 10u);
}

TEST_F(RetryFixture, RemoveKeepsTheHeapOrder) {
  // Message i is due at 100 * (20 - i), so each insertion becomes the new earliest, from 2,000 ms
  // down to 100.
  for (std::uint8_t i = 0; i < 20; ++i) q.schedule(msg(i), 0, 100 * (20 - i));
  EXPECT_FALSE(q.remove(text(99)));
  // Takes out 0, 3, 6, 9, 12, 15 and 18, seven entries from various places, which leaves 13.
  for (std::uint8_t i = 0; i < 20; i += 3) EXPECT_TRUE(q.remove(text(i)));
  EXPECT_FALSE(q.remove(text(0)));
  env->advance_ms(10'000);
  std::int64_t last = 0;
  std::size_t n = 0;
  while (auto e = q.take_due()) {
    EXPECT_NE(e->message.id.bytes()[15] % 3, 0);
    EXPECT_GE(e->next_retry_at_ms, last);
    last = e->next_retry_at_ms;
    ++n;
  }
  EXPECT_EQ(n, 13u);
  EXPECT_TRUE(q.schedule(msg(0), 0, 0));
}

TEST_F(RetryFixture, PurgeAtTheLifetimeBoundary) {
  // The long delay keeps both entries far from due, so the purge goes by time since scheduling,
  // not by due time.
  q.schedule(msg(1), 0, 999'999);
  env->advance_ms(1);
  q.schedule(msg(2), 0, 999'999);
  env->advance_ms(59'999);  // msg 1 scheduled 60,000 ms ago, msg 2 59,999 ms ago
  EXPECT_EQ(q.purge_expired(), 1u);
  EXPECT_FALSE(q.is_queued(text(1)));
  EXPECT_TRUE(q.is_queued(text(2)));
  env->set_wall_clock_ms(env->wall_clock_ms() - 100'000);
  EXPECT_EQ(q.purge_expired(), 0u);  // a clock gone back purges nothing
}

// The queue waits on the monotonic clock: a step of the wall clock, either
// way, makes nothing due early or late; the time handed back is the wall
// clock's as it read when the retry was scheduled.
TEST_F(RetryFixture, WallClockStepsMoveNoRetry) {
  const std::int64_t wall = env->wall_clock_ms();
  EXPECT_EQ(q.schedule(msg(1), 0, 5'000), wall + 5'000);
  // Ten years forward, then two hours behind the start; the retry still falls due after 5,000 ms
  // of advanced time.
  env->set_wall_clock_ms(wall + 3'650ll * 86'400'000);
  EXPECT_FALSE(q.take_due());
  EXPECT_EQ(q.stats().due, 0u);
  env->set_wall_clock_ms(wall - 7'200'000);
  env->advance_ms(4'999);
  EXPECT_FALSE(q.take_due());
  env->advance_ms(1);
  EXPECT_EQ(q.stats().due, 1u);
  EXPECT_TRUE(q.take_due());
}

TEST_F(RetryFixture, DrainAllAndStats) {
  EXPECT_EQ(q.stats(), RetryStats{});
  q.schedule(msg(1, MessagePriority::Medium), 0, 5'000);
  // The values are the total, the number due, then the counts for critical, high, medium and low.
  EXPECT_EQ(q.stats(), (RetryStats{1, 0, 0, 0, 1, 0}));
  q.schedule(msg(2, MessagePriority::High), 0, 0);
  q.schedule(msg(3, MessagePriority::Low), 0, 3'000);
  EXPECT_EQ(q.stats(), (RetryStats{3, 1, 0, 1, 1, 1}));
  // Draining also returns entries not yet due, earliest first: delays 0, 3,000 and 5,000 give
  // messages 2, 3, 1.
  auto all = q.drain_all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].message.id.bytes()[15], 2);
  EXPECT_EQ(all[1].message.id.bytes()[15], 3);
  EXPECT_EQ(all[2].message.id.bytes()[15], 1);
  EXPECT_EQ(q.stats(), RetryStats{});
  EXPECT_TRUE(q.schedule(msg(1), 0, 0));
}

// Taking a chosen due entry out of turn: the earliest due one that is
// wanted, never one not due yet, and the entries passed over come out after
// it in the order they had.
TEST_F(RetryFixture, TakingTheEarliestWantedDueEntryLeavesTheOthersInTheirOrder) {
  // Due at 100 ms apart from 1 to 40; 41 and 42 (wanted) not due yet.
  for (std::uint8_t i = 1; i <= 42; ++i) q.schedule(msg(i), 0, 100 * i);
  env->advance_ms(4'000);
  const auto wanted = [](std::uint8_t n) {
    // n is captured by value because the returned predicate outlives this call.
    return [n](const RetryEntry& e) { return e.message.id.bytes()[15] % n == 0; };
  };
  std::vector<std::uint8_t> picked;
  while (auto e = q.take_due_if(wanted(7))) picked.push_back(e->message.id.bytes()[15]);
  EXPECT_EQ(picked, (std::vector<std::uint8_t>{7, 14, 21, 28, 35}));
  EXPECT_FALSE(q.take_due_if([](const RetryEntry&) { return false; }));
  EXPECT_EQ(q.size(), 37u);
  std::vector<std::uint8_t> rest;
  while (auto e = q.take_due()) rest.push_back(e->message.id.bytes()[15]);
  std::vector<std::uint8_t> expected;
  for (std::uint8_t i = 1; i <= 40; ++i)
    if (i % 7 != 0) expected.push_back(i);
  EXPECT_EQ(rest, expected);
  // This predicate accepts any entry, but 41 and 42 are still in the future.
  EXPECT_FALSE(q.take_due_if(wanted(1)));
  env->advance_ms(200);
  EXPECT_EQ(q.take_due_if(wanted(42))->message.id.bytes()[15], 42);
  EXPECT_TRUE(q.is_queued(text(41)));
}

TEST_F(RetryFixture, ExtremeDelayIsCapped) {
  // Wall time plus this delay does not fit a signed 64-bit value, so the returned time stops at
  // the maximum instead of wrapping into the past.
  auto at = q.schedule(msg(1), 0, ~std::uint64_t{0});
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace kestrane::reliability
