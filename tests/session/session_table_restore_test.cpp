#include "session/session_table_restore.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "base/log.h"
#include "persistence/persist_gate.h"
#include "protocol/protocol_fakes.h"
#include "protocol/state_restore.h"
#include "session/sessions_core.h"
#include "core/message_fixture.h"
#include "session/key_package_payload.h"
#include "session/welcome_lifecycles.h"
#include "testing/memory_stores.h"

namespace kestrane::session {
namespace {


using kestrane::testing::MemoryMlsStorage;
using kestrane::testing::MemoryProtocolStateStore;

// Peers elsewhere, each with an identity of its own.
struct TablePeer {
  // The seed is what tells peers apart, since they all start at the same fixed clock time; tests
  // give each peer a different one.
  explicit TablePeer(std::uint64_t seed) : env(1'700'000'000'000, seed) {
    manager = std::move(*mls::MlsManager::create(std::make_shared<MemoryMlsStorage>(), env));
  }
  std::string id() const { return manager->user_id(); }
  // Declared ahead of the manager that is created with it, so it is constructed first and
  // destroyed last.
  base::FakeEnv env;
  std::unique_ptr<mls::MlsManager> manager;
};

// One launch of an install over the two stores.
struct TableLaunch {
  // The handle builds its Nostr transport only after MLS initialisation;
  // `nostr_after_mls` does the same.
  TableLaunch(std::shared_ptr<MemoryMlsStorage> secure, std::shared_ptr<MemoryProtocolStateStore> state,
              protocol::ProtocolConfig config = protocol::testing::valid_config(), bool nostr_after_mls = false)
      : f(config, testing::with_sessions_module(layer)) {
    // Transports go in before initialisation because the restore hands stored Nostr keys to the
    // transport it finds; without the Nostr link those keys stay waiting in the module.
    f.add_transport(protocol::TransportType::Ble);
    if (!nostr_after_mls) add_nostr();
    // Kept as a flag because GoogleTest's ASSERT macros cannot be used in a constructor. Each test
    // asserts it right after building a launch, before touching the tables.
    ok = f.core->initialize_mls(std::move(secure), std::move(state)).has_value();
  }
  void add_nostr() {
    f.add_transport(protocol::TransportType::Nostr).nostr = std::make_unique<protocol::testing::FakeNostrControl>();
  }
  // Opens a session from this install's side: the peer's package is imported first, and the
  // session is then created by peer id alone. A failed ASSERT here returns from this helper but
  // does not stop the calling test.
  void open_session(TablePeer& peer) {
    auto package = peer.manager->generate_key_package();
    ASSERT_TRUE(package);
    ASSERT_TRUE(layer->sessions().mls_import_key_package(peer.id(), package->key_package_data));
    ASSERT_TRUE(layer->sessions().mls_create_session(peer.id()));
  }
  // Writes the record straight to storage and past the live table, which lets a test choose any
  // expiry and use peer names that have no MLS identity. The three package bytes are filler, so no
  // session can be built from them.
  void store_key_package(MemoryProtocolStateStore& state, const std::string& peer, std::uint64_t expires_ms) {
    std::string json;
    base::json::Writer w(json);
    w.begin_object();
    base::json::write_member(w, "key_package_data", base::Bytes{1, 2, 3});
    base::json::write_member(w, "local_expires_at_ms", expires_ms);
    w.end_object();
    ASSERT_TRUE(persistence::persist_protocol_state_record(f.core->owners().installation.persist_context_with_secure_store(), state,
                                                           "peer_key_packages", peer, base::as_bytes(json)));
  }
  SessionEstablishment& est() { return layer->sessions().establishment(); }
  // Needs the Nostr transport to be present. On a launch built with nostr_after_mls, add_nostr()
  // has to run before this.
  protocol::testing::FakeNostrControl& nostr() {
    return *static_cast<protocol::testing::FakeTransportLink&>(
                *f.core->owners().transports.get_transport(protocol::TransportType::Nostr))
                .nostr;
  }

  // Must stay declared before the fixture. The module maker keeps a reference to this pointer and
  // fills it while the fixture is being constructed, so a later declaration would have it written
  // before its own initialisation.
  std::shared_ptr<SessionsModule> layer;
  protocol::testing::CoreFixture f;
  bool ok = false;
};

base::Bytes state_bytes(std::string_view text) { return base::to_bytes(text); }

// A stand-in for the Welcome a lifecycle carries.
core::Message stand_in_welcome(std::uint64_t seed, const std::string& peer) {
  base::FakeEnv env(1'700'000'000'000, seed);
  using namespace core::testing;
  return blank_message(base::Uuid::new_v4(env), user("alice"), user(peer), app("chat"));
}

// A restart brings back which sessions are confirmed, the key packages of
// peers without a session and the both-create gate; a missing or damaged
// state is written anew as Pending.
TEST(SessionTableRestore, ConfirmedSessionsKeyPackagesAndGateSurviveARestart) {
  auto secure = std::make_shared<MemoryMlsStorage>();
  auto state = std::make_shared<MemoryProtocolStateStore>();
  TablePeer confirmed(11), missing(12), damaged(13);
  std::int64_t now = 0;
  {
    TableLaunch first(secure, state);
    ASSERT_TRUE(first.ok);
    for (TablePeer* p : {&confirmed, &missing, &damaged}) first.open_session(*p);
    now = first.f.env->wall_clock_ms();
    // Three expiry cases around the same instant: dave has an hour left, erin ran out one
    // millisecond ago, and the third package is still good but belongs to a peer that already has
    // a session.
    first.store_key_package(*state, "dave", static_cast<std::uint64_t>(now) + 3'600'000);
    first.store_key_package(*state, "erin", static_cast<std::uint64_t>(now) - 1);
    first.store_key_package(*state, missing.id(), static_cast<std::uint64_t>(now) + 3'600'000);
  }
  // States are stored as JSON strings, so the quotes are part of the bytes. The spelling is
  // case-sensitive: the lower-case form written for the damaged peer below does not decode.
  state->records[{"session_states", confirmed.id()}] = state_bytes("\"Confirmed\"");
  state->records.erase({"session_states", missing.id()});
  state->records[{"session_states", damaged.id()}] = state_bytes("\"confirmed\"");
  // An empty value is enough here, because the presence of the key is what puts the peer in the
  // gate.
  state->records[{"both_create_awaiting_decrypt", damaged.id()}] = {};

  base::log::CaptureSink logs;
  TableLaunch next(secure, state);
  ASSERT_TRUE(next.ok);
  EXPECT_TRUE(next.est().is_confirmed(confirmed.id()));
  EXPECT_FALSE(next.est().is_confirmed(missing.id()));
  EXPECT_FALSE(next.est().is_confirmed(damaged.id()));
  EXPECT_EQ(state->records.at({"session_states", missing.id()}), state_bytes("\"Pending\""));
  EXPECT_EQ(state->records.at({"session_states", damaged.id()}), state_bytes("\"Pending\""));
  // One drop, for the damaged state; a record that is merely absent is not reported this way.
  EXPECT_EQ(logs.with_message("Dropping a protocol-state record whose bytes are not the type its category holds").size(),
            1u);
  // Each of the three sessions is reported as restored, but a transition is logged just for the
  // two whose state had to be rewritten as Pending.
  EXPECT_EQ(logs.with_message("session_state_restored").size(), 3u);
  EXPECT_EQ(logs.with_message("session_state_transition").size(), 2u);

  const auto& packages = next.layer->sessions().received_key_packages();
  EXPECT_TRUE(packages.contains("dave"));
  EXPECT_FALSE(packages.contains("erin"));
  EXPECT_FALSE(state->records.contains({"peer_key_packages", "erin"})) << "expired: deleted";
  EXPECT_FALSE(packages.contains(missing.id())) << "a peer with a session keeps its record only";
  EXPECT_TRUE(state->records.contains({"peer_key_packages", missing.id()}));
  EXPECT_TRUE(next.est().in_both_create_gate(damaged.id()));
}

// A store that cannot read the state leaves the session unconfirmed and
// its record in place.
TEST(SessionTableRestore, AnUnreadableStateLeavesTheRecord) {
  auto secure = std::make_shared<MemoryMlsStorage>();
  auto state = std::make_shared<MemoryProtocolStateStore>();
  TablePeer peer(21);
  {
    TableLaunch first(secure, state);
    ASSERT_TRUE(first.ok);
    first.open_session(peer);
  }
  state->records[{"session_states", peer.id()}] = state_bytes("\"Confirmed\"");
  // Set after the first launch, so it hits the restore. The record edits and checks go to the map
  // directly and are not affected by the failing load.
  state->fail(kestrane::testing::StoreOp::Load,
              protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::LoadFailed, "EIO"), true);
  base::log::CaptureSink logs;
  TableLaunch next(secure, state);
  // An unreadable state does not fail the launch; it costs that session its confirmation for this
  // run.
  ASSERT_TRUE(next.ok);
  EXPECT_FALSE(next.est().is_confirmed(peer.id()));
  // A failed read says nothing about what the record holds. Writing Pending here, as is done for a
  // missing or damaged state, would destroy a confirmation that a later launch could still read.
  EXPECT_EQ(state->records.at({"session_states", peer.id()}), state_bytes("\"Confirmed\""));
  EXPECT_EQ(logs.with_message("Session state could not be read this session; leaving the record in place and "
                              "treating the session as unconfirmed")
                .size(),
            1u);
}

// Turns on the install's own side of each capability, since what a peer advertises counts only
// together with it. The restart test switches single flags off again to show that.
protocol::ProtocolConfig capability_config() {
  protocol::ProtocolConfig c = protocol::testing::valid_config();
  c.encryption.rich_messages_enabled = true;
  c.encryption.envelope_enabled = true;
  c.encryption.auto_key_exchange = false;
  c.data.enabled = true;
  return c;
}

// What a peer's key package advertised comes back after a restart into the
// sets the sealing path reads, its Nostr key to the transport; records with
// nothing usable in them are deleted.
TEST(SessionTableRestore, PeerCapabilitiesSurviveARestart) {
  auto secure = std::make_shared<MemoryMlsStorage>();
  auto state = std::make_shared<MemoryProtocolStateStore>();
  TablePeer rich(31), plain(32);
  // Upper-case on purpose: the live transport receives the key as sent, while the stored record,
  // and so the restored key, is in lower case.
  const std::string key(64, 'A');
  {
    TableLaunch first(secure, state, capability_config());
    ASSERT_TRUE(first.ok);
    KeyPackagePayload payload;
    payload.user_id = rich.id();
    payload.key_package_data = rich.manager->generate_key_package()->key_package_data;
    payload.env_versions = {1};
    // Nine versions are offered and the written record ends at 8, so the list is cut to its first
    // eight entries.
    payload.rich_versions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    payload.ctrl_versions = {2, 3};
    payload.data_versions = {1, 7};
    payload.nostr_pubkey = key;
    first.layer->sessions().handle_key_package(rich.id(), write_key_package_payload(payload), true, true, 0);
    EXPECT_EQ(first.nostr().keys[rich.id()], key);
    EXPECT_TRUE(first.layer->sessions().takes_rich_payloads(rich.id()));
    EXPECT_TRUE(first.layer->sessions().advertises_custody_receipts(rich.id()));
    EXPECT_TRUE(first.layer->sessions().signs_acknowledgements(rich.id()));
    // Advertising nothing leaves no record behind.
    KeyPackagePayload bare;
    bare.user_id = plain.id();
    bare.key_package_data = plain.manager->generate_key_package()->key_package_data;
    first.layer->sessions().handle_key_package(plain.id(), write_key_package_payload(bare), true, true, 0);
    EXPECT_FALSE(state->records.contains({"peer_capabilities", plain.id()}));
    EXPECT_FALSE(first.layer->sessions().signs_acknowledgements(plain.id()));
    // An unsigned package keeps the stored key and cannot move it.
    payload.nostr_pubkey = std::string(64, 'b');
    // Same peer and same capability lists, but with both proof flags false and a different key.
    // The record read next still carries the 'a' key from the signed package.
    first.layer->sessions().handle_key_package(rich.id(), write_key_package_payload(payload), false, false, 0);
    const auto written = persistence::load_peer_capabilities(first.f.core->owners().installation.persist_context_with_secure_store(), rich.id());
    ASSERT_TRUE(std::holds_alternative<persistence::PeerCapabilities>(written));
    // The exact text pins the stored form: a fixed field order, the shortened rich list and the
    // lower-cased key. Data version 7 is kept as it was received.
    EXPECT_EQ(std::get<persistence::PeerCapabilities>(written).to_json(),
              "{\"env_versions\":[1],\"rich_versions\":[1,2,3,4,5,6,7,8],\"data_versions\":[1,7],\"ctrl_versions\":[2,3],\"nostr_pubkey\":\"" +
                  std::string(64, 'a') + "\"}");
  }
  // 256 does not fit the one-byte version type, which makes the record malformed. The empty object
  // beside it parses as a record that says nothing; both are deleted.
  state->records[{"peer_capabilities", "damaged"}] = base::to_bytes("{\"env_versions\":[256]}");
  state->records[{"peer_capabilities", "empty"}] = base::to_bytes("{}");

  base::log::CaptureSink logs;
  TableLaunch next(secure, state, capability_config());
  ASSERT_TRUE(next.ok);
  SessionManager& sessions = next.layer->sessions();
  EXPECT_TRUE(sessions.takes_rich_payloads(rich.id()));
  EXPECT_TRUE(sessions.takes_sealed_envelope(rich.id()));
  EXPECT_TRUE(sessions.is_ctrl_v2_peer(rich.id()));
  EXPECT_TRUE(sessions.signs_acknowledgements(rich.id()));
  EXPECT_TRUE(sessions.advertises_custody_receipts(rich.id()));
  EXPECT_EQ(next.nostr().keys[rich.id()], std::string(64, 'a'));
  EXPECT_FALSE(state->records.contains({"peer_capabilities", "damaged"}));
  EXPECT_FALSE(state->records.contains({"peer_capabilities", "empty"}));
  // Two records are removed, yet the corrupt message appears once, so the empty record goes
  // without being called corrupt.
  EXPECT_EQ(logs.with_message("Corrupt peer capability record, deleting").size(), 1u);
  EXPECT_EQ(logs.with_message("Restored peer capability records from storage").size(), 1u);
  EXPECT_EQ(logs.with_message("Dropped unreadable peer capability records from durable storage on restore").size(), 1u);

  // A transport built after the restore still gets the keys, once.
  TableLaunch late(secure, state, capability_config(), true);
  ASSERT_TRUE(late.ok);
  late.add_nostr();
  late.layer->hand_restored_nostr_keys();
  EXPECT_EQ(late.nostr().keys[rich.id()], std::string(64, 'a'));
  // Clearing the fake's map makes a second handover visible: it stays empty because the first call
  // already gave the keys up.
  late.nostr().keys.clear();
  late.layer->hand_restored_nostr_keys();
  EXPECT_TRUE(late.nostr().keys.empty());

  // With its own rich messages off, the install does not take the peer's back.
  protocol::ProtocolConfig off = capability_config();
  off.encryption.rich_messages_enabled = false;
  TableLaunch without(secure, state, off);
  ASSERT_TRUE(without.ok);
  // The stored record still lists the rich versions; the install's own setting decides whether
  // they are taken up. The envelope capability from the same record is unaffected.
  EXPECT_FALSE(without.layer->sessions().takes_rich_payloads(rich.id()));
  EXPECT_TRUE(without.layer->sessions().takes_sealed_envelope(rich.id()));
  // Nor, with its data layer off, answer a custody hold with a receipt.
  protocol::ProtocolConfig no_data = capability_config();
  no_data.data.enabled = false;
  TableLaunch without_data(secure, state, no_data);
  ASSERT_TRUE(without_data.ok);
  EXPECT_FALSE(without_data.layer->sessions().advertises_custody_receipts(rich.id()));
}

// A store grown past any legitimate run keeps the first 1,000 in listing
// order and prunes the rest within the budget.
TEST(SessionTableRestore, PeerCapabilityOverflowIsPruned) {
  auto secure = std::make_shared<MemoryMlsStorage>();
  auto state = std::make_shared<MemoryProtocolStateStore>();
  for (int i = 0; i < 1'200; ++i) {
    char id[16];
    // Zero padding makes text order equal number order, so peer00999 is the 1,000th key and
    // peer01000 the first one past the cap. Nine characters and the terminator fit the buffer.
    std::snprintf(id, sizeof id, "peer%05d", i);
    state->records[{"peer_capabilities", id}] = base::to_bytes("{\"ctrl_versions\":[2]}");
  }
  base::log::CaptureSink logs;
  TableLaunch launch(secure, state);
  ASSERT_TRUE(launch.ok);
  EXPECT_TRUE(launch.layer->sessions().is_ctrl_v2_peer("peer00999"));
  EXPECT_FALSE(launch.layer->sessions().is_ctrl_v2_peer("peer01000"));
  EXPECT_TRUE(state->records.contains({"peer_capabilities", "peer00999"}));
  EXPECT_FALSE(state->records.contains({"peer_capabilities", "peer01000"}));
  const auto pruned =
      logs.with_message("Peer capability store exceeded the cap on restore; pruned overflow from durable storage");
  // Fatal checks, because the lines after them index the first entry and dereference its field.
  ASSERT_EQ(pruned.size(), 1u);
  ASSERT_NE(pruned[0].field("pruned"), nullptr);
  // 1,200 records less the 1,000 kept leaves 200, all pruned in this one launch.
  EXPECT_EQ(*pruned[0].field("pruned"), "200");
}

// Every session peer's record comes back, however many there are, and
// stays on disk; the others' fill what is left of the 1,000.
TEST(SessionTableRestore, EverySessionPeersCapabilitiesComeBack) {
  auto secure = std::make_shared<MemoryMlsStorage>();
  auto state = std::make_shared<MemoryProtocolStateStore>();
  TableLaunch launch(secure, state);
  ASSERT_TRUE(launch.ok);
  std::vector<std::string> session_peers;
  for (int i = 0; i < 1'200; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "peer%05d", i);
    state->records[{"peer_capabilities", id}] = base::to_bytes("{\"ctrl_versions\":[2,3]}");
    if (i >= 100) session_peers.emplace_back(id);
  }
  std::uint64_t pool = persistence::kLaunchDeleteBudget;
  persistence::DeleteBudget share = persistence::DeleteBudget::from_counter(pool);
  base::log::CaptureSink logs;
  const persistence::PersistContext ctx = launch.f.core->owners().installation.persist_context_with_secure_store();
  restore_peer_capabilities(launch.layer->sessions(), ctx, session_peers, share, {});
  for (const char* peer : {"peer00100", "peer01100", "peer01199"}) {
    EXPECT_TRUE(launch.layer->sessions().signs_acknowledgements(peer)) << peer;
    EXPECT_TRUE(state->records.contains({"peer_capabilities", peer})) << peer;
  }
  EXPECT_FALSE(launch.layer->sessions().signs_acknowledgements("peer00000"));
  EXPECT_FALSE(state->records.contains({"peer_capabilities", "peer00099"}));
  const auto pruned =
      logs.with_message("Peer capability store exceeded the cap on restore; pruned overflow from durable storage");
  ASSERT_EQ(pruned.size(), 1u);
  ASSERT_NE(pruned[0].field("pruned"), nullptr);
  EXPECT_EQ(*pruned[0].field("pruned"), "100");
}

TEST(PeerCapabilityRecord, ReadsBothFormsWithinItsBounds) {
  struct Case {
    std::string text;
    bool ok;
    base::Bytes env, rich, data;
  };
  // The object form ignores unknown keys, refuses a repeated one and reads a null key as absent.
  // The array form is positional: [[1],[1],[1,2]] gives env {1}, rich {1} and data {1, 2}, and
  // missing trailing entries are allowed, but the eight-entry array is refused.
  const Case cases[] = {
      {"{\"env_versions\":[1],\"unknown\":5}", true, {1}, {}, {}},
      {"{\"env_versions\":[1],\"env_versions\":[1]}", false, {}, {}, {}},
      {"[[1],[1],[1,2]]", true, {1}, {1}, {1, 2}},
      {"{\"rich_versions\":[256]}", false, {}, {}, {}},
      {"{\"nostr_pubkey\":null}", true, {}, {}, {}},
      {"[[],[],[],[],[],[],null,[]]", false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto read = persistence::read_peer_capabilities(c.text);
    ASSERT_EQ(read.has_value(), c.ok) << c.text;
    // A refused record has no value, so its expected lists are not looked at.
    if (!read) continue;
    EXPECT_EQ(read->env_versions, c.env) << c.text;
    EXPECT_EQ(read->rich_versions, c.rich) << c.text;
    EXPECT_EQ(read->data_versions, c.data) << c.text;
  }
  // Empty lists and an absent key are left out of the text, not written as empty members.
  EXPECT_EQ(persistence::PeerCapabilities{}.to_json(), "{}");
}

// A Welcome lifecycle is rebuilt from storage in a state the retry pass
// acts on; each repair is written back once.
TEST(SessionTableRestore, WelcomeLifecyclesAreRepairedOnRestart) {
  using S = persistence::WelcomeLifecycleState;
  auto secure = std::make_shared<MemoryMlsStorage>();
  auto state = std::make_shared<MemoryProtocolStateStore>();
  // One stored record and what the restore should make of it. All times are offsets from the first
  // launch's clock, and an empty retry means none is scheduled.
  struct Case {
    std::string peer;
    S state;
    std::optional<std::int64_t> next_retry_in;  // ms from now
    std::optional<core::TransportErrorCode> reason;
    std::int64_t expires_in;
    S restored_state;
    std::optional<std::int64_t> restored_retry_in;
    std::int64_t restored_expiry_in;
    // How many repair messages this record should cause; pulling back far-future times is not
    // counted as one.
    std::size_t repairs;
    std::int64_t created_in = 0;
    std::int64_t restored_created_in = 0;
  };
  // Written under a wall clock that ran ten years ahead of this launch's.
  constexpr std::int64_t kTenYearsMs = 3'650LL * 86'400'000;
  // For "attempted", the interrupted send becomes Failed and due now, and its lapsed expiry moves
  // to five minutes ahead: two repairs. "exhausted" has used up its retries, so it turns Expired
  // instead of being extended. "at-expiry" shows that an expiry equal to now already counts as run
  // out, while its planned retry is kept. "sent" loses a retry it no longer needs.
  const Case cases[] = {
      {"attempted", S::SendAttempted, std::nullopt, std::nullopt, -60'000, S::Failed, 0, 300'000, 2, 0, 0},
      {"exhausted", S::Failed, std::nullopt, core::TransportErrorCode::RetryExhausted, -60'000, S::Expired,
       std::nullopt, -60'000, 1, 0, 0},
      {"unscheduled", S::Failed, std::nullopt, std::nullopt, 60'000, S::Failed, 0, 60'000, 1, 0, 0},
      {"at-expiry", S::Failed, 60'000, std::nullopt, 0, S::Failed, 60'000, 300'000, 1, 0, 0},
      {"sent", S::Sent, 60'000, std::nullopt, 60'000, S::Sent, std::nullopt, 60'000, 1, 0, 0},
      {"waiting", S::Failed, 60'000, std::nullopt, 60'000, S::Failed, 60'000, 60'000, 0, 0, 0},
      // Due by the longest retry spacing (a park's 10 minutes) and running
      // out by the longest lifetime (twice that), made no later than now.
      {"years-ahead", S::Failed, kTenYearsMs, std::nullopt, kTenYearsMs + 300'000, S::Failed, 600'000, 1'200'000, 0,
       kTenYearsMs, 0},
      {"years-ahead-sent", S::Sent, std::nullopt, std::nullopt, kTenYearsMs + 300'000, S::Sent, std::nullopt,
       1'200'000, 0, kTenYearsMs, 0},
  };
  std::int64_t now_ms = 0;
  // Captures now_ms by reference, so it is meaningful once the first launch has set it. The exact
  // comparisons later rely on the next launch's fake clock reading the same time.
  auto at = [&](std::int64_t in) { return base::UtcDateTime::from_unix_ms(now_ms + in); };
  auto at_opt = [&](std::optional<std::int64_t> in) {
    return in ? std::optional<base::UtcDateTime>(at(*in)) : std::nullopt;
  };
  std::optional<persistence::WelcomeLifecycleRecord> template_record;
  {
    TableLaunch first(secure, state);
    ASSERT_TRUE(first.ok);
    now_ms = first.f.env->wall_clock_ms();
    // One made by the live table, as a send left it in flight.
    WelcomeLifecycles& live = first.layer->sessions().welcomes();
    ASSERT_TRUE(live.create("in-flight", "session:g", stand_in_welcome(1, "in-flight"), "test"));
    ASSERT_TRUE(live.persist("in-flight"));
    // A copy, because the live table goes away with this launch while the message id is still
    // compared after the restart.
    template_record = *live.find("in-flight");
    const auto ctx = first.f.core->owners().installation.persist_context_with_secure_store();
    for (const Case& c : cases) {
      // Each case starts from a valid record and changes just the fields under test. It is written
      // to storage without entering the live table.
      persistence::WelcomeLifecycleRecord r = *template_record;
      r.peer_id = c.peer;
      r.state = c.state;
      r.next_retry_at = at_opt(c.next_retry_in);
      r.last_reason_code = c.reason;
      r.expires_at = at(c.expires_in);
      r.created_at = at(c.created_in);
      ASSERT_TRUE(persistence::persist_welcome_lifecycle(ctx, r));
    }
    std::string undecodable = template_record->to_json();
    // Swaps the state name, nine characters with its quotes, for one that is no lifecycle state.
    // The rest stays valid JSON, so the decoding fails on the state alone.
    undecodable.replace(undecodable.find("\"Created\""), 9, "\"Pending\"");
    ASSERT_TRUE(persistence::persist_protocol_state_record(ctx, *state, "welcome_lifecycles", "bad",
                                                           base::as_bytes(undecodable)));
  }

  base::log::CaptureSink logs;
  TableLaunch next(secure, state);
  ASSERT_TRUE(next.ok);
  WelcomeLifecycles& table = next.layer->sessions().welcomes();
  const auto* in_flight = table.find("in-flight");
  ASSERT_NE(in_flight, nullptr);
  EXPECT_EQ(in_flight->state, S::Failed);
  EXPECT_EQ(in_flight->next_retry_at, at(0));
  EXPECT_EQ(in_flight->welcome_message.id, template_record->welcome_message.id);
  // Starts at one for the in-flight record, whose Created state becomes Failed and due now. The
  // cases add 2 + 1 + 1 + 1 + 1, for seven in total.
  std::size_t expected_repairs = 1;
  for (const Case& c : cases) {
    const auto* r = table.find(c.peer);
    ASSERT_NE(r, nullptr) << c.peer;
    EXPECT_EQ(r->state, c.restored_state) << c.peer;
    EXPECT_EQ(r->next_retry_at, at_opt(c.restored_retry_in)) << c.peer;
    EXPECT_EQ(r->expires_at, at(c.restored_expiry_in)) << c.peer;
    EXPECT_EQ(r->created_at, at(c.restored_created_in)) << c.peer;
    expected_repairs += c.repairs;
  }
  EXPECT_EQ(logs.with_message("welcome_lifecycle_repaired").size(), expected_repairs);
  EXPECT_EQ(table.find("bad"), nullptr);
  EXPECT_FALSE(state->records.contains({"welcome_lifecycles", "bad"}));
  // The repairs were written: a third launch has nothing left to repair.
  base::log::CaptureSink again_logs;
  TableLaunch again(secure, state);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again_logs.with_message("welcome_lifecycle_repaired").size(), 0u);
  // Eight cases and the in-flight record; the undecodable one was deleted by the previous launch.
  EXPECT_EQ(again_logs.with_message("welcome_lifecycle_restored").size(), 9u);
  // The re-anchored times were written too.
  auto stored = persistence::load_protocol_state_record(
      again.f.core->owners().installation.persist_context_with_secure_store(), *state, "welcome_lifecycles",
      "years-ahead", nullptr);
  ASSERT_TRUE(stored);
  const auto* found = std::get_if<persistence::ReadFound>(&*stored);
  ASSERT_NE(found, nullptr);
  auto reanchored = persistence::WelcomeLifecycleRecord::from_json(base::as_chars(found->value));
  ASSERT_TRUE(reanchored);
  // Read from the store because the repair count cannot show this: re-anchoring logs no repair, so
  // a missing write would pass unnoticed above. The ten-year retry is now ten minutes ahead.
  EXPECT_EQ(reanchored->next_retry_at, at(600'000));
  EXPECT_EQ(reanchored->created_at, at(0));
}

// An MLS initialisation that fails late leaves the session layer's tables
// as they were before it, not half-filled from storage.
TEST(SessionTableRestore, AFailedInitialisationLeavesTheSessionTablesAsTheyWere) {
  auto secure = std::make_shared<MemoryMlsStorage>();
  struct OutboxUnlistable : MemoryProtocolStateStore {
    protocol::StateResult<std::vector<std::string>> list_keys(std::string_view type) override {
      if (fail_outbox && type == "outbox")
        return std::unexpected(protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::LoadFailed, "EIO"));
      return MemoryProtocolStateStore::list_keys(type);
    }
    bool fail_outbox = false;
  };
  auto state = std::make_shared<OutboxUnlistable>();
  TablePeer stored(41), confirmed(42);
  persistence::PeerCapabilities caps;
  caps.rich_versions = {1};
  {
    TableLaunch first(secure, state, capability_config());
    ASSERT_TRUE(first.ok);
    first.open_session(confirmed);
    const auto ctx = first.f.core->owners().installation.persist_context_with_secure_store();
    persistence::persist_peer_capabilities(ctx, stored.id(), caps);
    first.store_key_package(*state, stored.id(), static_cast<std::uint64_t>(first.f.env->wall_clock_ms()) + 3'600'000);
    WelcomeLifecycles& live = first.layer->sessions().welcomes();
    ASSERT_TRUE(live.create(stored.id(), "session:g", stand_in_welcome(2, stored.id()), "test"));
    ASSERT_TRUE(live.persist(stored.id()));
  }
  state->records[{"session_states", confirmed.id()}] = state_bytes("\"Confirmed\"");
  state->records[{"both_create_awaiting_decrypt", stored.id()}] = {};
  state->fail_outbox = true;

  std::shared_ptr<SessionsModule> layer;
  protocol::testing::CoreFixture f(capability_config(), testing::with_sessions_module(layer));
  SessionManager& sessions = layer->sessions();
  sessions.restore_peer_capability_sets("zed", caps, false);
  sessions.received_key_packages().insert_or_assign("zed", persistence::ReceivedKeyPackage{{9}, 1});
  ASSERT_FALSE(f.core->initialize_mls(secure, state).has_value());
  EXPECT_TRUE(sessions.takes_rich_payloads("zed"));
  EXPECT_FALSE(sessions.takes_rich_payloads(stored.id()));
  EXPECT_EQ(sessions.received_key_packages().size(), 1u);
  EXPECT_TRUE(sessions.received_key_packages().contains("zed"));
  EXPECT_TRUE(sessions.welcomes().records().empty());
  EXPECT_FALSE(sessions.establishment().is_confirmed(confirmed.id()));
  EXPECT_FALSE(sessions.establishment().in_both_create_gate(stored.id()));

  // Once the store lists again, the same tables come back in full.
  state->fail_outbox = false;
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
  EXPECT_TRUE(sessions.takes_rich_payloads(stored.id()));
  EXPECT_NE(sessions.welcomes().find(stored.id()), nullptr);
  EXPECT_TRUE(sessions.establishment().is_confirmed(confirmed.id()));
  EXPECT_TRUE(sessions.establishment().in_both_create_gate(stored.id()));
}

// What group data attested for a peer survives a restart through its
// capability record, counts for group rich content beside the announced
// set, and goes once the peer's own key package speaks for it.
TEST(SessionTableRestore, AttestedCapabilitiesSurviveARestartUntilThePeersOwnKeyPackage) {
  auto secure = std::make_shared<MemoryMlsStorage>();
  auto state = std::make_shared<MemoryProtocolStateStore>();
  TablePeer vouched(51), announcing(52);
  const base::Bytes rich{1}, data{2, 6};
  {
    TableLaunch first(secure, state, capability_config());
    ASSERT_TRUE(first.ok);
    protocol::ModuleContext& ctx = first.f.core->owners().context;
    // An attestation makes the peer count as a group member that takes rich content, but not as a
    // peer that announced it. The data version query accepts either source.
    ctx.capabilities().attest_rich_versions(vouched.id(), rich);
    ctx.capabilities().attest_data_versions(vouched.id(), data);
    EXPECT_TRUE(ctx.capabilities().member_takes_rich_payloads(vouched.id()));
    EXPECT_FALSE(ctx.capabilities().peer_takes_rich_payloads(vouched.id()));
    EXPECT_TRUE(ctx.capabilities().peer_speaks_data_version(vouched.id(), 6));

    // A peer that announced rich content itself gets no attestation on top.
    KeyPackagePayload own;
    own.user_id = announcing.id();
    own.key_package_data = announcing.manager->generate_key_package()->key_package_data;
    own.rich_versions = {1};
    own.data_versions = {1, 2};
    first.layer->sessions().handle_key_package(announcing.id(), write_key_package_payload(own), true, true, 0);
    // Attesting after the peer's own announcement has no effect. Version 2 still holds because the
    // peer announced {1, 2}; version 6 appears in the attestation alone and is refused.
    ctx.capabilities().attest_rich_versions(announcing.id(), rich);
    ctx.capabilities().attest_data_versions(announcing.id(), data);
    EXPECT_FALSE(ctx.capabilities().attested_capabilities().rich_v1(announcing.id()));
    EXPECT_FALSE(ctx.capabilities().attested_capabilities().data_v6(announcing.id()));
    EXPECT_TRUE(ctx.capabilities().peer_speaks_data_version(announcing.id(), 2));
    EXPECT_FALSE(ctx.capabilities().peer_speaks_data_version(announcing.id(), 6));
  }
  {
    TableLaunch next(secure, state, capability_config());
    ASSERT_TRUE(next.ok);
    protocol::ModuleContext& ctx = next.f.core->owners().context;
    EXPECT_TRUE(ctx.capabilities().member_takes_rich_payloads(vouched.id()));
    EXPECT_TRUE(ctx.capabilities().peer_speaks_data_version(vouched.id(), 6));

    KeyPackagePayload own;
    own.user_id = vouched.id();
    own.key_package_data = vouched.manager->generate_key_package()->key_package_data;
    // The package names neither rich nor data versions. Its silence is what counts: the attested
    // sets are dropped, not merged with it.
    own.env_versions = {1};
    next.layer->sessions().handle_key_package(vouched.id(), write_key_package_payload(own), true, true, 0);
    EXPECT_FALSE(ctx.capabilities().member_takes_rich_payloads(vouched.id()));
    EXPECT_FALSE(ctx.capabilities().peer_speaks_data_version(vouched.id(), 2));
  }
  // A third launch shows that the removal reached storage and that the old attestation does not
  // return with the record.
  TableLaunch last(secure, state, capability_config());
  ASSERT_TRUE(last.ok);
  EXPECT_FALSE(last.f.core->owners().context.capabilities().member_takes_rich_payloads(vouched.id()));
}

TEST(SessionTableRestore, PoolCSharesKeepSixtyFourForEachLaterConsumer) {
  protocol::LaunchDeletePools pools;
  std::vector<std::uint64_t> shares;
  for (int i = 0; i < 5; ++i) shares.push_back(protocol::take_pool_c_share(pools).share);
  // Each share leaves 64 for every consumer still to come: the first of five leaves 4 x 64 = 256
  // and may use 256, the second leaves 192 and may use 320, and the last may use 512. The sum
  // stays 512 because asking for a share spends nothing.
  EXPECT_EQ(shares, (std::vector<std::uint64_t>{256, 320, 384, 448, 512}));
  protocol::LaunchDeletePools spent;
  // With 100 left, the 256 held back for the four later consumers exceeds the pool. The share is
  // then zero and does not wrap around as an unsigned subtraction would.
  spent.c = 100;
  EXPECT_EQ(protocol::take_pool_c_share(spent).share, 0u);
}

}  // namespace
}  // namespace kestrane::session
