/*
 * Checks on a fake clock how AckManager holds messages that wait for an acknowledgement. Tracking
 * an id starts its deadline, and check_timeouts marks and returns the entries that have come due.
 * A marked entry stays in the table, where a retry or a new track call starts it afresh and a
 * purge removes it by age. When the table is full, a newcomer takes the place of an entry of lower
 * priority that has not timed out, or is refused.
 */
#include "reliability/ack_manager.h"

#include <gtest/gtest.h>

#include "base/fake_env.h"

namespace kestrane::reliability {
namespace {

using core::MessagePriority;

// n fills the last byte and the rest stay zero, so different values of n give different ids.
core::MessageId id(std::uint8_t n) {
  base::Uuid::Bytes16 b{};
  b[15] = n;
  return core::MessageId(b);
}

// env must be declared before acks: members are built in that order, and acks takes env in its
// initializer. The default timeout is 1,000 ms and the table has room for two entries.
struct AckFixture : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  AckManager acks{env, 1'000, 2};
};

TEST_F(AckFixture, TimeoutBoundaryIsReportedOnceUntilRetried) {
  ASSERT_TRUE(acks.track(id(1)));
  env->advance_ms(999);
  EXPECT_TRUE(acks.check_timeouts().empty());
  env->advance_ms(1);  // elapsed == timeout: due
  auto due = acks.check_timeouts();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_TRUE(due[0].timed_out);
  // The first sweep set the mark, and a marked entry is passed over, so the caller hears of each
  // timeout once. It still counts as pending.
  EXPECT_TRUE(acks.check_timeouts().empty());
  EXPECT_TRUE(acks.is_pending(id(1)));

  // A retry adds one to the count, clears the mark and restarts the deadline from now, hence a
  // full 1,000 ms before the next report.
  acks.mark_retried(id(1));
  EXPECT_EQ(acks.get(id(1))->retry_count, 1u);
  env->advance_ms(999);
  EXPECT_TRUE(acks.check_timeouts().empty());
  env->advance_ms(1);
  EXPECT_EQ(acks.check_timeouts().size(), 1u);
}

// Deadlines are on the monotonic clock: a step of the wall clock, back or
// forward, neither delays nor hastens one.
TEST_F(AckFixture, HugeTimeoutIsDueAtFirstSweepAndWallClockStepsMoveNoDeadline) {
  // 2^63 is one more than a signed 64-bit integer can hold. Such an entry is due with no time
  // elapsed, rather than waiting forever.
  ASSERT_TRUE(acks.track(id(1), std::uint64_t{1} << 63));
  EXPECT_EQ(acks.check_timeouts().size(), 1u);

  // Id 1 is still held and marked, so the single entry reported at the end is id 2.
  ASSERT_TRUE(acks.track(id(2), 100));
  env->set_wall_clock_ms(env->wall_clock_ms() + 3'600'000);
  EXPECT_TRUE(acks.check_timeouts().empty());
  env->set_wall_clock_ms(env->wall_clock_ms() - 2 * 3'600'000);
  env->advance_ms(100);
  EXPECT_EQ(acks.check_timeouts().size(), 1u);
}

struct EvictionCase {
  const char* name;
  std::vector<MessagePriority> existing;  // tracked in this order, 1 ms apart
  MessagePriority incoming;
  std::optional<std::size_t> evicted;     // index into existing; none: refused
};

class AckEviction : public ::testing::TestWithParam<EvictionCase> {};

TEST_P(AckEviction, AtCapacity) {
  const EvictionCase& c = GetParam();
  auto env = std::make_shared<base::FakeEnv>();
  // Capacity equals the number of existing entries, so the next id finds the table full. The 10 s
  // timeout is far longer than the few milliseconds of filling, so no entry is marked meanwhile.
  AckManager acks(env, 10'000, c.existing.size());
  for (std::size_t i = 0; i < c.existing.size(); ++i) {
    ASSERT_TRUE(acks.track_with_priority(id(static_cast<std::uint8_t>(i)), std::nullopt, c.existing[i]));
    env->advance_ms(1);
  }
  auto r = acks.track_with_priority(id(99), std::nullopt, c.incoming);
  if (!c.evicted) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), kAckLimitReached);
    EXPECT_EQ(acks.pending_count(), c.existing.size());
    EXPECT_FALSE(acks.is_pending(id(99)));
    return;
  }
  // The result has two layers: the outer one says whether the id was tracked, the inner one holds
  // the entry that was evicted for it.
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->message_id, id(static_cast<std::uint8_t>(*c.evicted)));
  EXPECT_EQ((*r)->priority, c.existing[*c.evicted]);
  EXPECT_TRUE(acks.is_pending(id(99)));
  EXPECT_EQ(acks.pending_count(), c.existing.size());
}

// The incoming priority must be strictly higher than the victim's. The lowest priority goes first
// and age decides between equals: in lowest_first the newest entry goes, being the Low one, while
// earlier_low_goes picks index 0 of two Lows.
INSTANTIATE_TEST_SUITE_P(
    Table, AckEviction,
    ::testing::Values(
        EvictionCase{"two_medium_refuse_medium", {MessagePriority::Medium, MessagePriority::Medium},
                     MessagePriority::Medium, std::nullopt},
        EvictionCase{"low_goes_for_high", {MessagePriority::Medium, MessagePriority::Low}, MessagePriority::High, 1},
        EvictionCase{"earlier_low_goes", {MessagePriority::Low, MessagePriority::Low}, MessagePriority::High, 0},
        EvictionCase{"equal_priority_refused", {MessagePriority::High, MessagePriority::High}, MessagePriority::High,
                     std::nullopt},
        EvictionCase{"lowest_first", {MessagePriority::High, MessagePriority::Medium, MessagePriority::Low},
                     MessagePriority::Critical, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Both entries come due at 10 ms, so even a Critical message finds no victim among two Low ones.
TEST_F(AckFixture, TimedOutEntriesNeverMakeRoomButAreMarked) {
  ASSERT_TRUE(acks.track_with_priority(id(1), 10, MessagePriority::Low));
  ASSERT_TRUE(acks.track_with_priority(id(2), 10, MessagePriority::Low));
  env->advance_ms(10);
  auto r = acks.track_with_priority(id(3), std::nullopt, MessagePriority::Critical);
  ASSERT_FALSE(r);
  EXPECT_EQ(acks.pending_count(), 2u);
  // Marked by the capacity step, so no later sweep reports them.
  EXPECT_TRUE(acks.check_timeouts().empty());
  EXPECT_TRUE(acks.get(id(1))->timed_out);
}

// Tracking a known id replaces its entry whole: the count of 7 and the mark are gone, and no
// second entry appears.
TEST_F(AckFixture, RetrackResetsTheEntry) {
  ASSERT_TRUE(acks.track(id(1), 50));
  acks.set_retry_count(id(1), 7);
  env->advance_ms(50);
  ASSERT_EQ(acks.check_timeouts().size(), 1u);
  ASSERT_TRUE(acks.track_with_priority(id(1), 500, MessagePriority::High));
  PendingAck a = *acks.get(id(1));
  EXPECT_EQ(a.retry_count, 0u);
  EXPECT_FALSE(a.timed_out);
  EXPECT_EQ(a.priority, MessagePriority::High);
  EXPECT_EQ(a.timeout_ms, 500u);
  EXPECT_EQ(a.sent_at_ms, static_cast<std::int64_t>(env->monotonic_ms()));
  EXPECT_EQ(acks.pending_count(), 1u);
}

TEST_F(AckFixture, PurgeRemovesOnlyOldTimedOutEntries) {
  ASSERT_TRUE(acks.track(id(1), 0));
  env->advance_ms(1'000);
  ASSERT_TRUE(acks.track(id(2), 0));
  // Both are marked by this one sweep, so the purge below can tell them apart only by the time
  // they were sent, not by when they were marked.
  ASSERT_EQ(acks.check_timeouts().size(), 2u);
  env->advance_ms(299'000);  // id 1 sent 300 s ago, id 2 299 s ago
  acks.purge_timed_out(300'000);
  EXPECT_FALSE(acks.is_pending(id(1)));
  EXPECT_TRUE(acks.is_pending(id(2)));

  // An hour passes against a timeout of 1,000,000,000 ms, so id 3 is older than the purge age but
  // was never marked.
  AckManager fresh(env, 1'000'000'000, 10);
  ASSERT_TRUE(fresh.track(id(3)));
  env->advance_ms(3'600'000);
  fresh.purge_timed_out(300'000);
  EXPECT_TRUE(fresh.is_pending(id(3)));  // not marked: kept however old
}

TEST_F(AckFixture, UnknownIdsAreNoErrors) {
  EXPECT_FALSE(acks.acknowledge(id(5)));
  EXPECT_FALSE(acks.is_pending(id(5)));
  // Neither call creates an entry for an id it does not know, which the count of 0 confirms.
  acks.mark_retried(id(5));
  acks.set_retry_count(id(5), 3);
  EXPECT_EQ(acks.pending_count(), 0u);
  ASSERT_TRUE(acks.track(id(5)));
  auto a = acks.acknowledge(id(5));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->message_id, id(5));
  EXPECT_FALSE(acks.is_pending(id(5)));
}

}  // namespace
}  // namespace kestrane::reliability
