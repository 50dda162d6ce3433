/*
 * Runs the core's maintenance pass against a clock the tests control and checks what it drops:
 * outbox messages, file chunks, known peers, messages waiting for a session and timed-out
 * acknowledgements. A test plants entries with chosen times, moves the clock where needed, runs
 * the pass and reads the events, logs and remaining entries. Most limits are tried at the boundary
 * itself, a millisecond or a second to either side. One test calls the outbox's own sweep
 * directly, to see how it follows changed entries.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/log.h"
#include "persistence/handover_records.h"
#include "persistence/outbox_records.h"
#include "protocol_api/event/message_events.h"
#include "testing/memory_stores.h"
#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

using testing::make_id;
using testing::make_message;

// Seven days of 86,400,000 ms each. The tests count on this being the outbox lifetime that the
// valid configuration carries.
constexpr std::int64_t kWeekMs = 604'800'000;

// Keeps a share of the chunk owner it hands to the core, so a test can read what the core told it.
// The core is not started here; the pass runs without that.
struct SweepFixture : testing::CoreFixture {
  explicit SweepFixture(ProtocolConfig c = testing::valid_config(),
                        std::shared_ptr<testing::RecordingChunkOwner> owner =
                            std::make_shared<testing::RecordingChunkOwner>())
      : CoreFixture(std::move(c), {owner}), chunks(owner) {}
  std::shared_ptr<testing::RecordingChunkOwner> chunks;
  // Admits a message with a retry count of 3, the number the failure event later repeats, and
  // returns the outbox's own entry. Calling it again with the same number admits that message
  // anew.
  delivery::OutboxEntry& put(std::uint8_t n, std::int64_t first_ms, std::int64_t last_ms, bool relay_pushed = false,
                   std::string recipient = "bob") {
    core->owners().send_road.outbox().admit(
        delivery::OutboxEntry{make_message(n, recipient), 3, first_ms, last_ms, std::nullopt, relay_pushed});
    return *core->owners().send_road.outbox().find(make_id(n));
  }
};

// Notes, at each delete of an outbox record, whether an outcome was already
// held for the host.
struct OutcomeOrderStore : kestrane::testing::MemoryProtocolStateStore {
  std::vector<bool> outcome_held_at_delete;
  StateResult<void> remove(std::string_view type, std::string_view id) override {
    if (type == persistence::kOutboxKeyType) {
      bool held = false;
      // Looks before the record is deleted, so the note describes the store as a process ending at
      // this moment would leave it.
      for (const auto& [address, value] : records) held = held || address.first == persistence::kHandoverOutcomesKeyType;
      outcome_held_at_delete.push_back(held);
    }
    return MemoryProtocolStateStore::remove(type, id);
  }
};

// A process ended between the two still reports the failure at its next start.
TEST(OutboxSweep, AnExpiredMessageFailsBeforeItsRecordGoes) {
  SweepFixture f;
  auto state = std::make_shared<OutcomeOrderStore>();
  // The stores are attached before the message is admitted, so the sweep has a stored record to
  // delete.
  ASSERT_TRUE(f.core->initialize_mls(std::make_shared<kestrane::testing::MemoryMlsStorage>(), state).has_value());
  const std::int64_t now = f.env->wall_clock_ms();
  f.put(1, now - kWeekMs, now - kWeekMs);
  f.core->run_maintenance_pass();
  ASSERT_EQ(f.log.of<event::MessageFailed>().size(), 1u);
  // Without this check the loop below would pass on an empty list and prove nothing about the
  // order.
  ASSERT_FALSE(state->outcome_held_at_delete.empty());
  for (bool held : state->outcome_held_at_delete) EXPECT_TRUE(held);
}

TEST(OutboxSweep, LifetimeRules) {
  SweepFixture f;
  const std::int64_t now = f.env->wall_clock_ms();
  f.put(1, now - kWeekMs, now - kWeekMs);              // exactly L since the first send: expires
  f.put(2, now - kWeekMs + 1, now - 10);               // just younger: stays
  f.put(3, now - 5 * kWeekMs, now - 10);               // sent again lately: the first send counts
  f.put(4, now - kWeekMs, now - 10);                   // awaiting its acknowledgement and a retry: ends all the same
  f.factory.acks->track(make_id(4));
  f.factory.retries->schedule_with_backoff(make_message(4), 3);
  f.put(5, now - kWeekMs, now - 10, true);             // relay-pushed for a week: silent, despite the ack
  f.factory.acks->track(make_id(5));
  f.put(6, now - kWeekMs - 5, now - kWeekMs - 5, true);  // relay-pushed, expired by L: silent too
  base::log::CaptureSink capture;
  f.core->run_maintenance_pass();

  auto failed = f.log.of<event::MessageFailed>();
  // Of six entries, 1, 3 and 4 fail aloud, 5 and 6 go silently because they were relay-pushed, and
  // 2 stays, one millisecond short of its week.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].message_id, core::display_message_id(make_id(1)));
  EXPECT_EQ(failed[0].reason, "Outbox lifetime exceeded");
  EXPECT_EQ(failed[0].retry_count, 3u);
  EXPECT_EQ(failed[1].message_id, core::display_message_id(make_id(3)));
  EXPECT_EQ(failed[2].message_id, core::display_message_id(make_id(4)));
  EXPECT_EQ(capture.with_message("Relay-pushed DM reached its redelivery window; dropping it silently").size(), 2u);
  const auto& outbox = f.core->owners().send_road.outbox().outbox();
  EXPECT_TRUE(outbox.contains(make_id(2)));
  EXPECT_EQ(outbox.size(), 1u);
  // A message that expires takes its acknowledgement tracking and its scheduled retry with it;
  // otherwise a retry could send again what the host was told had failed.
  EXPECT_FALSE(f.factory.acks->is_pending(make_id(4)));
  EXPECT_EQ(f.factory.retries->size(), 0u);
  for (const auto& [id, reason] : f.chunks->retired) EXPECT_EQ(reason, "outbox lifetime exceeded");
}

TEST(OutboxSweep, ALifetimeWhoseCutLeavesTheRangeExpiresNothing) {
  ProtocolConfig c = testing::valid_config();
  // With the largest possible lifetime, even an entry ten weeks old must stay, so the sweep has to
  // cope with a cut far before any real send time.
  c.retry.outbox_max_lifetime_ms = std::numeric_limits<std::int64_t>::max();
  SweepFixture f(c);
  f.put(1, f.env->wall_clock_ms() - 10 * kWeekMs, f.env->wall_clock_ms() - 10 * kWeekMs);
  f.core->run_maintenance_pass();
  EXPECT_TRUE(f.log.of<event::MessageFailed>().empty());
}

TEST(OutboxSweep, ParkedRecipientsAndChunkOutbox) {
  SweepFixture f;
  const std::int64_t now = f.env->wall_clock_ms();
  // carol's message is fresh and survives the pass, and a recipient who still has something
  // waiting stays parked.
  f.put(1, now, now, false, "carol");
  f.core->owners().send_road.outbox().park("carol", 1);
  f.core->owners().send_road.outbox().park("dave", 2);
  // dave's only message is a stale file chunk: it goes silently, and so does dave.
  f.core->owners().send_road.outbox().admit_chunk(
      delivery::OutboxEntry{make_message(9, "dave"), 1, now - kWeekMs, now - kWeekMs, std::nullopt, false});
  f.core->run_maintenance_pass();
  EXPECT_TRUE(f.core->owners().send_road.outbox().chunk_outbox().empty());
  // The whole log is empty, not just the failures: a dropped chunk is not announced to the host.
  EXPECT_TRUE(f.log.events->empty());
  EXPECT_EQ(f.core->owners().send_road.outbox().parked_recipients().size(), 1u);
  EXPECT_TRUE(f.core->owners().send_road.outbox().parked_recipients().contains("carol"));
}

// The sweep reads the outbox through its index of send times: an entry
// re-admitted, changed or retired is found (or not) by its current times.
TEST(OutboxSweep, FollowsEveryChangeOfTheSendTimes) {
  SweepFixture f;
  const std::int64_t now = f.env->wall_clock_ms();
  delivery::Outbox& box = f.core->owners().send_road.outbox();
  f.put(1, now - 2 * kWeekMs, now - 2 * kWeekMs);
  f.put(2, now - 2 * kWeekMs, now - 2 * kWeekMs);
  f.put(3, now, now);
  f.put(4, now - 2 * kWeekMs, now - 2 * kWeekMs);
  f.put(1, now, now);  // admitted anew: young again
  // Re-sent: still as old as its first send.
  EXPECT_TRUE(box.update(make_id(2), [&](delivery::OutboxEntry& e) { e.last_sent_at_ms = now; }));
  EXPECT_TRUE(box.update(make_id(3), [&](delivery::OutboxEntry& e) {
    e.first_sent_at_ms = now - 5 * kWeekMs;  // past L since its first send
  }));
  EXPECT_TRUE(box.retire(make_id(4)).has_value());
  // A retired entry is gone for updates as well: the call returns false and brings nothing back.
  EXPECT_FALSE(box.update(make_id(4), [](delivery::OutboxEntry&) {}));
  const auto awaiting = [](const MessageId&) { return false; };
  // Message 1 is young again and 4 is retired, which leaves 2 and 3. The result is not sorted by
  // age: 3 now has the older first send but still follows 2.
  const auto expired = box.sweep(now, kWeekMs);
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].id, make_id(2));
  EXPECT_EQ(expired[1].id, make_id(3));

  box.admit_chunk(delivery::OutboxEntry{make_message(9), 1, now, now, std::nullopt, false});
  box.admit_chunk(delivery::OutboxEntry{make_message(8), 1, now - kWeekMs, now - kWeekMs, std::nullopt, false});
  // Just the last send moves back a week, while the first stays at now. That is enough to make the
  // chunk stale, so chunks are judged by their last send, unlike messages, which are judged by
  // their first.
  box.update(make_id(9), [&](delivery::OutboxEntry& e) { e.last_sent_at_ms = now - kWeekMs; });
  // No id counts as awaiting here, so the times alone decide. An age of exactly a week is already
  // stale.
  EXPECT_EQ(box.stale_chunks(now, kWeekMs, awaiting), (std::vector<MessageId>{make_id(8), make_id(9)}));
}

TEST(MaintenancePass, StaleKnownPeers) {
  SweepFixture f;
  const std::uint64_t now = f.env->monotonic_ns();
  f.env->advance_ms(1'800'001);
  // The peers are marked after the clock has moved, with times given by hand. old is then
  // 1,800,001 ms old and goes; edge was seen 1,000,000 ns later, so it is exactly 1,800,000 ms old
  // and stays.
  f.core->owners().peers.mark_seen("old", now);
  f.core->owners().peers.mark_seen("edge", now + 1'000'000);
  f.core->owners().peers.mark_seen("new", f.env->monotonic_ns());
  base::log::CaptureSink capture;
  f.core->run_maintenance_pass();
  EXPECT_FALSE(f.core->owners().peers.known_peers().contains("old"));
  EXPECT_TRUE(f.core->owners().peers.known_peers().contains("edge"));  // exactly 1,800 s
  auto logs = capture.with_message("Evicting stale known peers");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(*logs[0].field("count"), "1");
  EXPECT_EQ(*logs[0].field("ttl_secs"), "1800");
  capture.clear();
  // A pass with nothing to evict writes no log line.
  f.core->run_maintenance_pass();
  EXPECT_TRUE(capture.with_message("Evicting stale known peers").empty());
}

// A message queued for a session goes at its lifetime's end, announced
// because the core runs; before that the pass leaves it.
TEST(MaintenancePass, PendingSessionExpiryRunsOnlyAtItsDeadline) {
  ProtocolConfig c = testing::valid_config();
  c.retry.pending_message_max_lifetime_ms = 60'000;
  SweepFixture f(c);
  f.start();
  core::PendingMessage m;
  m.content = "waiting";
  m.message_id = make_id(7);
  // Queued 59 s ago with a lifetime of 60 s, so the deadline is 1,000 ms ahead: the first pass
  // comes too early, the second exactly on time.
  m.queued_at = base::UtcDateTime::from_unix_ms(f.env->wall_clock_ms() - 59'000);
  f.core->owners().send_road.pending_sessions().restore("bob", {m});
  EXPECT_EQ(f.core->owners().send_road.pending_sessions().earliest_deadline_ms(), f.env->wall_clock_ms() + 1'000);
  f.core->run_maintenance_pass();
  EXPECT_EQ(f.core->owners().send_road.pending_sessions().size(), 1u);
  f.env->advance_ms(1'000);
  f.core->run_maintenance_pass();
  EXPECT_EQ(f.core->owners().send_road.pending_sessions().size(), 0u);
  // An empty queue has no deadline at all, rather than an old one left over.
  EXPECT_FALSE(f.core->owners().send_road.pending_sessions().earliest_deadline_ms());
  auto failed = f.log.of<event::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message_id, core::display_message_id(make_id(7)));
  EXPECT_EQ(failed[0].reason, "Pending session lifetime exceeded");
}

TEST(MaintenancePass, TimedOutAcknowledgementsPurgedAfterFiveMinutes) {
  SweepFixture f;
  f.factory.acks->track(make_id(1));
  f.factory.acks->track(make_id(2));
  f.env->advance_ms(10'000);
  // Marks 1 and 2 as timed out after their ten seconds. The purge takes entries with that mark, so
  // 3, tracked afterwards and never collected, survives.
  f.factory.acks->collect_timeouts();
  f.factory.acks->track(make_id(3));  // not timed out
  f.env->advance_ms(289'000);          // 299 s since the last send
  f.core->run_maintenance_pass();
  EXPECT_EQ(f.factory.acks->pending_count(), 3u);
  // Brings 1 and 2 to 10 + 289 + 1 = 300 s since they were tracked, the first moment at which they
  // may go.
  f.env->advance_ms(1'000);
  f.core->run_maintenance_pass();
  EXPECT_EQ(f.factory.acks->pending_count(), 1u);
  EXPECT_TRUE(f.factory.acks->is_pending(make_id(3)));
}

}  // namespace
}  // namespace kestrane::protocol
