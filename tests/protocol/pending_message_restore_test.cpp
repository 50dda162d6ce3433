// Messages queued for a session survive a restart: written as records,
// read back into the queue the core flushes, within its bounds.

#include <gtest/gtest.h>

#include "base/log.h"
#include "persistence/pending_message_records.h"
#include "persistence/persist_gate.h"
#include "persistence/queue_entry_clearing.h"
#include "protocol/pending_flush.h"
#include "protocol/send_pipeline.h"
#include "protocol/state_restore.h"
#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using kestrane::testing::MemoryMlsStorage;
using kestrane::testing::MemoryProtocolStateStore;
using testing::make_id;

ProtocolConfig pending_config() {
  ProtocolConfig c = testing::valid_config();
  c.retry.pending_message_max_lifetime_ms = 3'600'000;
  return c;
}

struct PendingRestoreTest : ::testing::Test {
  // A first launch settles the identity and the record key, and writes.
  void SetUp() override {
    testing::CoreFixture first(pending_config());
    ASSERT_TRUE(first.core->initialize_mls(secure, state).has_value());
    ctx = persist_context(*first.core);
    ctx.env = &env;
    env.set_wall_clock_ms(first.env->wall_clock_ms());
  }
  core::PendingMessage queued(std::uint32_t n, std::int64_t age_ms) {
    core::PendingMessage m;
    m.content = "queued " + std::to_string(n);
    m.message_id = make_id(n);
    m.queued_at = base::UtcDateTime::from_unix_ms(env.wall_clock_ms() - age_ms);
    return m;
  }
  bool stored(std::uint32_t n) const {
    return state->records.contains({"pending_message_entries", core::display_message_id(make_id(n))});
  }
  std::vector<MessageId> queue_of(ProtocolCore& core, const std::string& peer) {
    std::vector<MessageId> out;
    auto it = core.pending_session_queues().lists().find(peer);
    if (it != core.pending_session_queues().lists().end())
      for (const auto& m : it->second) out.push_back(m.message_id);
    return out;
  }

  std::shared_ptr<MemoryMlsStorage> secure = std::make_shared<MemoryMlsStorage>();
  std::shared_ptr<MemoryProtocolStateStore> state = std::make_shared<MemoryProtocolStateStore>();
  base::FakeEnv env;
  persistence::PersistContext ctx;
};

TEST_F(PendingRestoreTest, QueuedMessagesComeBackOldestFirstAndTheUnusableAreReported) {
  ASSERT_TRUE(persistence::persist_pending_message(ctx, "bob", queued(2, 1'000)));
  ASSERT_TRUE(persistence::persist_pending_message(ctx, "bob", queued(1, 2'000)));
  ASSERT_TRUE(persistence::persist_pending_message(ctx, "carol", queued(3, 500)));
  // Past its lifetime: expires at once.
  ASSERT_TRUE(persistence::persist_pending_message(ctx, "carol", queued(4, 3'600'000)));
  ASSERT_TRUE(persistence::persist_pending_message(ctx, "bad/id", queued(5, 100)));
  // A record under another message's id, and one that is not sealed.
  const std::string misnamed = persistence::PendingMessageRecord{"bob", queued(6, 100)}.to_json();
  ASSERT_TRUE(persistence::persist_protocol_state_record(ctx, *state, "pending_message_entries",
                                                         core::display_message_id(make_id(7)), base::as_bytes(misnamed)));
  state->records[{"pending_message_entries", core::display_message_id(make_id(8))}] = base::to_bytes("plain");

  base::log::CaptureSink logs;
  testing::CoreFixture f(pending_config());
  f.env->set_wall_clock_ms(env.wall_clock_ms());
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
  EXPECT_EQ(queue_of(*f.core, "bob"), (std::vector<MessageId>{make_id(1), make_id(2)}));
  EXPECT_EQ(queue_of(*f.core, "carol"), std::vector<MessageId>{make_id(3)});
  EXPECT_TRUE(queue_of(*f.core, "bad/id").empty());
  for (std::uint32_t n : {1u, 2u, 3u}) EXPECT_TRUE(stored(n)) << n;
  for (std::uint32_t n : {4u, 5u, 7u}) EXPECT_FALSE(stored(n)) << n;
  EXPECT_EQ(logs.with_message("Dropping pending message whose record does not name its own key").size(), 1u);
  EXPECT_EQ(f.core->pending_session_queues().earliest_deadline_ms(), env.wall_clock_ms() - 2'000 + 3'600'000);

  // Reported once the core starts, each with its reason.
  EXPECT_TRUE(f.log.of<event::MessageFailed>().empty());
  f.start();
  std::map<std::string, std::string> reasons;
  for (const auto& e : f.log.of<event::MessageFailed>()) reasons[e.message_id] = e.reason;
  EXPECT_EQ(reasons[core::display_message_id(make_id(4))], "Pending session lifetime exceeded");
  EXPECT_EQ(reasons[core::display_message_id(make_id(5))],
            "Recipient is not a valid user ID; queued message cannot be delivered");
  for (std::uint32_t n : {7u, 8u})
    EXPECT_EQ(reasons[core::display_message_id(make_id(n))],
              "Queued message awaiting session establishment could not be recovered from protocol-state storage");
  EXPECT_EQ(reasons.size(), 4u);
}

TEST_F(PendingRestoreTest, APeersQueueKeepsItsNewest64) {
  for (std::uint32_t n = 1; n <= 65; ++n)
    ASSERT_TRUE(persistence::persist_pending_message(ctx, "bob", queued(n, 100'000 - n)));
  testing::CoreFixture f(pending_config());
  f.env->set_wall_clock_ms(env.wall_clock_ms());
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
  const auto ids = queue_of(*f.core, "bob");
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids.front(), make_id(2));
  EXPECT_FALSE(stored(1));
  f.start();
  const auto failed = f.log.of<event::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message_id, core::display_message_id(make_id(1)));
  EXPECT_EQ(failed[0].reason, "Pending session queue capacity exceeded");
}

// A message handed on by the flush loses its record, so the next launch
// does not queue it again.
TEST_F(PendingRestoreTest, AFlushedMessageIsNotRestoredAgain) {
  ASSERT_TRUE(persistence::persist_pending_message(ctx, "bob", queued(1, 1'000)));
  {
    testing::CoreFixture f(pending_config());
    f.env->set_wall_clock_ms(env.wall_clock_ms());
    f.core->services().send = std::make_shared<SendPipeline>();
    ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
    f.start();
    flush_pending_messages(*f.core, "bob");
    EXPECT_EQ(f.factory.transports->sent.size(), 1u);
  }
  EXPECT_FALSE(stored(1));
  testing::CoreFixture again(pending_config());
  ASSERT_TRUE(again.core->initialize_mls(secure, state).has_value());
  EXPECT_TRUE(queue_of(*again.core, "bob").empty());
}

TEST(PendingMessageRecord, ReadsBothFormsAndRefusesMissingMembers) {
  core::PendingMessage m;
  m.content = "hi";
  m.message_id = make_id(1);
  const std::string object = persistence::PendingMessageRecord{"bob", m}.to_json();
  EXPECT_EQ(object.rfind("{\"recipient\":\"bob\",\"message\":", 0), 0u);
  const std::string message_json = m.to_json();
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {object, true},
      {"{\"message\":" + message_json + ",\"recipient\":\"bob\",\"extra\":1}", true},
      {"[\"bob\"," + message_json + "]", true},
      {"{\"recipient\":\"bob\"}", false},
      {"{\"recipient\":\"bob\",\"recipient\":\"eve\",\"message\":" + message_json + "}", false},
      {object + " x", false},
      {"[\"bob\"]", false},
  };
  for (const Case& c : cases) {
    auto read = persistence::PendingMessageRecord::from_json(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    if (read) {
      EXPECT_EQ(read->recipient, "bob");
      EXPECT_EQ(read->message.message_id, make_id(1));
    }
  }
}

}  // namespace
}  // namespace kestrane::protocol
