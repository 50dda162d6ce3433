/*
 * Flushes the messages queued for bob's session and checks which are sent, failed or left waiting.
 * Tests place messages with hold, which also plants a stored copy, then call
 * flush_pending_messages and compare the transport, the events, the queue and the copies that are
 * gone. A message that is sent or given up loses its copy, while one that stays queued keeps it
 * for a later flush.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "persistence/queue_entry_clearing.h"
#include "delivery/pending_flush.h"
#include "protocol_api/event/message_events.h"
#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using testing::make_id;

ProtocolConfig flush_config() {
  ProtocolConfig c = testing::valid_config();
  // One minute, so that the ages of 59,000 and 60,000 ms used below fall just inside the lifetime
  // and exactly on its end.
  c.retry.pending_message_max_lifetime_ms = 60'000;
  return c;
}

struct FlushFixture : testing::CoreFixture {
  explicit FlushFixture(ProtocolConfig c = flush_config()) : CoreFixture(std::move(c)) {
    core->owners().installation.set_protocol_state_store(store, RecordKey{});
    start();
    log.clear();
  }
  // The age is taken off the fake clock, which makes a message old without moving time.
  core::PendingMessage queued(std::uint32_t n, std::int64_t age_ms = 0) {
    core::PendingMessage m;
    m.content = "queued " + std::to_string(n);
    m.message_id = make_id(n);
    m.queued_at = base::UtcDateTime::from_unix_ms(env->wall_clock_ms() - age_ms);
    return m;
  }
  // Queued for bob's session, with a stored copy.
  void hold(core::PendingMessage m) {
    // The single byte is a filler, since cleared() tests for the key and does not read the value.
    store->records[{std::string(persistence::kPendingMessageKeyType), core::display_message_id(m.message_id)}] = {1};
    // The id is noted before m is moved into the queue, after which it could no longer be relied
    // on.
    held.push_back(m.message_id);
    core->owners().send_road.pending_sessions().requeue("bob", {std::move(m)}, {});
  }
  // The held messages whose stored copy is gone, in the order they were held.
  std::vector<MessageId> cleared() const {
    std::vector<MessageId> out;
    for (const MessageId& id : held)
      if (!store->records.contains({std::string(persistence::kPendingMessageKeyType), core::display_message_id(id)}))
        out.push_back(id);
    return out;
  }
  std::vector<MessageId> queue_ids() {
    std::vector<MessageId> out;
    // Looked up with find because a peer whose queue is empty may have no entry, which then reads
    // as an empty list.
    auto it = core->owners().send_road.pending_sessions().lists().find("bob");
    if (it != core->owners().send_road.pending_sessions().lists().end())
      for (const auto& m : it->second) out.push_back(m.message_id);
    return out;
  }
  std::vector<core::Message>& sent() { return factory.transports->sent; }
  std::shared_ptr<::kestrane::testing::MemoryProtocolStateStore> store =
      std::make_shared<::kestrane::testing::MemoryProtocolStateStore>();
  std::vector<MessageId> held;
};

TEST(PendingFlush, NoQueueDoesNothing) {
  FlushFixture f;
  base::log::CaptureSink capture;
  f.core->owners().send_road.flush_pending_messages("bob");
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(f.log.events->empty());
}

// Blocking after queueing fails the messages one by one, so the host can settle each id. Their
// copies go too, or a restart would queue them again.
TEST(PendingFlush, BlockedRecipientFailsEachMessage) {
  FlushFixture f;
  for (std::uint32_t n = 1; n <= 3; ++n) f.hold(f.queued(n));
  f.core->owners().peers.block("bob");
  f.core->owners().send_road.flush_pending_messages("bob");
  const auto failed = f.log.of<event::MessageFailed>();
  ASSERT_EQ(failed.size(), 3u);
  for (const auto& e : failed) {
    EXPECT_EQ(e.reason, "Recipient blocked");
    EXPECT_EQ(e.retry_count, 0u);
  }
  EXPECT_EQ(f.cleared().size(), 3u);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.queue_ids().empty());
}

TEST(PendingFlush, SendsKeepingKindAndForwardRecordAndLeavesExpiredQueued) {
  FlushFixture f;
  // At 59,000 ms this message still has a second to live and is sent. The image type and the
  // forward record must travel with it, as the receiver would otherwise see plain, original text.
  core::PendingMessage image = f.queued(1, 59'000);
  image.content_type = core::ContentType::Image;
  image.forwarded_from = core::ForwardInfo{testing::user("carol"), make_id(77), 5, 2};
  f.hold(image);
  f.hold(f.queued(2, 60'000));  // exactly the lifetime: not sent
  f.core->owners().send_road.flush_pending_messages("bob");
  ASSERT_EQ(f.sent().size(), 1u);
  const core::Message& m = f.sent()[0];
  EXPECT_EQ(m.id, make_id(1));
  EXPECT_EQ(m.content, "queued 1");
  EXPECT_EQ(m.content_type, core::ContentType::Image);
  EXPECT_EQ(m.forwarded_from, image.forwarded_from);
  EXPECT_EQ(f.cleared(), std::vector<MessageId>{make_id(1)});
  // The expired message stays in the queue without being sent. Its deadline is the current time
  // minus 60,000 plus 60,000, which is the current time.
  EXPECT_EQ(f.queue_ids(), std::vector<MessageId>{make_id(2)});
  // The leftover's expiry is its queued time plus the lifetime.
  EXPECT_EQ(f.core->owners().send_road.pending_sessions().earliest_deadline_ms(), f.env->wall_clock_ms());
}

// An exact match means the message was already sent, so it is dropped quietly. A Bloom filter can
// report an id it has not seen, so that drop raises a failure the host can act on.
TEST(PendingFlush, DuplicatesDropByStrategy) {
  for (const bool bloom : {false, true}) {
    ProtocolConfig c = flush_config();
    c.reliability.dedup.use_bloom_filter = bloom;
    FlushFixture f(c);
    // Marks the id as already sent before the flush looks at it.
    f.factory.dedup->outbound.insert(core::display_message_id(make_id(1)));
    f.hold(f.queued(1));
    f.core->owners().send_road.flush_pending_messages("bob");
    EXPECT_TRUE(f.sent().empty());
    EXPECT_EQ(f.cleared().size(), 1u);
    const auto failed = f.log.of<event::MessageFailed>();
    ASSERT_EQ(failed.size(), bloom ? 1u : 0u);
    if (bloom) {
      EXPECT_EQ(failed[0].reason, "Duplicate suppressed at flush (probabilistic dedup; possible false positive)");
    }
  }
}

TEST(PendingFlush, FailuresStayQueuedInOrder) {
  ProtocolConfig c = flush_config();
  c.encryption.enabled = true;
  c.encryption.require_encryption = true;  // every prepare fails without MLS
  {
    FlushFixture f(c);
    // The ids are out of numeric order on purpose, so a queue rebuilt in sorted order would fail.
    // No failure event is due, because the messages are still waiting.
    for (std::uint32_t n : {3u, 1u, 2u}) f.hold(f.queued(n));
    f.core->owners().send_road.flush_pending_messages("bob");
    EXPECT_EQ(f.queue_ids(), (std::vector<MessageId>{make_id(3), make_id(1), make_id(2)}));
    EXPECT_TRUE(f.cleared().empty());
    EXPECT_TRUE(f.log.of<event::MessageFailed>().empty());
  }
}

}  // namespace
}  // namespace kestrane::protocol
