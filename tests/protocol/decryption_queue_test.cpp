/*
 * Checks the limits of the queue that holds encrypted messages until their peer is drained: number
 * of entries per peer and overall, bytes per peer, and age. Time is an argument in nanoseconds, so
 * a test ages entries by passing a larger number instead of waiting. An enqueue reports entries it
 * removed as evicted and a newcomer it turned away as refused, and the tests compare these with
 * the drop counters, named by reason and limit, and with the captured log lines. The overflow
 * policy decides which side gives way when a limit is reached.
 */
#include "protocol/decryption_queue.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

// Nanoseconds in a millisecond: the TTL is configured in milliseconds, but the queue is given its
// times in nanoseconds.
constexpr std::uint64_t kMsNs = 1'000'000;

// The values are positional and must follow the field order of PendingQueueConfig. The per-peer
// byte budget of 4'194'304 is far above what the small default messages add up to, so the tests on
// counts do not run into it.
PendingQueueConfig queue_config(std::uint64_t per_peer, std::uint64_t global, OverflowPolicy policy,
                                std::uint64_t ttl_ms = 1000) {
  return PendingQueueConfig{per_peer, global, 4'194'304, 33'554'432, ttl_ms, policy};
}

// The number n becomes the message id, so using it twice for one peer makes a duplicate. The
// content size is adjustable for the tests on byte budgets.
core::Message from(std::string_view sender, std::uint32_t n, std::size_t content_bytes = 4) {
  core::Message m = testing::make_message(n, "bob");
  m.sender = testing::user(sender);
  m.content = std::string(content_bytes, 'x');
  return m;
}

// Matches the level as well as the text, so that a line logged at debug is not mistaken for a
// warning.
std::size_t count_logs(const base::log::CaptureSink& logs, std::string_view text, base::log::Level level) {
  std::size_t n = 0;
  for (const auto& r : logs.records())
    if (r.message == text && r.level == level) ++n;
  return n;
}

// With room for one entry, the second message forces the choice: DropOldest accepts 2 and gives
// back 1 as evicted, DropNewest keeps 1 and gives back 2 as refused. Either way one entry remains.
TEST(DecryptionQueue, PerPeerLimitUnderEitherPolicy) {
  struct Case {
    OverflowPolicy policy;
    bool second_accepted;
    std::size_t evicted;
    bool refused;
  };
  for (const Case c : {Case{OverflowPolicy::DropOldest, true, 1, false}, Case{OverflowPolicy::DropNewest, false, 0, true}}) {
    base::log::CaptureSink logs;
    DecryptionQueue q(queue_config(1, 10, c.policy));
    ASSERT_TRUE(q.enqueue("carol", from("carol", 1), TransportType::Ble, 0).accepted);
    EnqueueOutcome o = q.enqueue("carol", from("carol", 2), TransportType::Ble, 0);
    EXPECT_EQ(o.accepted, c.second_accepted);
    ASSERT_EQ(o.evicted.size(), c.evicted);
    EXPECT_EQ(o.refused.has_value(), c.refused);
    if (c.evicted) {
      EXPECT_EQ(o.evicted[0].first.id, testing::make_id(1));
      EXPECT_EQ(o.evicted[0].second, DropReason::OverflowDropOldest);
      EXPECT_EQ(q.drop_count("overflow_drop_oldest:per_peer"), 1u);
    } else {
      EXPECT_EQ(o.refused->first.id, testing::make_id(2));
      EXPECT_EQ(o.refused->second, DropReason::OverflowDropNewest);
      EXPECT_EQ(q.drop_count("overflow_drop_newest:per_peer"), 1u);
    }
    EXPECT_EQ(q.total_count(), 1u);
    // Evicting the peer's only entry empties its list, and its hit count with it.
    EXPECT_EQ(q.overflow_hits("carol"), c.refused ? 1u : 0u);
    // One hit is well below the ten that bring this warning.
    EXPECT_EQ(count_logs(logs, "Peer repeatedly hitting pending queue limits", base::log::Level::Warn), 0u);
    EXPECT_EQ(q.invariant_violations(), 0u);
  }
}

// Message 1 fills the peer's only place, and messages 2 to 11 are ten refusals, the last of which
// reaches the warning threshold. Draining the peer clears its count, so the later refusal of 21 is
// hit number one again.
TEST(DecryptionQueue, TenthOverflowHitWarnsAndDrainResetsHits) {
  base::log::CaptureSink logs;
  DecryptionQueue q(queue_config(1, 10, OverflowPolicy::DropNewest));
  ASSERT_TRUE(q.enqueue("carol", from("carol", 1), std::nullopt, 0).accepted);
  // The ids must differ: a repeated one would be ignored as a duplicate instead of meeting the
  // limit.
  for (std::uint32_t n = 2; n <= 11; ++n) EXPECT_FALSE(q.enqueue("carol", from("carol", n), std::nullopt, 0).accepted);
  EXPECT_EQ(q.overflow_hits("carol"), 10u);
  EXPECT_EQ(count_logs(logs, "Peer repeatedly hitting pending queue limits", base::log::Level::Warn), 1u);
  // The 1st drop of a reason and limit warns, the next ones go to debug only.
  EXPECT_EQ(count_logs(logs, "Pending encrypted message drops continuing", base::log::Level::Warn), 1u);

  EXPECT_EQ(q.drain_for_peer("carol", 0).size(), 1u);
  EXPECT_EQ(q.overflow_hits("carol"), 0u);
  ASSERT_TRUE(q.enqueue("carol", from("carol", 20), std::nullopt, 0).accepted);
  q.enqueue("carol", from("carol", 21), std::nullopt, 0);
  EXPECT_EQ(q.overflow_hits("carol"), 1u) << "a drained peer starts counting again";
}

// The limits of 5 and 10 are not reached here, so the rejection is due to the id alone. A
// duplicate is neither refused nor evicted, which tells the caller that nothing was lost: the
// first copy is still queued.
TEST(DecryptionQueue, DuplicateIsIgnoredPerPeerOnly) {
  DecryptionQueue q(queue_config(5, 10, OverflowPolicy::DropNewest));
  ASSERT_TRUE(q.enqueue("carol", from("carol", 1), std::nullopt, 0).accepted);
  EnqueueOutcome dup = q.enqueue("carol", from("carol", 1), std::nullopt, 0);
  EXPECT_FALSE(dup.accepted);
  EXPECT_FALSE(dup.refused);
  EXPECT_TRUE(dup.evicted.empty());
  EXPECT_TRUE(q.enqueue("dave", from("dave", 1), std::nullopt, 0).accepted) << "same id, other peer";
  EXPECT_EQ(q.total_count(), 2u);
}

TEST(DecryptionQueue, ByteBudgetEdgeRefusedUnderEitherPolicy) {
  // approx size counts sender, recipient, app id and content.
  const core::Message probe = from("carol", 1, 0);
  // Measured on a message without content. Subtracting it from a wanted total gives the content
  // length for exactly that size, so 4'194'305 - overhead yields a message one byte over the
  // budget.
  const std::uint64_t overhead = approx_message_size(probe);
  for (OverflowPolicy p : {OverflowPolicy::DropOldest, OverflowPolicy::DropNewest}) {
    DecryptionQueue q(queue_config(5, 10, p));
    EnqueueOutcome over = q.enqueue("carol", from("carol", 1, 4'194'305 - overhead), std::nullopt, 0);
    EXPECT_FALSE(over.accepted);
    ASSERT_TRUE(over.refused);
    // DropOldest refuses here too, and the drop is counted under the newest reason: a message
    // larger than the whole budget would not fit even if the peer's list were emptied.
    EXPECT_EQ(q.drop_count("overflow_drop_newest:per_peer_bytes"), 1u);
    // A message of exactly the budget fits, so the limit is inclusive.
    EXPECT_TRUE(q.enqueue("carol", from("carol", 2, 4'194'304 - overhead), std::nullopt, 0).accepted);
  }
}

// Three messages of size each fill the budget of 3 * each exactly. The fourth is 100 bytes larger:
// after one eviction the total would be 3 * each + 100, still too much, and after the second it is
// 2 * each + 100, which fits. The count limit of 10 plays no part.
TEST(DecryptionQueue, PerPeerBytesDropOldestEvictsUntilItFits) {
  PendingQueueConfig c = queue_config(10, 10, OverflowPolicy::DropOldest);
  const std::uint64_t each = approx_message_size(from("carol", 1, 100));
  c.max_pending_bytes_per_peer = each * 3;
  DecryptionQueue q(c);
  for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(q.enqueue("carol", from("carol", n, 100), std::nullopt, 0).accepted);
  EnqueueOutcome o = q.enqueue("carol", from("carol", 4, 200), std::nullopt, 0);
  EXPECT_TRUE(o.accepted);
  ASSERT_EQ(o.evicted.size(), 2u);
  EXPECT_EQ(o.evicted[0].first.id, testing::make_id(1));
  EXPECT_EQ(o.evicted[1].first.id, testing::make_id(2));
  EXPECT_LE(q.peer_bytes("carol"), c.max_pending_bytes_per_peer);
  EXPECT_EQ(q.drop_count("overflow_drop_oldest:per_peer_bytes"), 2u);
}

TEST(DecryptionQueue, GlobalBoundEvictsOldestOfAnyPeer) {
  base::log::CaptureSink logs;
  DecryptionQueue q(queue_config(2, 3, OverflowPolicy::DropOldest));
  ASSERT_TRUE(q.enqueue("carol", from("carol", 1), std::nullopt, 0).accepted);
  ASSERT_TRUE(q.enqueue("dave", from("dave", 2), std::nullopt, 0).accepted);
  ASSERT_TRUE(q.enqueue("erin", from("erin", 3), std::nullopt, 0).accepted);
  // Dave has one entry of the two he may have, so the global limit of 3 is what is hit. The oldest
  // entry overall goes, which is carol's, not dave's own.
  EnqueueOutcome o = q.enqueue("dave", from("dave", 4), std::nullopt, 0);
  EXPECT_TRUE(o.accepted);
  ASSERT_EQ(o.evicted.size(), 1u);
  EXPECT_EQ(o.evicted[0].first.id, testing::make_id(1));
  EXPECT_EQ(q.peer_count("carol"), 0u);
  EXPECT_EQ(q.total_count(), 3u);
  EXPECT_EQ(count_logs(logs, "Pending encrypted queue at global pressure limit", base::log::Level::Warn), 1u);

  // Under DropNewest the global limit turns away erin although she has nothing queued herself.
  DecryptionQueue newest(queue_config(2, 2, OverflowPolicy::DropNewest));
  newest.enqueue("carol", from("carol", 1), std::nullopt, 0);
  newest.enqueue("dave", from("dave", 2), std::nullopt, 0);
  EnqueueOutcome r = newest.enqueue("erin", from("erin", 3), std::nullopt, 0);
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(newest.drop_count("overflow_drop_newest:global"), 1u);
}

// An entry expires once its age equals the TTL. For 1000 ms, queued at 0, it stays at 999'999'999
// ns and goes at 1'000'000'000.
TEST(DecryptionQueue, TtlEdgeIsInclusive) {
  DecryptionQueue q(queue_config(5, 10, OverflowPolicy::DropNewest, 1000));
  q.enqueue("carol", from("carol", 1), std::nullopt, 0);
  EXPECT_TRUE(q.expire_peer("carol", 1000 * kMsNs - 1).empty()) << "a nanosecond younger than the TTL";
  auto gone = q.expire_peer("carol", 1000 * kMsNs);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].second, DropReason::TtlExpired);
  EXPECT_EQ(q.drop_count("ttl_expired:ttl"), 1u);
  // Expiry through the peer must clear the order kept across peers as well, not just the peer's
  // own list.
  EXPECT_EQ(q.global_order_size(), 0u);
}

// One call that expires 25 entries gives the warning, 24 do not. The limits of 100 leave room for
// all of them, so no entry is lost to overflow first.
TEST(DecryptionQueue, SpikeWarningFrom25Removals) {
  for (std::uint32_t count : {24u, 25u}) {
    base::log::CaptureSink logs;
    DecryptionQueue q(queue_config(100, 100, OverflowPolicy::DropNewest, 10));
    for (std::uint32_t n = 0; n < count; ++n) q.enqueue("carol", from("carol", n), std::nullopt, 0);
    EXPECT_EQ(q.expire_peer("carol", 10 * kMsNs).size(), count);
    EXPECT_EQ(count_logs(logs, "Pending encrypted message TTL eviction spike", base::log::Level::Warn),
              count == 25 ? 1u : 0u);
  }
}

// The sweep budget must be spent on entries actually removed. Draining "stale" leaves 100 dead
// references ahead of the live ones; if they counted, a budget of 256 would remove 156 entries,
// but it removes 256 of the 300 and leaves 44.
TEST(DecryptionQueue, GlobalSweepBudgetsIgnoreStaleReferences) {
  DecryptionQueue q(queue_config(300, 400, OverflowPolicy::DropNewest, 10));
  // 100 entries whose references go stale, then 300 that age out.
  for (std::uint32_t n = 0; n < 100; ++n) q.enqueue("stale", from("stale", n), std::nullopt, 0);
  for (std::uint32_t n = 0; n < 300; ++n) q.enqueue("old", from("old", 1000 + n), std::nullopt, 0);
  EXPECT_EQ(q.drain_for_peer("stale", 0).size(), 100u);
  EXPECT_EQ(q.expire_global(10 * kMsNs, 256).size(), 256u);
  EXPECT_EQ(q.total_count(), 44u);

  // An admission sweeps at most 64.
  EnqueueOutcome o = q.enqueue("new", from("new", 5000), std::nullopt, 10 * kMsNs);
  EXPECT_EQ(o.evicted.size(), 44u);
  EXPECT_TRUE(o.accepted);
  EXPECT_EQ(q.invariant_violations(), 0u);

  // The 44 above were fewer than the 64 an admission may sweep, so the cap needs a fuller queue:
  // of 100 aged entries 64 go, and 36 wait for a later sweep.
  DecryptionQueue big(queue_config(100, 100, OverflowPolicy::DropNewest, 10));
  for (std::uint32_t n = 0; n < 100; ++n) big.enqueue("a", from("a", n), std::nullopt, 0);
  EXPECT_EQ(big.enqueue("b", from("b", 500), std::nullopt, 10 * kMsNs).evicted.size(), 64u);
}

// At 1000 ms the three entries are 1000, 500 and 400 ms old. The first has reached the TTL and is
// left out of the result, the others come back in the order they were queued, along with the
// transport they arrived on.
TEST(DecryptionQueue, DrainReturnsOldestFirstAndSkipsAgedOut) {
  DecryptionQueue q(queue_config(5, 10, OverflowPolicy::DropNewest, 1000));
  EXPECT_TRUE(q.drain_for_peer("nobody", 0).empty());
  q.enqueue("carol", from("carol", 1), TransportType::Ble, 0);
  q.enqueue("carol", from("carol", 2), TransportType::Internet, 500 * kMsNs);
  q.enqueue("carol", from("carol", 3), std::nullopt, 600 * kMsNs);
  auto drained = q.drain_for_peer("carol", 1000 * kMsNs);
  ASSERT_EQ(drained.size(), 2u) << "the first aged out";
  EXPECT_EQ(drained[0].message.id, testing::make_id(2));
  EXPECT_EQ(drained[0].received_via, TransportType::Internet);
  EXPECT_LT(drained[0].sequence, drained[1].sequence);
  // The aged entry is not returned but is removed all the same, so count, bytes and gauge all come
  // down to zero.
  EXPECT_EQ(q.total_count(), 0u);
  EXPECT_EQ(q.total_bytes(), 0u);
  EXPECT_EQ(q.gauge_count(), 0u);
}

}  // namespace
}  // namespace kestrane::protocol
