/*
 * Tests the queue of messages that wait for a session with their recipient. It is bounded by a
 * count per recipient, a total count and a lifetime; a message pushed out by a bound is reported
 * as MessageFailed with a reason, which the tests read back to see which one went. One test goes
 * through the sessions object instead, where an expired Welcome fails the whole list of its
 * recipient.
 */
#include <gtest/gtest.h>

#include "core/message_fixture.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/session_events.h"
#include "session_fixture.h"

namespace kestrane::session {
namespace {

using testing::Node;

core::PendingMessage message(std::string content) {
  core::PendingMessage m;
  m.content = std::move(content);
  return m;
}

// Returns the ids in the order the failures were raised, filtered by reason, so that expiry and
// eviction are not mixed up.
std::vector<std::string> failed(const Node& n, std::string_view reason) {
  std::vector<std::string> ids;
  for (const auto& e : n.events_of<protocol::event::MessageFailed>())
    if (e.reason == reason) ids.push_back(e.message_id);
  return ids;
}

TEST(PendingSessionQueue, PerRecipientCountEvictsTheOldestAndPersists) {
  Node n(1);
  auto& q = n.queue();
  std::vector<core::MessageId> ids;
  // The bound is inclusive, so this queues one more than the limit. The extra message pushes out
  // ids[0], and its stored entry goes with it.
  for (std::size_t i = 0; i <= delivery::kPendingPerRecipientCount; ++i) ids.push_back(q.queue("bob", message("m"), "t").value());
  EXPECT_EQ(q.lists().at("bob").size(), delivery::kPendingPerRecipientCount);
  EXPECT_EQ(failed(n, delivery::pending_reason::kCapacity), std::vector<std::string>{ids[0].to_string()});
  EXPECT_FALSE(n.state.records.contains({"pending_message_entries", ids[0].to_string()}));
  EXPECT_TRUE(n.state.records.contains({"pending_message_entries", ids.back().to_string()}));
  // The flush takes the list in order.
  auto taken = q.take("bob");
  // take hands over the whole list and empties it. ids[1] is now at the front because ids[0] was
  // evicted.
  ASSERT_EQ(taken.size(), delivery::kPendingPerRecipientCount);
  EXPECT_EQ(taken.front().message_id, ids[1]);
  EXPECT_TRUE(q.lists().empty());
}

TEST(PendingSessionQueue, GlobalCapEvictsTheEarliestQueued) {
  Node n(1);
  auto& q = n.queue();
  const auto first = q.queue("peer-0", message("m"), "t").value();
  // Together with the first message this fills the queue exactly to the total. Spreading over 100
  // recipients keeps the count per recipient from evicting anything first.
  for (std::size_t i = 1; i < delivery::kPendingTotalCount; ++i) {
    // Each message is a millisecond younger than the one before, which leaves the first as the
    // single oldest across all recipients.
    n.env.advance_ms(1);
    ASSERT_TRUE(q.queue("peer-" + std::to_string(i % 100), message("m"), "t"));
  }
  EXPECT_TRUE(failed(n, delivery::pending_reason::kCapacity).empty());
  ASSERT_TRUE(q.queue("newcomer", message("m"), "t"));
  EXPECT_EQ(q.size(), delivery::kPendingTotalCount);
  EXPECT_EQ(failed(n, delivery::pending_reason::kCapacity), std::vector<std::string>{first.to_string()});
}

TEST(PendingSessionQueue, AnEarlierIdentityKeepsItsLifetimeAndExpiryRunsInBatches) {
  Node n(1, 60'000);
  auto& q = n.queue();
  core::PendingMessage again = message("again");
  again.message_id = base::Uuid::new_v4(n.env);
  // Queued 30 s ago with a lifetime of 60 s, so 30 s are left. Stamping it anew on entry would
  // give it the full 60 s again.
  again.queued_at = base::UtcDateTime::from_unix_ms(n.env.wall_clock_ms() - 30'000);
  EXPECT_EQ(q.queue("bob", again, "flush_pending").value(), again.message_id);
  EXPECT_EQ(q.earliest_deadline_ms(), n.env.wall_clock_ms() + 30'000);
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(q.queue(i % 2 ? "carol" : "dave", message("m"), "t"));
  n.env.advance_ms(60'000);
  // One call expires at most kPendingExpiryBatch of the 100 messages and reports each as failed.
  q.expire(n.env.wall_clock_ms(), true);
  EXPECT_EQ(failed(n, delivery::pending_reason::kLifetime).size(), delivery::kPendingExpiryBatch);
  EXPECT_EQ(q.size(), 100u - delivery::kPendingExpiryBatch);
  // With false the remainder goes in a single call and without events: the failure count below is
  // still that of the first batch.
  q.expire(n.env.wall_clock_ms(), false);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(failed(n, delivery::pending_reason::kLifetime).size(), delivery::kPendingExpiryBatch);
  EXPECT_FALSE(q.earliest_deadline_ms());
}

TEST(PendingSessionQueue, AnExpiredWelcomeFailsTheRecipientsQueue) {
  Node n(1);
  using namespace core::testing;
  ASSERT_TRUE(n.sessions->welcomes().create(
      "bob", "session:x", blank_message(base::Uuid::new_v4(n.env), user(n.id()), user("bob"), app("chat")), "t"));
  ASSERT_TRUE(n.sessions->welcomes().transition("bob", WelcomeLifecycleState::Expired, "t"));
  // The message is reported as failed and the caller also gets an error, so it is not left waiting
  // for a Welcome that has run out.
  auto queued = n.sessions->queue_pending_session_message("bob", message("m"), "t", false);
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error().code(), "transport_send_failed");
  EXPECT_NE(queued.error().display().find("Welcome delivery failed for bob"), std::string::npos);
  EXPECT_EQ(failed(n, delivery::pending_reason::kWelcomeExhausted).size(), 1u);
  EXPECT_EQ(n.events_of<protocol::event::SecureSessionFailed>().size(), 1u);
  // Dropping for a recipient with no list is harmless and counts zero.
  EXPECT_EQ(n.queue().drop("nobody", delivery::pending_reason::kUnblock), 0u);
}

}  // namespace
}  // namespace kestrane::session
