// Messages queued for a session survive a restart: written as records,
// read back into the queue the core flushes, within its bounds.

#include <gtest/gtest.h>

#include "base/log.h"
#include "persistence/pending_message_records.h"
#include "persistence/persist_gate.h"
#include "persistence/queue_entry_clearing.h"
#include "delivery/pending_flush.h"
#include "protocol/state_restore.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/session_events.h"
#include "protocol_api/storage/sealed_record.h"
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

// Stands for an installation that has run once. Tests write records through ctx, then build a new
// CoreFixture over the same two stores to act as the next launch.
struct PendingRestoreTest : ::testing::Test {
  // A first launch settles the identity and the record key, and writes.
  void SetUp() override {
    testing::CoreFixture first(pending_config());
    ASSERT_TRUE(first.core->initialize_mls(secure, state).has_value());
    // Taken after initialize_mls, which settles the record key. Records sealed through this
    // context can then be opened by the cores built later.
    ctx = first.core->owners().installation.persist_context_with_secure_store();
    // The context outlives the first core, so it is pointed at the fixture's own clock, which is
    // set to the same time on the next line.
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
    // A peer without an entry gives an empty list, so tests can ask about recipients whose
    // messages were all dropped.
    auto it = core.owners().send_road.pending_sessions().lists().find(peer);
    if (it != core.owners().send_road.pending_sessions().lists().end())
      for (const auto& m : it->second) out.push_back(m.message_id);
    return out;
  }

  // Both stores outlive the cores of a test. Sharing them is what turns a second CoreFixture into
  // a restart and not a new installation.
  std::shared_ptr<MemoryMlsStorage> secure = std::make_shared<MemoryMlsStorage>();
  std::shared_ptr<MemoryProtocolStateStore> state = std::make_shared<MemoryProtocolStateStore>();
  base::FakeEnv env;
  persistence::PersistContext ctx;
};

TEST_F(PendingRestoreTest, QueuedMessagesComeBackOldestFirstAndTheUnusableAreReported) {
  // The younger message is written first. Bob's queue must still come back as 1 then 2, so its
  // order cannot be the order of writing.
  ASSERT_TRUE(persistence::persist_pending_message(ctx, "bob", queued(2, 1'000)));
  ASSERT_TRUE(persistence::persist_pending_message(ctx, "bob", queued(1, 2'000)));
  ASSERT_TRUE(persistence::persist_pending_message(ctx, "carol", queued(3, 500)));
  // Past its lifetime: expires at once.
  ASSERT_TRUE(persistence::persist_pending_message(ctx, "carol", queued(4, 3'600'000)));
  // Writing accepts this recipient. It is the restore that finds the id unusable, deletes the
  // record and reports the message.
  ASSERT_TRUE(persistence::persist_pending_message(ctx, "bad/id", queued(5, 100)));
  // A record under another message's id, and one that is not sealed.
  const std::string misnamed = persistence::PendingMessageRecord{"bob", queued(6, 100)}.to_json();
  // The text names message 6 but is filed under message 7. It goes through the normal sealing, so
  // it opens correctly and fails just on the mismatch, and the failure is reported under the key's
  // id, 7.
  ASSERT_TRUE(persistence::persist_protocol_state_record(ctx, *state, "pending_message_entries",
                                                         core::display_message_id(make_id(7)), base::as_bytes(misnamed)));
  // Placed straight into the map, so the bytes skip sealing and cannot be opened as a record.
  state->records[{"pending_message_entries", core::display_message_id(make_id(8))}] = base::to_bytes("plain");

  base::log::CaptureSink logs;
  testing::CoreFixture f(pending_config());
  // Set before initialize_mls, because the restore runs inside that call and judges lifetimes by
  // this clock.
  f.env->set_wall_clock_ms(env.wall_clock_ms());
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
  EXPECT_EQ(queue_of(*f.core, "bob"), (std::vector<MessageId>{make_id(1), make_id(2)}));
  EXPECT_EQ(queue_of(*f.core, "carol"), std::vector<MessageId>{make_id(3)});
  EXPECT_TRUE(queue_of(*f.core, "bad/id").empty());
  for (std::uint32_t n : {1u, 2u, 3u}) EXPECT_TRUE(stored(n)) << n;
  for (std::uint32_t n : {4u, 5u, 7u}) EXPECT_FALSE(stored(n)) << n;
  EXPECT_EQ(logs.with_message("Dropping pending message whose record does not name its own key").size(), 1u);
  // Message 1 is the oldest one kept. Queued 2,000 ms ago with a lifetime of 3,600,000 ms, it
  // expires 3,598,000 ms from now.
  EXPECT_EQ(f.core->owners().send_road.pending_sessions().earliest_deadline_ms(),
            env.wall_clock_ms() - 2'000 + 3'600'000);

  // Reported once the core starts, each with its reason.
  EXPECT_TRUE(f.log.of<event::MessageFailed>().empty());
  // Failures found while restoring are kept until start, so a host that begins listening then does
  // not miss them.
  f.start();
  std::map<std::string, std::string> reasons;
  for (const auto& e : f.log.of<event::MessageFailed>()) reasons[e.message_id] = e.reason;
  EXPECT_EQ(reasons[core::display_message_id(make_id(4))], "Pending session lifetime exceeded");
  EXPECT_EQ(reasons[core::display_message_id(make_id(5))],
            "Recipient is not a valid user ID; queued message cannot be delivered");
  for (std::uint32_t n : {7u, 8u})
    EXPECT_EQ(reasons[core::display_message_id(make_id(n))],
              "Queued message awaiting session establishment could not be recovered from protocol-state storage");
  // Looking up a missing id would add it to the map with an empty reason and fail the comparison
  // above. A size of four therefore shows that messages 4, 5, 7 and 8 are reported and no other id
  // is.
  EXPECT_EQ(reasons.size(), 4u);
}

// Ages run from 99,999 ms for message 1 down to 99,935 ms for message 65. One message is over the
// limit of 64, so the oldest goes, along with its record, and message 2 becomes the front.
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
    // The block ends this launch before the next core is built over the same stores.
    testing::CoreFixture f(pending_config());
    f.env->set_wall_clock_ms(env.wall_clock_ms());
    ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
    f.start();
    f.core->owners().send_road.flush_pending_messages("bob");
    EXPECT_EQ(f.factory.transports->sent.size(), 1u);
  }
  EXPECT_FALSE(stored(1));
  testing::CoreFixture again(pending_config());
  ASSERT_TRUE(again.core->initialize_mls(secure, state).has_value());
  EXPECT_TRUE(queue_of(*again.core, "bob").empty());
}

// The older per-recipient queue form: its messages come back, are written
// one record each, and the old record goes; unusable ones are reported.
struct LegacyPendingMigrationTest : PendingRestoreTest {
  // An old record is filed under the recipient and holds that peer's whole queue, unlike the
  // current form with one record per message id. It is sealed with the same context, so a core can
  // open it.
  void store_legacy(const std::string& recipient, const std::string& value) {
    ASSERT_TRUE(persistence::persist_protocol_state_record(ctx, *state, "pending_messages", recipient,
                                                           base::as_bytes(value)));
  }
  // Builds a JSON array by hand. A comma is added once the text is longer than the opening
  // bracket, and the space after the closing bracket makes the reader cope with trailing
  // whitespace.
  static std::string legacy_of(std::initializer_list<core::PendingMessage> list) {
    std::string out = "[";
    for (const auto& m : list) out += (out.size() > 1 ? "," : "") + m.to_json();
    return out + "] ";
  }
  bool legacy_stored(const std::string& recipient) const { return state->records.contains({"pending_messages", recipient}); }
};

TEST_F(LegacyPendingMigrationTest, AnOldQueueIsRewrittenInTheNewFormAndTheUnusableAreReported) {
  // m1 lives on as a current record too; the legacy copy is not doubled.
  ASSERT_TRUE(persistence::persist_pending_message(ctx, "bob", queued(1, 5'000)));
  // The list is out of age order and repeats message 1. At 5,000, 2,000 and 1,000 ms old, the
  // messages must come back as 1, 10, 11, with message 1 present once.
  store_legacy("bob", legacy_of({queued(10, 2'000), queued(1, 5'000), queued(11, 1'000)}));
  // Opens and parses as JSON but is no array, so its messages are lost. The empty list for dave
  // loses nothing and is removed without a report.
  store_legacy("carol", "{\"not\":\"a queue\"}");
  store_legacy("dave", "[]");
  store_legacy("bad/id", legacy_of({queued(12, 1'000)}));

  base::log::CaptureSink logs;
  testing::CoreFixture f(pending_config());
  f.env->set_wall_clock_ms(env.wall_clock_ms());
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
  EXPECT_EQ(queue_of(*f.core, "bob"), (std::vector<MessageId>{make_id(1), make_id(10), make_id(11)}));
  for (std::uint32_t n : {1u, 10u, 11u}) EXPECT_TRUE(stored(n)) << n;
  EXPECT_FALSE(stored(12));
  for (const char* r : {"bob", "carol", "dave", "bad/id"}) EXPECT_FALSE(legacy_stored(r)) << r;
  // The rewritten record reads back as the message it was.
  const auto& raw = state->records.at({"pending_message_entries", core::display_message_id(make_id(10))});
  // The record type and key go into opening as well as the bytes, so they must match the ones the
  // record was stored under.
  auto opened = protocol::open_sealed_record(*ctx.record_key, "pending_message_entries",
                                             core::display_message_id(make_id(10)), raw);
  ASSERT_TRUE(opened.has_value());
  auto record = persistence::PendingMessageRecord::from_json(base::as_chars(*opened));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->recipient, "bob");
  EXPECT_EQ(record->message.content, "queued 10");
  const auto recovered = logs.with_message("Recovered legacy pending queue for migration");
  ASSERT_EQ(recovered.size(), 2u);
  EXPECT_EQ(logs.with_message("Dropping corrupted pending message record").size(), 1u);

  f.start();
  const auto failed = f.log.of<event::MessageFailed>();
  // Message 12 could be read, so its failure carries its own id. Nothing in carol's record yields
  // an id, so that loss is reported once for the peer, as a diagnostic.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message_id, core::display_message_id(make_id(12)));
  EXPECT_EQ(failed[0].reason, "Recipient is not a valid user ID; queued message cannot be delivered");
  const auto diags = f.log.of<event::ConvergenceDiag>();
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].stage, "pending_state_lost");
  EXPECT_EQ(diags[0].peer_id, "carol");
  EXPECT_EQ(diags[0].detail,
            "Queued messages awaiting session establishment could not be recovered from protocol-state storage and "
            "have been dropped");

  // The next launch finds only the new form.
  testing::CoreFixture again(pending_config());
  // With the clock unchanged, the messages keep their ages and none expires between the two
  // launches.
  again.env->set_wall_clock_ms(env.wall_clock_ms());
  ASSERT_TRUE(again.core->initialize_mls(secure, state).has_value());
  EXPECT_EQ(queue_of(*again.core, "bob"), (std::vector<MessageId>{make_id(1), make_id(10), make_id(11)}));
}

// One refused write holds the whole queue back: nothing of it is queued, the
// records written for it go, and the old record stays for the next launch.
TEST_F(LegacyPendingMigrationTest, AFailedWriteKeepsTheOldRecordAndTakesItsMessagesBack) {
  store_legacy("bob", legacy_of({queued(10, 2'000), queued(11, 1'000)}));
  // Set after the old record is stored, so that write succeeds and the refusal meets the
  // migration.
  state->fail(kestrane::testing::StoreOp::Store,
              ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "full"));
  base::log::CaptureSink logs;
  {
    testing::CoreFixture f(pending_config());
    f.env->set_wall_clock_ms(env.wall_clock_ms());
    ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
    EXPECT_TRUE(queue_of(*f.core, "bob").empty());
    EXPECT_FALSE(stored(10));
    EXPECT_FALSE(stored(11));
    EXPECT_TRUE(legacy_stored("bob"));
    EXPECT_EQ(logs.with_message("Legacy pending queue could not be migrated this launch; leaving it on disk for a later one")
                  .size(),
              1u);
    f.start();
    // Nothing has been lost while the old record remains, so reporting a failure here would tell
    // the host to give up on messages that still arrive later.
    EXPECT_TRUE(f.log.of<event::MessageFailed>().empty());
  }
  // The failure is not lifted by hand, yet this launch's writes succeed. The retry needs nothing
  // but the old record left behind.
  testing::CoreFixture again(pending_config());
  again.env->set_wall_clock_ms(env.wall_clock_ms());
  ASSERT_TRUE(again.core->initialize_mls(secure, state).has_value());
  EXPECT_EQ(queue_of(*again.core, "bob"), (std::vector<MessageId>{make_id(10), make_id(11)}));
  EXPECT_FALSE(legacy_stored("bob"));
}

// At most 512 old-form messages are rewritten per launch: a queue that
// would pass it waits, whole, for the next launch.
TEST_F(LegacyPendingMigrationTest, TheWriteBudgetHoldsBackTheQueueThatWouldPassIt) {
  // Nine peers with 64 messages each make 576. The first eight use up exactly 512, so the queue of
  // peer-i would pass the budget and is left whole.
  std::uint32_t n = 100;
  for (char r = 'a'; r <= 'i'; ++r) {
    std::string value = "[";
    for (int i = 0; i < 64; ++i) value += (i ? "," : "") + queued(n++, 1'000 + i).to_json();
    store_legacy(std::string("peer-") + r, value + "]");
  }
  base::log::CaptureSink logs;
  std::uint64_t pool = 512;
  // Called directly instead of through a core, so the lists and events it returns can be checked
  // before a queue takes them over.
  auto restored = persistence::restore_pending_message_records(ctx, pool, 3'600'000);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->lists.size(), 8u);
  EXPECT_FALSE(restored->lists.contains("peer-i"));
  EXPECT_TRUE(legacy_stored("peer-i"));
  EXPECT_FALSE(legacy_stored("peer-h"));
  // Ids are handed out in order from 100, so peer-h starts at 548 and peer-i at 612. The first of
  // peer-h's messages has a new record and the first of peer-i's has none.
  EXPECT_TRUE(stored(100 + 7 * 64));
  EXPECT_FALSE(stored(100 + 8 * 64));
  // Waiting for a later launch is not a loss, so the host is told nothing.
  EXPECT_TRUE(restored->events.empty());
  EXPECT_EQ(logs.with_message("Legacy pending migration reached its per-launch write budget; the remaining queues are "
                              "left on disk for a later launch")
                .size(),
            1u);
}

// Without the record key every legacy record is unreadable and stays.
TEST_F(LegacyPendingMigrationTest, WithoutTheRecordKeyOldQueuesStayUntouched) {
  store_legacy("bob", legacy_of({queued(10, 2'000)}));
  const auto before = state->records;
  // The old record must be written before this, while the context can still seal it.
  ctx.clear_record_key();
  base::log::CaptureSink logs;
  std::uint64_t pool = 512;
  auto restored = persistence::restore_pending_message_records(ctx, pool, 3'600'000);
  ASSERT_TRUE(restored.has_value());
  EXPECT_TRUE(restored->lists.empty());
  // An unreadable record may open once the key is back. It is therefore neither deleted nor
  // reported as lost, and the restore itself still succeeds.
  EXPECT_TRUE(restored->events.empty());
  EXPECT_EQ(state->records, before);
  EXPECT_EQ(logs.with_message("Legacy pending queue could not be read this session; leaving it in place").size(), 1u);
}

TEST_F(LegacyPendingMigrationTest, ALegacyListingFailureFailsTheRestore) {
  // The current form lists first, then the legacy one.
  std::uint64_t pool = 512;
  // Fails the listing of the old form alone and passes other types to the memory store, so the
  // current form lists normally and the error can be traced to the second step.
  struct FailSecondListing : kestrane::testing::MemoryProtocolStateStore {
    StateResult<std::vector<std::string>> list_keys(std::string_view type) override {
      if (type == "pending_messages") return std::unexpected(ProtocolStateError(ProtocolStateError::Kind::LoadFailed, "io"));
      return MemoryProtocolStateStore::list_keys(type);
    }
  } failing;
  ctx.state_store = &failing;
  auto restored = persistence::restore_pending_message_records(ctx, pool, 3'600'000);
  // The error must reach the caller, because an empty result would look as if there were no old
  // queues.
  ASSERT_FALSE(restored.has_value());
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // test. The tail from the store is left open.
  EXPECT_EQ(restored.error().display().rfind("Failed to list legacy pending messages: ", 0), 0u)
      << restored.error().display();
}

TEST(PendingMessageRecord, ReadsBothFormsAndRefusesMissingMembers) {
  core::PendingMessage m;
  m.content = "hi";
  m.message_id = make_id(1);
  const std::string object = persistence::PendingMessageRecord{"bob", m}.to_json();
  EXPECT_EQ(object.rfind("{\"recipient\":\"bob\",\"message\":", 0), 0u);
  // Spliced into the cases as raw text, so they differ in the outer record while the message
  // inside stays valid.
  const std::string message_json = m.to_json();
  struct Case {
    std::string text;
    bool ok;
  };
  // An object may have its members in either order and carry unknown ones, and an array gives
  // recipient and message by position. A missing part, trailing text or a repeated recipient is
  // refused, since with both "bob" and "eve" present the reader would have to guess who the
  // message is for.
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
    // Refused cases have no record to look into, so the contents are compared for the accepted
    // ones.
    if (read) {
      EXPECT_EQ(read->recipient, "bob");
      EXPECT_EQ(read->message.message_id, make_id(1));
    }
  }
}

}  // namespace
}  // namespace kestrane::protocol
