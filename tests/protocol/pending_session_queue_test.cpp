#include "delivery/pending_session_queue.h"

#include <gtest/gtest.h>

#include "protocol_api/event/message_events.h"
#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

core::PendingMessage session_queued(std::uint32_t n, std::int64_t queued_ms) {
  core::PendingMessage m;
  m.content = "queued " + std::to_string(n);
  m.message_id = testing::make_id(n);
  m.queued_at = base::UtcDateTime::from_unix_ms(queued_ms);
  return m;
}

std::vector<MessageId> session_queue_ids(const ProtocolCore& core, const std::string& peer) {
  std::vector<MessageId> out;
  auto it = core.owners().send_road.pending_sessions().lists().find(peer);
  if (it != core.owners().send_road.pending_sessions().lists().end())
    for (const auto& m : it->second) out.push_back(m.message_id);
  return out;
}

// One queue for the handle: what the session layer queued and what storage
// gave back sit in one list, the stored ones first, none twice, and every
// record is written and deleted by the queue.
TEST(PendingSessionQueues, RestoredAndLiveMessagesShareOneList) {
  testing::CoreFixture f;
  auto store = std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
  f.core->owners().installation.set_protocol_state_store(store, RecordKey{});
  delivery::PendingSessionQueue& q = f.core->owners().send_road.pending_sessions();
  const std::int64_t now = f.env->wall_clock_ms();
  ASSERT_TRUE(q.queue("carol", session_queued(3, now), "send"));
  const auto key = [](std::uint32_t n) {
    return std::pair<std::string, std::string>{"pending_message_entries", core::display_message_id(testing::make_id(n))};
  };
  EXPECT_TRUE(store->records.contains(key(3)));
  q.restore("carol", {session_queued(1, now - 2000), session_queued(3, now)});
  EXPECT_EQ(session_queue_ids(*f.core, "carol"), (std::vector<MessageId>{testing::make_id(1), testing::make_id(3)}));
  EXPECT_EQ(q.earliest_deadline_ms(), now - 2000 + static_cast<std::int64_t>(q.lifetime_ms()));

  // A flush takes the list; what it could not send goes back in its order.
  auto taken = q.take("carol");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_FALSE(q.earliest_deadline_ms());
  ASSERT_TRUE(q.queue("carol", session_queued(4, now), "flush_pending"));
  q.requeue("carol", {taken[1], taken[0]},
            {core::display_message_id(testing::make_id(1)), core::display_message_id(testing::make_id(3))});
  EXPECT_EQ(session_queue_ids(*f.core, "carol"),
            (std::vector<MessageId>{testing::make_id(1), testing::make_id(3), testing::make_id(4)}));
  q.clear_record(testing::make_id(3));
  EXPECT_FALSE(store->records.contains(key(3)));

  EXPECT_EQ(q.drop("carol", delivery::pending_reason::kUnblock), 3u);
  EXPECT_FALSE(store->records.contains(key(4)));
  EXPECT_EQ(f.log.of<event::MessageFailed>().size(), 3u);
}

}  // namespace
}  // namespace kestrane::protocol
