/*
 * Checks what a core takes back from its stores when MLS is initialised on a later launch. SetUp
 * runs and ends a first launch, which leaves its identity and record key in two in-memory stores.
 * A test can then plant records, through the persistence helpers or raw in the map, and build a
 * new core over the same stores. The restore happens inside initialize_mls, so planted records,
 * live entries and log captures must be in place before that call. Results are read from the
 * core's owners, its event log and the captured log lines.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "persistence/blocked_user_records.h"
#include "persistence/encryption_capable_records.h"
#include "persistence/outbox_records.h"
#include "persistence/persist_gate.h"
#include "delivery/outbox_persistence.h"
#include "relay/custody_store.h"
#include "protocol/state_restore.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/service_events.h"
#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using kestrane::testing::MemoryMlsStorage;
using kestrane::testing::MemoryProtocolStateStore;
using kestrane::testing::StoreOp;

struct StateRestore : ::testing::Test {
  // A first launch that settles the identity and the record key.
  void SetUp() override {
    // This core ends with SetUp, but the stores are shared with the fixture, so what it settled is
    // still there for the next core to find.
    testing::CoreFixture first;
    ASSERT_TRUE(first.core->initialize_mls(secure, state).has_value());
    address = first.core->owners().installation.local_user_id();
    // The context comes from an initialised core so that records written through it can be read by
    // a later core on the same stores. Its pointers are then aimed at objects the fixture owns,
    // since nothing of the first launch may be used once it is gone.
    ctx = first.core->owners().installation.persist_context_with_secure_store();
    ctx.state_store = state.get();
    ctx.secure_store = secure.get();
    ctx.env = &env;  // the first launch's Env ends with it
  }
  // One attempt made over BLE, with both times set to `sent_ms`; `n` alone decides the message id,
  // so make_message(n).id finds the entry again.
  delivery::OutboxEntry entry(std::uint32_t n, std::int64_t sent_ms) {
    return delivery::OutboxEntry{testing::make_message(n), 1, sent_ms, sent_ms, TransportType::Ble, false};
  }

  std::shared_ptr<MemoryMlsStorage> secure = std::make_shared<MemoryMlsStorage>();
  std::shared_ptr<MemoryProtocolStateStore> state = std::make_shared<MemoryProtocolStateStore>();
  std::string address;
  base::FakeEnv env;
  // Holds raw pointers to the stores and the Env above; being declared last it is destroyed first,
  // before anything it points to.
  persistence::PersistContext ctx;
};

TEST_F(StateRestore, BlockedUsersComeBackButNeverTheLocalUser) {
  for (const char* id : {"mallory", "eve"}) ASSERT_TRUE(persistence::persist_blocked_user(ctx, id));
  // The local user's own address is stored like any other, so it is the restore that has to leave
  // it out.
  ASSERT_TRUE(persistence::persist_blocked_user(ctx, address));
  // Put straight into the map, past the persistence helper, so that an id with a slash in it is
  // there to be listed.
  state->records[{"blocked_users", "bad/id"}] = {};
  base::log::CaptureSink logs;
  testing::CoreFixture f;
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
  EXPECT_TRUE(f.core->owners().peers.is_blocked("mallory"));
  EXPECT_TRUE(f.core->owners().peers.is_blocked("eve"));
  EXPECT_FALSE(f.core->owners().peers.is_blocked(address));
  EXPECT_FALSE(f.core->owners().peers.is_blocked("bad/id"));
  // One line for each cause shows that the two skipped entries are told apart, and that neither
  // stops mallory and eve from being restored.
  EXPECT_EQ(logs.with_message("Skipping blocked user entry naming the local user").size(), 1u);
  EXPECT_EQ(logs.with_message("Skipping blocked user entry with invalid user ID").size(), 1u);
}

// A listing failure would drop the family for the run (the first listed is
// the queue of messages waiting for a session): the initialisation is
// refused and the core put back as it was.
TEST_F(StateRestore, AFailedListingRefusesAndRollsBack) {
  ASSERT_TRUE(persistence::persist_blocked_user(ctx, "mallory"));
  testing::CoreFixture f;
  const std::string before = f.core->owners().installation.local_user_id();
  // Admitted before any store is attached: the rollback must keep live state that was there before
  // the attempt, not empty the outbox.
  f.core->owners().send_road.outbox().admit(entry(9, f.env->wall_clock_ms()));
  // Sticky: custody is listed before the blocked users, and only logs its failure.
  state->fail(StoreOp::ListKeys, ProtocolStateError(ProtocolStateError::Kind::LoadFailed, "EMFILE"), true);
  auto failed = f.core->initialize_mls(secure, state);
  // Lifts the sticky failure but leaves the records, as the last check relies on mallory still
  // being stored.
  state->clear();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "Failed to list pending messages: " +
                                          ProtocolStateError(ProtocolStateError::Kind::LoadFailed, "EMFILE").display());
  // Each piece the attempt could have set is checked: the MLS state, the address, the record key
  // and the store. One left behind would make a half-initialised core, and the retry on this same
  // core would not start from a clean state.
  EXPECT_FALSE(f.core->owners().installation.has_mls());
  EXPECT_EQ(f.core->owners().installation.local_user_id(), before);
  EXPECT_FALSE(f.core->owners().installation.record_key().has_value());
  EXPECT_FALSE(f.core->owners().installation.protocol_state_store());
  EXPECT_EQ(f.core->owners().send_road.outbox().outbox().size(), 1u);
  // The refused attempt must not announce an identity that was then taken back.
  EXPECT_TRUE(f.log.of<event::IdentityReady>().empty());
  // The next launch restores.
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
  EXPECT_TRUE(f.core->owners().peers.is_blocked("mallory"));
}

TEST_F(StateRestore, OutboxComesBackAndLiveEntriesAreWritten) {
  testing::CoreFixture f;
  const std::int64_t now = f.env->wall_clock_ms();
  const delivery::OutboxEntry stored = entry(1, now - 1000);
  persistence::persist_outbox_entry(ctx, delivery::outbox_record_of(stored));
  // Raw bytes under a valid message id: the body cannot be read, but the key still says which
  // message was lost, and the MessageFailed event below carries that id.
  state->records[{"outbox", core::display_message_id(testing::make_message(2).id)}] = base::to_bytes("not sealed");
  // Entry 3 exists only in memory here. It has to survive the merge with the stored entry 1 and
  // also reach the store during initialisation, or a later launch would not know of it.
  f.core->owners().send_road.outbox().admit(entry(3, now));
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
  EXPECT_TRUE(f.core->owners().send_road.outbox().contains(stored.message.id));
  EXPECT_TRUE(f.core->owners().send_road.outbox().contains(testing::make_message(3).id));
  EXPECT_TRUE(state->records.contains({"outbox", core::display_message_id(testing::make_message(3).id)}));
  // The unreadable record is reported when the core starts.
  EXPECT_TRUE(f.log.of<event::MessageFailed>().empty());
  // The event is held back, not dropped: one is deferred before the start, and exactly one is
  // logged after it.
  EXPECT_EQ(f.core->owners().events.deferred_count(), 1u);
  f.start();
  auto failed = f.log.of<event::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message_id, core::display_message_id(testing::make_message(2).id));
}

// The clock is eight bytes, lowest first, so 0x2A followed by seven zeros is 42 and the core
// starts at 42 + 64 = 106. Seven or nine bytes are refused with a warning and the clock starts at
// 0, with no stride added.
TEST_F(StateRestore, LamportClockAndCapabilities) {
  struct Case {
    base::Bytes value;
    std::uint64_t clock;
    bool warned;
  };
  const Case cases[] = {
      {{0x2A, 0, 0, 0, 0, 0, 0, 0}, 42 + 64, false},  // a stride past what was stored
      {{0x2A, 0, 0, 0, 0, 0, 0}, 0, true},
      {{0x2A, 0, 0, 0, 0, 0, 0, 0, 0}, 0, true},
      // Capped at what a peer can push it to, then a stride on.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x7FFF'FFFF'FFFF'FFFFull + 64, false},
  };
  ASSERT_TRUE(persistence::persist_encryption_capable_entry(ctx, "carol", {5, true, 0}));
  // An unclosed JSON object, which must cost only dave's record and not carol's. It stays in the
  // store, so every case logs the skip once.
  secure->records[{"encryption_capable_peers", "dave"}] = base::to_bytes("{");
  for (const Case& c : cases) {
    // Set again for each case, because the previous core writes its own clock to this same record
    // when it goes.
    state->records[{"lamport_clock", "current"}] = c.value;
    base::log::CaptureSink logs;
    testing::CoreFixture f;
    ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
    EXPECT_EQ(f.core->owners().messages.lamport_clock(), c.clock);
    EXPECT_EQ(logs.with_message("Corrupted Lamport clock in storage (expected 8 bytes), starting fresh").size(),
              c.warned ? 1u : 0u);
    EXPECT_TRUE(f.core->owners().peers.is_encryption_capable_peer("carol"));
    EXPECT_FALSE(f.core->owners().peers.is_encryption_capable_peer("dave"));
    EXPECT_EQ(logs.with_message("Skipping corrupted capability record").size(), 1u);
  }
}

// Keeps what it is given in order, so a test can look through the records after initialisation.
class RestoreSink final : public TelemetrySink {
 public:
  void record(const TelemetryRecord& r) override { records.push_back(r); }
  bool record_event(const ProtocolEvent&) override { return true; }
  std::vector<TelemetryRecord> records;
};

// Stands in for the uploader that attach asks for; flushes and upload requests are ignored, as
// only the sink matters here.
class IdlePipe final : public TelemetryUploader {
 public:
  bool runs_without_worker() const override { return false; }
  void flush(std::uint8_t) override {}
  void request_upload(std::uint8_t) override {}
};

// Completion hands telemetry one initialisation record, stamped now, with
// neither peer nor group.
TEST_F(StateRestore, CompletionRecordsInitialisationForTelemetry) {
  testing::CoreFixture f;
  auto sink = std::make_shared<RestoreSink>();
  auto recorder = std::make_shared<TelemetryRecorder>();
  recorder->sink = sink;
  recorder->enabled->store(true);
  // Attached before initialisation, since the record is made during that call and a later sink
  // would miss it.
  ASSERT_TRUE(f.core->owners().telemetry.attach(std::make_shared<IdlePipe>(), recorder, std::make_shared<TelemetryDispatch>()));
  // A fixed time, so that the record's stamp can be compared exactly.
  f.env->set_wall_clock_ms(1'765'000'000'000);
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
  std::vector<MlsTelemetryRecord> mls;
  for (const auto& r : sink->records)
    if (auto* m = std::get_if<MlsTelemetryRecord>(&r.value)) mls.push_back(*m);
  ASSERT_EQ(mls.size(), 1u);
  EXPECT_EQ(mls[0].kind, MlsRecordKind::Initialized);
  EXPECT_EQ(mls[0].context, MlsContext::Initialize);
  EXPECT_EQ(mls[0].ts_ms, 1'765'000'000'000);
  EXPECT_FALSE(mls[0].peer || mls[0].group);
}


TEST_F(StateRestore, CustodyComesBackAtInitialisation) {
  core::Message m = testing::make_message(5, "zoe");
  m.sender = testing::user("dave");
  m.content = "__MLS_ENC__ciphertext";
  const std::string json =
      relay::CustodyRecord{1, "dave", m, static_cast<std::uint64_t>(env.wall_clock_ms()), "data"}.to_json();
  // Stored under the message's display id, the same form of key the outbox records use. The time
  // in the record comes from the fixture's own clock, as the core that will read it is not built
  // yet.
  ASSERT_TRUE(persistence::persist_protocol_state_record(ctx, *state, relay::kCustodyEntriesKeyType,
                                                         core::display_message_id(m.id), base::as_bytes(json)));
  ProtocolConfig c = testing::valid_config();
  // Custody is switched on in the configuration before the core is built from it.
  c.custody.enabled = true;
  testing::CoreFixture f(c);
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
  EXPECT_TRUE(f.relay_module->custody().holds(m.id));
  EXPECT_EQ(f.relay_module->custody().stats().held_entries, 1u);
}

}  // namespace
}  // namespace kestrane::protocol
