/*
 * Checks how the manager picks a transport for a message, falls back when a send fails, and
 * reports its decisions. The fixture's tests register scripted transports, set their metrics and
 * outcomes, then call the manager and read back the events, the router's failure counts and the
 * last transport used. Manager, registry and router work on shared state, so one send affects how
 * the next is judged and the order of calls within a test matters. Ranking happens inside the
 * send, so metrics and outcomes must be in place before it.
 */
#include "protocol_api/event/transport_events.h"
#include "transport/transport_manager.h"

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "base/log.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/event/protocol_event.h"
#include "transport/scripted_transport.h"
#include "transport/transport_fixture.h"

namespace kestrane::transport {
namespace {

using protocol::DorsEscalationPhase;
using protocol::DorsEscalationReason;
using protocol::DorsReasonCode;
using protocol::ProtocolEvent;
using testing::message_to;
using testing::ScriptedTransport;
using K = TransportType;
namespace ev = protocol::event;

// The members depend on each other in declaration order: `env` feeds the router, the registry owns
// the router, and the manager is handed both. The unchecked cast to `DorsRouter` holds because the
// registry is built with exactly that type one line earlier.
struct ManagerFixture : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  protocol::TransportRegistry registry{std::make_unique<router::DorsRouter>(env, protocol::host_default_config().dors)};
  TransportManager manager{env, registry, static_cast<router::DorsRouter&>(registry.router())};
  std::vector<ProtocolEvent> events;
  std::vector<protocol::RoutingReport> records;

  void SetUp() override {
    // The sink appends to `events` through `this`. Nothing empties the list between sends, so a
    // test that wants only the later events clears it first.
    registry.set_event_sink(std::make_shared<protocol::EventSink>([this](ProtocolEvent e) { events.push_back(e); }));
  }
  // The returned pointer shares the object with the registry, so metrics, status or outcomes
  // changed after this call still count for the next send.
  std::shared_ptr<ScriptedTransport> add(K kind, TransportStatus s = TransportStatus::Available) {
    auto t = std::make_shared<ScriptedTransport>(kind, s);
    registry.add_transport(kind, t);
    return t;
  }
  std::vector<protocol::EventKind> kinds() const {
    std::vector<protocol::EventKind> out;
    for (const auto& e : events) out.push_back(e.kind());
    return out;
  }
  // Index and type must both match: `at` throws when there are too few events, and `get` yields
  // null for another event type. Read the result before clearing `events` or sending again, since
  // either can invalidate it.
  template <class E>
  const E& event(std::size_t i) const {
    const E* e = events.at(i).get<E>();
    EXPECT_NE(e, nullptr) << i;
    return *e;
  }
};

// BLE scores 96.25 with a strong signal; Wi-Fi Direct 62.75 without bandwidth.
TransportMetrics strong_ble() {
  TransportMetrics m;
  m.rssi_dbm = -50;
  return m;
}
TransportMetrics slow_wifi() {
  TransportMetrics m;
  m.bandwidth_bps = 0;
  return m;
}

TEST_F(ManagerFixture, NothingAvailable) {
  add(K::Ble, TransportStatus::Unavailable);
  auto r = manager.send(message_to("bob"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Transport error: Transport not available: No available transport");
  // With no usable transport the send stops before scoring, so not even a score event is emitted.
  EXPECT_TRUE(events.empty());
}

TEST_F(ManagerFixture, PrimarySuccessEvents) {
  // Wi-Fi Direct is registered first and still loses, which shows that the score decides and not
  // the order of registration. BLE also comes first in the reported scores.
  add(K::WifiDirect);
  auto ble = add(K::Ble);
  ble->metrics_ = strong_ble();
  ASSERT_TRUE(manager.send(message_to("bob")));
  ASSERT_EQ(kinds(), (std::vector<protocol::EventKind>{protocol::EventKind::DorsScoreUpdated,
                                                       protocol::EventKind::DorsTransportSelected,
                                                       protocol::EventKind::DorsTransportSwitched}));
  const auto& scores = event<ev::DorsScoreUpdated>(0).scores;
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0].first, "ble");
  EXPECT_NEAR(scores[0].second, 96.25f, 1e-3);
  const auto& selected = event<ev::DorsTransportSelected>(1);
  // `from` is empty because no transport had been used before this send.
  EXPECT_FALSE(selected.from);
  EXPECT_EQ(selected.transport, "ble");
  EXPECT_EQ(selected.reason_code, DorsReasonCode::InitialSelection);
  EXPECT_NEAR(selected.score, 96.25f, 1e-3);
  const auto& switched = event<ev::DorsTransportSwitched>(2);
  EXPECT_FALSE(switched.from);
  EXPECT_EQ(switched.to, "ble");
  EXPECT_EQ(switched.reason_code, DorsReasonCode::PrimarySuccess);
  EXPECT_FALSE(switched.reason_detail);
  EXPECT_EQ(registry.last_transport(), K::Ble);
  EXPECT_EQ(ble->sent.size(), 1u);

  events.clear();
  ASSERT_TRUE(manager.send(message_to("bob", 2)));
  // The second send stays on BLE, so there is a score event and a selection but no switch. The
  // selection reason also moves from InitialSelection to PrimarySelected, now that a previous
  // transport exists.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(event<ev::DorsTransportSelected>(1).reason_code, DorsReasonCode::PrimarySelected);
  EXPECT_EQ(event<ev::DorsTransportSelected>(1).from, "ble");
}

TEST_F(ManagerFixture, PreviousGoneGivesCurrentUnavailable) {
  auto ble = add(K::Ble);
  ASSERT_TRUE(manager.send(message_to("bob")));
  // The first send made BLE the current transport. Taking it away before the second send makes the
  // reason CurrentUnavailable instead of PrimarySuccess, although the send on Wi-Fi Direct works
  // at the first attempt.
  ble->set_status(TransportStatus::Disconnected);
  add(K::WifiDirect);
  events.clear();
  ASSERT_TRUE(manager.send(message_to("bob", 2)));
  const auto& switched = event<ev::DorsTransportSwitched>(2);
  EXPECT_EQ(switched.from, "ble");
  EXPECT_EQ(switched.to, "wifiDirect");
  EXPECT_EQ(switched.reason_code, DorsReasonCode::CurrentUnavailable);
}

TEST_F(ManagerFixture, BleFailureFallsBackToWifiAsAnEscalation) {
  auto ble = add(K::Ble);
  ble->metrics_ = strong_ble();
  auto wifi = add(K::WifiDirect);
  wifi->metrics_ = slow_wifi();
  // BLE outranks Wi-Fi Direct by 96.25 to 62.75, so it is tried first and uses up this failure.
  // Wi-Fi Direct has nothing scripted and therefore succeeds.
  ble->fail_next(TransportError::Kind::SendFailed);
  base::log::CaptureSink logs;
  ASSERT_TRUE(manager.send(message_to("bob")));
  EXPECT_EQ(manager.dors().failure_count(K::Ble), 1u);
  EXPECT_EQ(manager.dors().current(), K::WifiDirect);
  EXPECT_EQ(registry.last_transport(), K::WifiDirect);
  ASSERT_EQ(logs.with_message("Primary transport send failed, trying fallback").size(), 1u);
  EXPECT_EQ(*logs.with_message("Primary transport send failed, trying fallback")[0].field("transport"), "BLE");
  // Scores, selection, switch, and then the applied escalation. One BLE failure does not reach the
  // retry threshold, so no Triggered event is among them.
  ASSERT_EQ(events.size(), 4u);
  const auto& switched = event<ev::DorsTransportSwitched>(2);
  EXPECT_EQ(switched.to, "wifiDirect");
  EXPECT_EQ(switched.reason_code, DorsReasonCode::EscalationApplied);
  EXPECT_EQ(switched.reason_detail, "primary send failed, fallback succeeded");
  const auto& applied = event<ev::DorsEscalationTriggered>(3);
  EXPECT_EQ(applied.phase, DorsEscalationPhase::Applied);
  EXPECT_EQ(applied.from, "ble");
  EXPECT_EQ(applied.to, "wifiDirect");
  EXPECT_EQ(applied.reason_code, DorsEscalationReason::FallbackSuccess);
  EXPECT_EQ(applied.reason_detail, "primary BLE send failed, fallback to WiFi succeeded");
}

// An unreachable peer says nothing about the health of the transport, so the failure count stays
// at 0 and the caller gets the original text. A SendFailed is treated differently: it counts as a
// failure, and with no fallback left the caller gets a summary listing what was tried.
TEST_F(ManagerFixture, PeerNotReachableIsPassedOnUntouched) {
  auto ble = add(K::Ble);
  ble->fail_next(TransportError::Kind::PeerNotReachable, "BLE: no connected peer for recipient bob");
  auto r = manager.send(message_to("bob"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Transport error: Peer not reachable: BLE: no connected peer for recipient bob");
  EXPECT_EQ(manager.dors().failure_count(K::Ble), 0u);

  ble->fail_next(TransportError::Kind::SendFailed);
  r = manager.send(message_to("bob", 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Transport error: Send failed: All transports failed (tried [BLE])");
  EXPECT_EQ(manager.dors().failure_count(K::Ble), 1u);
}

TEST_F(ManagerFixture, FallbackKeepsTheLastError) {
  auto ble = add(K::Ble);
  ble->metrics_ = strong_ble();
  auto wifi = add(K::WifiDirect);
  wifi->metrics_ = slow_wifi();
  auto net = add(K::Reticulum);
  // The letters show which error survives. The walk meets "a" on BLE, "c" on Reticulum and "b" on
  // Wi-Fi Direct, and the last one is returned.
  ble->fail_next(TransportError::Kind::SendFailed, "a");
  wifi->fail_next(TransportError::Kind::PeerNotReachable, "b");
  net->fail_next(TransportError::Kind::SendFailed, "c");
  base::log::CaptureSink logs;
  auto r = manager.send(message_to("bob"));
  ASSERT_FALSE(r);
  // Ranked BLE, Reticulum, Wi-Fi Direct: the walk ends on Wi-Fi Direct.
  EXPECT_EQ(r.error().display(), "Transport error: Peer not reachable: b");
  EXPECT_EQ(logs.with_message("Fallback transport send failed, trying next").size(), 1u);
  // The rule for unreachable peers holds on fallbacks too: Wi-Fi Direct keeps a count of 0 while
  // Reticulum's SendFailed is counted.
  EXPECT_EQ(manager.dors().failure_count(K::WifiDirect), 0u);
  EXPECT_EQ(manager.dors().failure_count(K::Reticulum), 1u);
  // No transport delivered the message, so none is recorded as the last one used.
  EXPECT_FALSE(registry.last_transport());
}

TEST_F(ManagerFixture, TriggeredEscalationsOncePerReasonPerWindow) {
  auto ble = add(K::Ble);
  ble->metrics_ = strong_ble();
  auto wifi = add(K::WifiDirect);
  wifi->metrics_ = slow_wifi();
  // Applied escalations use the same event type, so the phase has to be checked to pick out the
  // Triggered ones.
  auto triggered = [&] {
    std::vector<DorsEscalationReason> out;
    for (const auto& e : events)
      if (auto* t = e.get<ev::DorsEscalationTriggered>(); t && t->phase == DorsEscalationPhase::Triggered)
        out.push_back(t->reason_code);
    return out;
  };
  // Each scripted failure serves one send, so this must be called again before every send. With
  // both transports failing, no fallback can succeed and the sends return an error.
  auto fail_both = [&] {
    ble->fail_next(TransportError::Kind::SendFailed);
    wifi->fail_next(TransportError::Kind::SendFailed);
  };
  // Seeds the first failure by hand, so that the BLE failure in the next send is already the
  // second.
  manager.dors().record_failure(K::Ble);
  fail_both();
  EXPECT_FALSE(manager.send(message_to("bob")));  // BLE's second failure: retry threshold
  // Ten seconds later the same reason applies again, but it is still within the window, so the
  // list keeps a single RetryThreshold.
  env->advance_ms(10'000);
  fail_both();
  EXPECT_FALSE(manager.send(message_to("bob", 2)));
  EXPECT_EQ(triggered(), (std::vector<DorsEscalationReason>{DorsEscalationReason::RetryThreshold}));

  manager.dors().record_success(K::Ble);
  env->advance_ms(10'000);
  fail_both();
  core::Message urgent = message_to("bob", 3);
  // Lowers the fixture's ttl of 8 to 2, which brings in LowTtl as the new reason.
  urgent.ttl = 2;
  EXPECT_FALSE(manager.send(urgent));  // a different reason is reported at once
  EXPECT_EQ(triggered(), (std::vector<DorsEscalationReason>{DorsEscalationReason::RetryThreshold,
                                                           DorsEscalationReason::LowTtl}));
}

TEST_F(ManagerFixture, SendViaANamedTransport) {
  // A registered transport that is still Connecting is reported as not available, while one that
  // was never registered, like Reticulum below, is reported as not found.
  add(K::WifiDirect, TransportStatus::Connecting);
  auto r = manager.send_via(message_to("bob"), K::WifiDirect);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Transport WiFiDirect is not available");
  EXPECT_EQ(manager.send_via(message_to("bob"), K::Reticulum).error().display(), "Transport Reticulum not found");
  auto ble = add(K::Ble);
  // The first BLE call uses up this failure and returns its own text "x", not a summary of
  // transports tried. The same call then succeeds because the queue is empty.
  ble->fail_next(TransportError::Kind::SendFailed, "x");
  EXPECT_EQ(manager.send_via(message_to("bob"), K::Ble).error().display(), "Transport error: Send failed: x");
  ASSERT_TRUE(manager.send_via(message_to("bob"), K::Ble));
  EXPECT_EQ(registry.last_transport(), K::Ble);
  // Naming the transport skips scoring and selection, so no events appear, yet a success still
  // updates the last transport.
  EXPECT_TRUE(events.empty());
}

TEST_F(ManagerFixture, MeshPeersAndDirectLinks) {
  auto wifi = add(K::WifiDirect);
  auto ble = add(K::Ble);
  // The peer "both" is linked on two transports but is listed once, under Wi-Fi Direct. That entry
  // has no signal value, and BLE's -40 for the same peer is dropped.
  wifi->peers = {{"both", std::nullopt}, {"wifi-only", std::nullopt}};
  ble->peers = {{"both", -40}, {"ble-only", -60}};
  EXPECT_EQ(manager.mesh_link_peers(),
            (std::vector<MeshLinkPeer>{{"both", std::nullopt, K::WifiDirect},
                                       {"wifi-only", std::nullopt, K::WifiDirect},
                                       {"ble-only", -60, K::Ble}}));
  EXPECT_EQ(manager.direct_link_transport("both"), K::WifiDirect);
  EXPECT_EQ(manager.direct_link_transport("ble-only"), K::Ble);
  EXPECT_FALSE(manager.direct_link_transport("nobody"));
  // The direct link lookup does check the status: once Wi-Fi Direct is only Connecting, "both" is
  // reached over BLE instead.
  wifi->set_status(TransportStatus::Connecting);
  EXPECT_EQ(manager.direct_link_transport("both"), K::Ble);
  EXPECT_EQ(manager.mesh_link_peers().size(), 3u);  // status is not consulted here
}

TEST_F(ManagerFixture, ReceiveVisitsEveryTransport) {
  auto net = add(K::Internet);
  auto ble = add(K::Ble);
  // An error on one transport is logged and must not end the round, so the first call still
  // returns BLE's message.
  net->receive_error = TransportError(TransportError::Kind::ReceiveFailed, "boom");
  ble->inbound.push_back(message_to("me", 1));
  ble->inbound.push_back(message_to("me", 2));
  base::log::CaptureSink logs;
  auto first = manager.receive_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, K::Ble);
  EXPECT_EQ(logs.with_message("Transport receive error").size(), 1u);
  EXPECT_EQ(logs.with_message("TransportManager found message").size(), 1u);
  // The second call returns the other queued message even though the Internet error is still set.
  // The third finds nothing and returns empty.
  EXPECT_TRUE(manager.receive_next());
  EXPECT_FALSE(manager.receive_next());
}

TEST_F(ManagerFixture, WirePeersGetTheWireMark) {
  auto ble = add(K::Ble);
  // The mark belongs to the recipient and not to the transport: both messages go over the same BLE
  // link, and only the one to bob carries it.
  manager.set_wire_peer("bob", true);
  ASSERT_TRUE(manager.send(message_to("bob")));
  ASSERT_TRUE(manager.send(message_to("carol", 2)));
  EXPECT_TRUE(ble->sent[0].use_wire_frame);
  EXPECT_FALSE(ble->sent[1].use_wire_frame);
  manager.set_wire_peer("bob", false);
  // Once the peer is unmarked, there is no wire copy to make for it.
  EXPECT_FALSE(manager.wire_v1_copy(message_to("bob")));
}

TEST_F(ManagerFixture, ObservationsAndBatteryOverlay) {
  auto ble = add(K::Ble);
  auto wifi = add(K::WifiDirect);
  wifi->metrics_.battery_level = 70;
  // The first sample is taken as it is, 100 ms and 2 hops, and later samples are blended into it.
  manager.record_link_success(K::Ble, 100, 2);
  manager.record_link_success(K::Ble, 200, 4);
  // One failure beside the two successes gives a delivery ratio of 2/3.
  registry.record_link_failure(K::Ble);
  // The registry's battery level only fills a gap: BLE reports none and gets 20, while Wi-Fi
  // Direct keeps its own 70.
  registry.set_power_state(20, true);
  auto a = manager.available_transports();
  const TransportMetrics& m = a.at(K::Ble);
  EXPECT_EQ(m.messages_sent, 2u);
  EXPECT_EQ(m.messages_failed, 1u);
  EXPECT_NEAR(*m.delivery_ratio, 2.0f / 3.0f, 1e-6);
  EXPECT_EQ(m.latency_ms, 130u);  // 200 × 0.3 + 100 × 0.7
  EXPECT_NEAR(*m.link_quality, 2.4f, 1e-6);  // hop count 4 × 0.2 + 2 × 0.8
  EXPECT_EQ(m.battery_level, 20);
  EXPECT_TRUE(m.is_charging);
  EXPECT_EQ(a.at(K::WifiDirect).battery_level, 70);

  // Own and observed counts are not mixed. One non-zero count from the transport is enough to set
  // the observed ones aside, so `messages_sent` falls from 2 to 0.
  ble->metrics_.messages_failed = 3;  // the transport's own counts win
  EXPECT_EQ(manager.available_transports().at(K::Ble).messages_failed, 3u);
  EXPECT_EQ(manager.available_transports().at(K::Ble).messages_sent, 0u);
}

TEST_F(ManagerFixture, ObservationCountsAreHalvedPastTenThousand) {
  add(K::Ble);
  // 9,999 successes and one failure make exactly 10,000, which is still left alone. The second
  // failure brings the total to 10,001 and halves both counts with integer division: 9,999 becomes
  // 4,999 and 2 becomes 1.
  for (int i = 0; i < 9'999; ++i) manager.record_link_success(K::Ble, 10, 1);
  registry.record_link_failure(K::Ble);
  EXPECT_EQ(registry.link_stats().at(K::Ble).successes, 9'999u);
  registry.record_link_failure(K::Ble);
  EXPECT_EQ(registry.link_stats().at(K::Ble).successes, 4'999u);
  EXPECT_EQ(registry.link_stats().at(K::Ble).failures, 1u);
}

TEST_F(ManagerFixture, RoutingRecordsCarryTheBreakdown) {
  // The hook has to be set before the send whose records it should collect. It receives the same
  // three steps as the event sink: scores, selection, switch.
  registry.set_telemetry_hook(
      std::make_shared<protocol::RoutingReportHook>([this](protocol::RoutingReport r) { records.push_back(r); }));
  add(K::Ble);
  ASSERT_TRUE(manager.send(message_to("bob")));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].decision, protocol::RoutingDecision::ScoreUpdated);
  ASSERT_EQ(records[0].scores.size(), 1u);
  // The factors are optional, so their presence is asserted before the first one is read.
  ASSERT_TRUE(records[0].scores[0].factors);
  EXPECT_EQ((*records[0].scores[0].factors)[0], 50.0f);  // the signal factor
  EXPECT_EQ(records[0].at_ms, env->wall_clock_ms());
  EXPECT_EQ(records[1].decision, protocol::RoutingDecision::Selected);
  EXPECT_EQ(records[1].reason_code, 0);
  EXPECT_EQ(records[2].decision, protocol::RoutingDecision::Switched);
  EXPECT_EQ(records[2].chosen, K::Ble);
  EXPECT_EQ(records[2].reason_code, static_cast<std::uint8_t>(DorsReasonCode::PrimarySuccess));
}

// Scores from zero up are shown unchanged, while negative ones get 10,000 added and are cut off at
// 0: -200 shows as 9,800, and -12,000 would give -2,000 and shows as 0. A penalised score can
// therefore look higher than a normal one, so displayed values must not be used for ranking.
TEST(DisplayScore, PenalisedScores) {
  EXPECT_EQ(display_score(42.5f), 42.5f);
  EXPECT_EQ(display_score(-200.0f), 9'800.0f);
  EXPECT_EQ(display_score(-12'000.0f), 0.0f);
}

}  // namespace
}  // namespace kestrane::transport
