// The handle's host-fed transports: construction builds exactly the ones the
// record enables, with the real router behind them, and the host's transport
// callbacks become the transports' notifiers, called only once the handle's
// inner lock is free.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/address_text.h"
#include "base/fake_env.h"
#include "core/message_builder.h"
#include "ffi/byte_buffer.h"
#include "handle_fixture.h"
#include "nostr_discovery/nostr_discovery_module.h"
#include "router/dors_router.h"
#include "testing/scratch_dir.h"
#include "transport/ble_transport.h"
#include "transport/confirmed_frame_transport.h"
#include "transport/frame_codec.h"
#include "transport/nostr_transport.h"
#include "transport/transport_fixture.h"
#include "transport/transport_manager.h"
#include "transport/wifi_direct_transport.h"

namespace kestrane::ffi {
namespace {


using core::TransportType;
using protocol::TransportStatus;

// Builds handles from small configurations and checks which transports the manager holds, under
// which id and in which status. Tests play the host: they report carrier and peer changes,
// register callbacks and pull queued frames, then read the results from the event queue or from
// the owners behind the inner lock. MLS initialisation is the turning point, since it replaces the
// first transports with ones carrying the identity's address and adds Nostr. The BLE tests share
// global counters with a C callback table, which the fixture resets.
constexpr TransportType kKinds[] = {TransportType::Ble, TransportType::WifiDirect, TransportType::Internet,
                                    TransportType::Reticulum, TransportType::Nostr};

// Uses EXPECT because a function returning a value cannot use ASSERT; the failure's message is
// recorded before value() is called on it.
ObjectRef<Kestrane> build(const FfiConfig& config) {
  auto made = Kestrane::construct_new(config);
  EXPECT_TRUE(made) << (made ? "" : made.error().message());
  return std::move(made).value();
}

// Tries the concrete transport types in turn, as the link is handed out through its base type. A
// link that is none of the three gives an empty text, which then fails the caller's comparison
// with a real id.
std::string local_id_of(protocol::TransportLink& t) {
  if (auto* ble = transport::transport_as<transport::BleTransport>(&t)) return ble->local_id();
  if (auto* wifi = transport::transport_as<transport::WifiDirectTransport>(&t)) return wifi->local_id();
  if (auto* framed = transport::transport_as<transport::ConfirmedFrameTransport>(&t)) return framed->local_id();
  return "";
}

TEST(HandleTransports, ConstructionBuildsExactlyTheEnabledTransports) {
  struct Case {
    bool ble, wifi_direct, internet, reticulum, nostr;
  };
  // Four transports are tried alone, then all five, then Nostr alone, then a mix. Nostr alone must
  // leave the manager with none of the five kinds.
  const Case cases[] = {
      {true, false, false, false, false}, {false, true, false, false, false}, {false, false, true, false, false},
      {false, false, false, true, false}, {true, true, true, true, true},     {false, false, false, false, true},
      {true, false, true, false, true},
  };
  for (const Case& c : cases) {
    FfiConfig config = testing::valid_config();
    config.enable_ble = c.ble;
    config.enable_wifi_direct = c.wifi_direct;
    config.enable_internet = c.internet;
    config.enable_reticulum = c.reticulum;
    config.enable_nostr = c.nostr;
    auto handle = build(config);
    // Declared after the handle, so the guard is destroyed first and the lock is released while
    // the handle still exists.
    auto inner = handle->lock_inner_recovering();
    auto& manager = inner->owners().transports;
    // Nostr waits for the MLS identity.
    const bool expected[] = {c.ble, c.wifi_direct, c.internet, c.reticulum, false};
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
      SCOPED_TRACE(::testing::Message() << "case " << (&c - cases) << ", kind " << static_cast<int>(kKinds[i]));
      auto t = manager.get_transport(kKinds[i]);
      // Compares presence both ways: a missing enabled transport fails, and so does an extra one
      // that was not asked for.
      ASSERT_EQ(t != nullptr, expected[i]);
      if (!t) continue;
      EXPECT_EQ(local_id_of(*t), "alice");
      // Being built does not make a transport usable: it stays Unavailable until something reports
      // or sets a status.
      EXPECT_EQ(t->status(), TransportStatus::Unavailable);
    }
  }
}

TEST(HandleTransports, TheRouterFollowsPreferInternet) {
  for (bool prefer : {false, true}) {
    FfiConfig config = testing::valid_config();
    config.prefer_internet = prefer;
    auto handle = build(config);
    auto inner = handle->lock_inner_recovering();
    // The cast proves that the manager runs the real DorsRouter, and gives access to its
    // configuration, where prefer_internet appears as prefer_online.
    auto* dors = dynamic_cast<router::DorsRouter*>(&inner->owners().transports.router());
    ASSERT_NE(dors, nullptr);
    EXPECT_EQ(dors->config().prefer_online, prefer);
  }
}

// The host's BLE callback table, counting its calls; a flag makes it fail.
std::atomic<int> g_ble_calls{0};
std::atomic<bool> g_ble_fails{false};
// Written by the callback and read by the test afterwards; it stays false if the callback never
// ran or g_handle was null.
std::atomic<bool> g_inner_was_free{false};
// Not an owner: it lets the captureless callback reach the handle under test, and is null outside
// the fixture's tests.
Kestrane* g_handle = nullptr;

void on_fragments_available(uint64_t, void*, KestraneCallStatus* status) {
  ++g_ble_calls;
  // The inner lock is free: a diagnostics read shows no holder.
  g_inner_was_free = g_handle != nullptr && !g_handle->protocol_lock_diagnostics().locked;
  // The failure is reported through the status, as a code with a text, because the callback
  // returns nothing. The call has been counted by then, so a failing call still shows in
  // g_ble_calls.
  if (g_ble_fails) {
    status->code = 2;
    status->error_buf = buffer_from(std::string_view("host broke"));
  }
}

// The first two entries manage no resource: the tests wrap bare numbers such as 1 and 2, so there
// is nothing to release or duplicate.
const KestraneVTableBleTransportCallback kBleTable = {[](uint64_t) {}, [](uint64_t h) { return h; },
                                                      on_fragments_available};

struct BleCallbackFixture : ::testing::Test {
  std::optional<ObjectRef<Kestrane>> ref;
  Kestrane* handle = nullptr;

  void SetUp() override {
    // The table is registered before any test wraps a callback. The counters and flags after it
    // are globals that outlive a test, so they are reset here.
    hostbind_kestrane_hostbind_fn_init_callback_vtable_bletransportcallback(&kBleTable);
    g_ble_calls = 0;
    g_ble_fails = false;
    g_inner_was_free = false;
    FfiConfig config = testing::valid_config();
    config.enable_ble = true;
    ref.emplace(build(config));
    handle = &**ref;
    g_handle = handle;
  }
  // Runs before the fixture's members are destroyed, so g_handle never points at a dead handle
  // when a later test calls back.
  void TearDown() override { g_handle = nullptr; }

  // Queues one message for a BLE link peer, as the core's send path does.
  void queue_on_ble(std::uint8_t n) {
    const int before = g_ble_calls;
    // The guard lives to the end of this function. The count must not move while it is held; the
    // notification goes out as it is released, so callers check g_ble_calls after queue_on_ble
    // returns.
    auto inner = handle->lock_inner_recovering();
    auto t = inner->owners().transports.get_transport(TransportType::Ble);
    auto* ble = transport::transport_as<transport::BleTransport>(t.get());
    // Sets up by hand what the radio would report, a usable link and a known peer, so that the
    // send has somewhere to go. Doing it on every call also covers a transport that was newly
    // rebuilt.
    ble->set_status(TransportStatus::Available);
    ble->peer_discovered(transport::BlePeer{"link-1", -60});
    ASSERT_TRUE(ble->send_to_peer("link-1", transport::testing::message_to("bob", n)));
    EXPECT_EQ(g_ble_calls, before) << "called under the inner lock";
  }
};

TEST_F(BleCallbackFixture, QueuedDataCallsTheHostOnceTheInnerLockIsFree) {
  queue_on_ble(1);
  EXPECT_EQ(g_ble_calls, 0) << "no callback set yet";
  handle->set_ble_transport_callback(BleTransportCallback::wrap(1));
  queue_on_ble(2);
  // One call, not two: message 1 was queued with no callback set, and it is not announced late
  // when one arrives.
  EXPECT_EQ(g_ble_calls, 1);
  EXPECT_TRUE(g_inner_was_free);
  // A second callback replaces the first; each queued message notifies once.
  handle->set_ble_transport_callback(BleTransportCallback::wrap(2));
  queue_on_ble(3);
  EXPECT_EQ(g_ble_calls, 2);
}

TEST_F(BleCallbackFixture, AFailingCallbackCostsOnlyItsNotification) {
  handle->set_ble_transport_callback(BleTransportCallback::wrap(1));
  // The first notification fails and the second succeeds. The count still reaches 2, so one error
  // does not unhook the callback.
  g_ble_fails = true;
  queue_on_ble(1);
  EXPECT_EQ(g_ble_calls, 1);
  g_ble_fails = false;
  queue_on_ble(2);
  EXPECT_EQ(g_ble_calls, 2);
  // Both messages are still waiting for the host to pull.
  auto inner = handle->lock_inner_recovering();
  auto t = inner->owners().transports.get_transport(TransportType::Ble);
  auto* ble = transport::transport_as<transport::BleTransport>(t.get());
  for (int i = 0; i < 2; ++i) {
    // The result has two layers: the pull itself succeeded, and it produced a fragment rather than
    // finding the queue empty.
    auto fragment = ble->get_next_fragment();
    ASSERT_TRUE(fragment);
    ASSERT_TRUE(fragment->has_value());
    EXPECT_EQ((*fragment)->target, "link-1");
  }
}

TEST_F(BleCallbackFixture, PullingGivesEachFragmentWithItsPeer) {
  queue_on_ble(1);
  auto packet = handle->ble_get_next_fragment();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->peer_id, "link-1");
  EXPECT_FALSE(packet->data.empty());
}

// Every event text the handle has queued, in order.
std::vector<std::string> drain(Kestrane& h) {
  // Polling consumes the events, so tests also call this just to discard earlier ones before the
  // step they measure.
  std::vector<std::string> out;
  while (auto e = h.poll_event()) out.push_back(*e);
  return out;
}

TEST(HandleTransports, CarrierReportsRaiseOneSwitchPerEdge) {
  FfiConfig config = testing::valid_config();
  config.enable_reticulum = true;
  auto handle = build(config);
  // Takes the lock for a single read and drops it on return, so the handle's own methods can be
  // called between reads.
  auto status_of = [&](TransportType kind) {
    auto inner = handle->lock_inner_recovering();
    return inner->owners().transports.get_transport(kind)->status();
  };
  drain(*handle);
  ASSERT_TRUE(handle->internet_status_changed(true));
  // A repeated report is no edge: the count of one below covers both calls together.
  ASSERT_TRUE(handle->internet_status_changed(true));
  EXPECT_EQ(status_of(TransportType::Internet), TransportStatus::Available);
  auto up = drain(*handle);
  EXPECT_EQ(std::count(up.begin(), up.end(),
                       R"({"type":"transport_switched","from":null,"to":"Internet","reason":"Connected to relay server"})"),
            1);
  ASSERT_TRUE(handle->internet_status_changed(false));
  ASSERT_TRUE(handle->internet_status_changed(false));
  // A lost carrier ends as Disconnected, distinct from the Unavailable a transport starts with.
  EXPECT_EQ(status_of(TransportType::Internet), TransportStatus::Disconnected);
  auto down = drain(*handle);
  // The two edges are not mirror images: going up has a JSON null as its origin, while going down
  // has the text "None" as its target.
  EXPECT_EQ(std::count(down.begin(), down.end(),
                       R"({"type":"transport_switched","from":"Internet","to":"None","reason":"Disconnected from relay server"})"),
            1);
  ASSERT_TRUE(handle->reticulum_status_changed(true));
  EXPECT_EQ(status_of(TransportType::Reticulum), TransportStatus::Available);
  auto reticulum = drain(*handle);
  EXPECT_EQ(std::count(reticulum.begin(), reticulum.end(),
                       R"({"type":"transport_switched","from":null,"to":"Reticulum","reason":"Connected to Reticulum daemon"})"),
            1);
}

// The Wi-Fi Direct link reports its edges by the count of connected peers:
// one event when it rises from zero, one when it falls back, none between.
TEST(HandleTransports, WifiDirectLinkEdgesFollowThePeerCount) {
  FfiConfig config = testing::valid_config();
  config.enable_wifi_direct = true;
  auto handle = build(config);
  const std::string up =
      R"({"type":"transport_switched","from":null,"to":"WiFiDirect","reason":"Connected to a Wi-Fi Direct peer"})";
  const std::string down =
      R"({"type":"transport_switched","from":"WiFiDirect","to":"None","reason":"No Wi-Fi Direct peer is connected"})";
  // Drains the whole queue but keeps two event types. Since each call empties the queue, every
  // expectation below covers just the steps since the previous call.
  auto switches = [&] {
    std::vector<std::string> out;
    for (const std::string& e : drain(*handle))
      if (e.find("transport_switched") != std::string::npos || e.find("neighbor_lost") != std::string::npos)
        out.push_back(e);
    return out;
  };
  drain(*handle);
  ASSERT_TRUE(handle->wifi_direct_status_changed(true));
  // The link being up is not enough: with zero peers connected there is no edge to report.
  EXPECT_TRUE(switches().empty());
  ASSERT_TRUE(handle->wifi_direct_peer_connected("p1"));
  EXPECT_EQ(switches(), std::vector<std::string>{up});
  // The connected set goes from {p1} to {p1, p2}. Repeating p1, connecting an empty id and
  // dropping an unknown one change nothing, and removing p1 leaves {p2}, so the sole event is the
  // loss of p1.
  ASSERT_TRUE(handle->wifi_direct_peer_connected("p2"));
  ASSERT_TRUE(handle->wifi_direct_peer_connected("p1"));
  ASSERT_TRUE(handle->wifi_direct_peer_connected(""));
  ASSERT_TRUE(handle->wifi_direct_peer_disconnected("never-there"));
  ASSERT_TRUE(handle->wifi_direct_peer_disconnected("p1"));
  EXPECT_EQ(switches(), std::vector<std::string>{R"({"type":"neighbor_lost","peer_id":"p1"})"});
  ASSERT_TRUE(handle->wifi_direct_peer_disconnected("p2"));
  // The set is now empty, so the down edge appears, ahead of the peer's own loss. Had the repeated
  // p1 or the empty id been counted, the total would still be above zero and no edge would come.
  EXPECT_EQ(switches(), (std::vector<std::string>{down, R"({"type":"neighbor_lost","peer_id":"p2"})"}));

  // The link going down with peers connected: one edge, then each peer lost.
  ASSERT_TRUE(handle->wifi_direct_peer_connected("p3"));
  ASSERT_TRUE(handle->wifi_direct_peer_connected("p4"));
  // Throws away the up edge that p3 caused, so that the next batch holds the link's fall alone.
  switches();
  ASSERT_TRUE(handle->wifi_direct_status_changed(false));
  auto gone = switches();
  // One down edge plus the losses of p3 and p4 make three. Only the edge's place is checked; the
  // order of the two peers is left open.
  ASSERT_EQ(gone.size(), 3u);
  EXPECT_EQ(gone[0], down);
  // A peer reported while the link is down shows only when the link comes up.
  ASSERT_TRUE(handle->wifi_direct_peer_connected("p5"));
  EXPECT_TRUE(switches().empty());
  ASSERT_TRUE(handle->wifi_direct_status_changed(true));
  EXPECT_EQ(switches(), std::vector<std::string>{up});
}

TEST(HandleTransports, WithoutBleTheBleMethodsDoNothing) {
  auto handle = build(testing::valid_config());  // Internet only
  EXPECT_FALSE(handle->ble_get_next_fragment());
  EXPECT_TRUE(handle->ble_set_peer_mtu("link-1", 100));
  // The id is checked even with BLE off: a proper id is accepted without effect, an empty one is
  // refused.
  auto empty = handle->ble_set_peer_mtu("", 300);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "Invalid argument: Peer ID cannot be empty");
  EXPECT_TRUE(handle->ble_clear_peer_mtu("link-1"));
  EXPECT_EQ(handle->ble_fragment_fallback_count(), 0u);
  EXPECT_EQ(handle->ble_recipient_not_among_peers_count(), 0u);
  EXPECT_EQ(handle->ble_undersized_mtu_reports(), 0u);
}

TEST(HandleTransports, ACallbackForASwitchedOffTransportIsOnlyStored) {
  // This test does not use the fixture, so it registers the table itself and clears a count that
  // earlier tests may have left.
  hostbind_kestrane_hostbind_fn_init_callback_vtable_bletransportcallback(&kBleTable);
  g_ble_calls = 0;
  auto handle = build(testing::valid_config());  // Internet only
  handle->set_ble_transport_callback(BleTransportCallback::wrap(1));
  handle->set_reticulum_transport_callback(ReticulumTransportCallback::wrap(1));
  handle->set_nostr_transport_callback(NostrTransportCallback::wrap(1));
  auto inner = handle->lock_inner_recovering();
  EXPECT_EQ(inner->owners().transports.get_transport(TransportType::Ble), nullptr);
  EXPECT_EQ(g_ble_calls, 0);
}

// Fresh store roots for one test.
struct StoreRoots {
  // Both stores sit under the one scratch root and the key is the same 32 bytes each time, so
  // calling this again on the same object reopens the same stores.
  std::expected<void, FfiError> initialise(Kestrane& h) const {
    return h.initialize_mls_with_file_stores((root / "mls").string(), (root / "state").string(), base::Bytes(32, 9));
  }
  kestrane::testing::ScratchDir root{"kestrane-wiring"};
};

TEST_F(BleCallbackFixture, MlsInitialisationRebuildsUnderTheAddressAndReattaches) {
  handle->set_ble_transport_callback(BleTransportCallback::wrap(1));
  std::shared_ptr<protocol::TransportLink> before;
  {
    auto inner = handle->lock_inner_recovering();
    before = inner->owners().transports.get_transport(TransportType::Ble);
    // Marks the old transport Available, so that finding Unavailable after initialisation shows a
    // fresh one in its place.
    transport::transport_as<transport::BleTransport>(before.get())->set_status(TransportStatus::Available);
  }
  StoreRoots roots;
  ASSERT_TRUE(roots.initialise(*handle));
  std::string address;
  {
    auto inner = handle->lock_inner_recovering();
    address = inner->owners().installation.local_user_id();
    for (TransportType kind : {TransportType::Ble, TransportType::Internet}) {
      auto t = inner->owners().transports.get_transport(kind);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(local_id_of(*t), address);
      EXPECT_EQ(t->status(), TransportStatus::Unavailable);
    }
    // Comparing pointers is sound because `before` still owns the old transport: its memory cannot
    // be reused for the new one.
    EXPECT_NE(inner->owners().transports.get_transport(TransportType::Ble), before);
  }
  EXPECT_EQ(address.size(), 44u);
  // The callback set before initialisation reaches the new transport.
  queue_on_ble(1);
  // The test never sets the callback again, so this call proves that the rebuild attached the
  // stored one.
  EXPECT_EQ(g_ble_calls, 1);
  // Once built, a second call builds nothing.
  auto built = handle->lock_inner_recovering()->owners().transports.get_transport(TransportType::Ble);
  ASSERT_TRUE(roots.initialise(*handle));
  EXPECT_EQ(handle->lock_inner_recovering()->owners().transports.get_transport(TransportType::Ble),
            built);
}

// With Nostr switched on, MLS initialisation builds its transport under the
// identity's address beside the others and hands it to the Nostr module,
// which installs the per-install signing key.
TEST(HandleTransports, EnablingNostrBuildsItsTransportUnderTheAddress) {
  FfiConfig config = testing::valid_config();
  config.enable_ble = true;
  config.enable_nostr = true;
  auto handle = build(config);
  EXPECT_FALSE(handle->nostr_get_public_key().has_value());
  StoreRoots roots;
  ASSERT_TRUE(roots.initialise(*handle));
  {
    auto inner = handle->lock_inner_recovering();
    const std::string address = inner->owners().installation.local_user_id();
    auto link = inner->owners().transports.get_transport(TransportType::Nostr);
    auto* nostr = transport::transport_as<transport::NostrTransport>(link.get());
    ASSERT_NE(nostr, nullptr);
    EXPECT_EQ(nostr->own_address_text(), address);
    ASSERT_NE(handle->nostr_discovery(), nullptr);
    // The module and the manager must share one object: a key installed through the module would
    // otherwise not reach the transport that sends.
    EXPECT_EQ(handle->nostr_discovery()->transport().get(), nostr);
    EXPECT_TRUE(handle->nostr_discovery()->signing_secret_settled());
    EXPECT_EQ(local_id_of(*inner->owners().transports.get_transport(TransportType::Ble)), address);
  }
  auto key = handle->nostr_get_public_key();
  ASSERT_TRUE(key.has_value());
  // A Nostr public key is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(key->size(), 64u);
}

// A Nostr frame that decodes but is refused (an unsigned control message
// naming some address as its sender) makes nobody a neighbour: the sender a
// frame names counts only once the frame was admitted.
TEST(HandleTransports, ANostrFrameMakesItsSenderANeighbourOnlyOnceAdmitted) {
  FfiConfig config = testing::valid_config();
  config.enable_nostr = true;
  auto handle = build(config);
  StoreRoots roots;
  ASSERT_TRUE(roots.initialise(*handle));
  ASSERT_TRUE(handle->start());
  const std::string self = handle->lock_inner_recovering()->owners().installation.local_user_id();
  base::AddressBytes claimed{};
  claimed.fill(7);
  base::FakeEnv env;
  core::MessageBuilder b(core::UserId::parse(base::encode_address(claimed)).value(), core::UserId::parse(self).value(),
                         core::AppId::parse("com.example.app").value());
  b.content("__MLS_KEY_PKG__{}");
  const core::Message forged = std::move(b).build(env);
  const base::Bytes frame = transport::encode_transport_frame(forged).value();
  drain(*handle);
  // The host's call succeeds although the frame is refused: refusal shows in what the handle does,
  // not as an error to the host.
  ASSERT_TRUE(handle->nostr_message_received("ab", frame));
  for (const std::string& e : drain(*handle)) EXPECT_EQ(e.find("neighbor_discovered"), std::string::npos) << e;
}

// Carries Wi-Fi Direct frames between the two handles and ticks both until nothing moves.
void settle_wifi_pair(Kestrane& a, const std::string& a_addr, Kestrane& b, const std::string& b_addr) {
  // Stops after three quiet rounds in a row, because process() can queue new frames after a round
  // that moved none. With 2, 0, 1, 0, 0, 0 frames moved, quiet runs 0, 1, 0, 1, 2, 3 and the loop
  // ends after six rounds. The cap of 60 stops a pair that never settles.
  for (int round = 0, quiet = 0; round < 60 && quiet < 3; ++round) {
    std::size_t moved = 0;
    for (auto [from, from_addr, to] : {std::tuple{&a, a_addr, &b}, std::tuple{&b, b_addr, &a}}) {
      while (auto frame = from->wifi_direct_get_next_message()) {
        // A failure here returns from this helper alone, not from the test; the caller's check of
        // the session state comes after it.
        ASSERT_TRUE(to->wifi_direct_message_received(from_addr, frame->data));
        ++moved;
      }
    }
    for (Kestrane* h : {&a, &b}) {
      (void)h->process();
      (void)drain(*h);
    }
    quiet = moved == 0 ? quiet + 1 : 0;
  }
}

// Anyone can announce a Nostr key, so a full key map keeps the peers holding
// a session. A restart restores the keys and must restore that standing too:
// a flood of throwaway announcements afterwards leaves the confirmed peer's key.
TEST(HandleTransports, AfterARestartAConfirmedPeersNostrKeyOutlastsAFlood) {
  // Declared before the handles so that the directory outlives them: locals are destroyed in
  // reverse order.
  kestrane::testing::ScratchDir root("kestrane-nostr-key-marks");
  FfiConfig alice_config = testing::sealed_wifi_direct_config("alice");
  FfiConfig bob_config = testing::sealed_wifi_direct_config("bob");
  alice_config.enable_nostr = bob_config.enable_nostr = true;
  std::optional<ObjectRef<Kestrane>> alice(testing::started_sealed_handle(alice_config, root.path() / "alice"));
  std::optional<ObjectRef<Kestrane>> bob(testing::started_sealed_handle(bob_config, root.path() / "bob"));
  const std::string alice_addr = (*alice)->local_address().value();
  const std::string bob_addr = (*bob)->local_address().value();
  ASSERT_TRUE((*alice)->wifi_direct_peer_connected(bob_addr));
  ASSERT_TRUE((*bob)->wifi_direct_peer_connected(alice_addr));
  settle_wifi_pair(**alice, alice_addr, **bob, bob_addr);
  // The precondition for the rest: bob must hold a confirmed session with alice before the
  // restart, or her key would have no standing to restore.
  ASSERT_EQ((*bob)->get_establishment_state(alice_addr).value(), SessionReadiness::SessionConfirmed);

  // The reset must come first. emplace evaluates its argument before destroying the old value, so
  // without it two handles would be open on bob's directory at once.
  bob.reset();
  bob.emplace(testing::started_sealed_handle(bob_config, root.path() / "bob"));
  std::shared_ptr<transport::NostrTransport> nostr = (*bob)->nostr_discovery()->transport();
  ASSERT_NE(nostr, nullptr);
  auto holds_alice = [&] {
    const std::vector<std::string> users = nostr->peer_key_users();
    return std::find(users.begin(), users.end(), alice_addr) != users.end();
  };
  ASSERT_TRUE(holds_alice()) << "the restart restores alice's announced key";
  const std::string throwaway_key(64, 'c');
  // Twice the capacity forces evictions whatever was stored before. The entries differ by user
  // name, though they all carry the same key.
  for (std::size_t i = 0; i < 2 * transport::kNostrPeerKeyCapacity; ++i)
    nostr->set_peer_key("throwaway-" + std::to_string(i), throwaway_key);
  // Shows that the map really filled up, so alice's key did not survive merely because there was
  // room left.
  EXPECT_EQ(nostr->peer_key_count(), transport::kNostrPeerKeyCapacity);
  EXPECT_TRUE(holds_alice()) << "the flood pushed out the key of a peer holding a session";
}

}  // namespace
}  // namespace kestrane::ffi
