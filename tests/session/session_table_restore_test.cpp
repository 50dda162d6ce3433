#include "session/session_table_restore.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "base/log.h"
#include "persistence/persist_gate.h"
#include "protocol/protocol_fakes.h"
#include "protocol/state_restore.h"
#include "session/core_session_layer.h"
#include "testing/memory_stores.h"

namespace kestrane::session {
namespace {

using kestrane::testing::MemoryMlsStorage;
using kestrane::testing::MemoryProtocolStateStore;

// Peers elsewhere, each with an identity of its own.
struct TablePeer {
  explicit TablePeer(std::uint64_t seed) : env(1'700'000'000'000, seed) {
    manager = std::move(*mls::MlsManager::create(std::make_shared<MemoryMlsStorage>(), env));
  }
  std::string id() const { return manager->user_id(); }
  base::FakeEnv env;
  std::unique_ptr<mls::MlsManager> manager;
};

// One launch of an install over the two stores.
struct TableLaunch {
  TableLaunch(std::shared_ptr<MemoryMlsStorage> secure, std::shared_ptr<MemoryProtocolStateStore> state) {
    f.add_transport(protocol::TransportType::Ble);
    layer = CoreSessionLayer::install(*f.core);
    ok = f.core->initialize_mls(std::move(secure), std::move(state)).has_value();
  }
  void open_session(TablePeer& peer) {
    auto package = peer.manager->generate_key_package();
    ASSERT_TRUE(package);
    ASSERT_TRUE(layer->sessions().mls_import_key_package(peer.id(), package->key_package_data));
    ASSERT_TRUE(layer->sessions().mls_create_session(peer.id()));
  }
  void store_key_package(MemoryProtocolStateStore& state, const std::string& peer, std::uint64_t expires_ms) {
    std::string json;
    base::json::Writer w(json);
    w.begin_object();
    base::json::write_member(w, "key_package_data", base::Bytes{1, 2, 3});
    base::json::write_member(w, "local_expires_at_ms", expires_ms);
    w.end_object();
    ASSERT_TRUE(persistence::persist_protocol_state_record(protocol::persist_context(*f.core), state,
                                                           "peer_key_packages", peer, base::as_bytes(json)));
  }
  SessionEstablishment& est() { return layer->sessions().establishment(); }

  protocol::testing::CoreFixture f;
  std::shared_ptr<CoreSessionLayer> layer;
  bool ok = false;
};

base::Bytes state_bytes(std::string_view text) { return base::to_bytes(text); }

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
    first.store_key_package(*state, "dave", static_cast<std::uint64_t>(now) + 3'600'000);
    first.store_key_package(*state, "erin", static_cast<std::uint64_t>(now) - 1);
    first.store_key_package(*state, missing.id(), static_cast<std::uint64_t>(now) + 3'600'000);
  }
  state->records[{"session_states", confirmed.id()}] = state_bytes("\"Confirmed\"");
  state->records.erase({"session_states", missing.id()});
  state->records[{"session_states", damaged.id()}] = state_bytes("\"confirmed\"");
  state->records[{"both_create_awaiting_decrypt", damaged.id()}] = {};

  base::log::CaptureSink logs;
  TableLaunch next(secure, state);
  ASSERT_TRUE(next.ok);
  EXPECT_TRUE(next.est().is_confirmed(confirmed.id()));
  EXPECT_FALSE(next.est().is_confirmed(missing.id()));
  EXPECT_FALSE(next.est().is_confirmed(damaged.id()));
  EXPECT_EQ(state->records.at({"session_states", missing.id()}), state_bytes("\"Pending\""));
  EXPECT_EQ(state->records.at({"session_states", damaged.id()}), state_bytes("\"Pending\""));
  EXPECT_EQ(logs.with_message("Dropping a protocol-state record whose bytes are not the type its category holds").size(),
            1u);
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
  state->fail(kestrane::testing::StoreOp::Load,
              protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::LoadFailed, "EIO"), true);
  base::log::CaptureSink logs;
  TableLaunch next(secure, state);
  ASSERT_TRUE(next.ok);
  EXPECT_FALSE(next.est().is_confirmed(peer.id()));
  EXPECT_EQ(state->records.at({"session_states", peer.id()}), state_bytes("\"Confirmed\""));
  EXPECT_EQ(logs.with_message("Session state could not be read this session; leaving the record in place and "
                              "treating the session as unconfirmed")
                .size(),
            1u);
}

TEST(SessionTableRestore, PoolCSharesKeepSixtyFourForEachLaterConsumer) {
  protocol::LaunchDeletePools pools;
  std::vector<std::uint64_t> shares;
  for (int i = 0; i < 5; ++i) shares.push_back(protocol::take_pool_c_share(pools).share);
  EXPECT_EQ(shares, (std::vector<std::uint64_t>{256, 320, 384, 448, 512}));
  protocol::LaunchDeletePools spent;
  spent.c = 100;
  EXPECT_EQ(protocol::take_pool_c_share(spent).share, 0u);
}

}  // namespace
}  // namespace kestrane::session
