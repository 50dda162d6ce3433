/*
 * Fixes the numbers behind a transport's score: seven components from 0 to 100 and a total that
 * also takes in preferences and penalties. A golden table checks whole scores for typical cases,
 * and the smaller tests then isolate one component at a time at its edges. Scoring works from the
 * configuration, kind, metrics and message passed in, plus an optional history that fills in
 * absent figures. No state is carried from one call to the next, so the tests can run in any
 * order.
 */
#include "router/dors_score.h"

#include <gtest/gtest.h>

#include "core/message_fixture.h"
#include "protocol_api/config/protocol_config.h"

namespace kestrane::router {
namespace {

core::Message message(std::uint8_t ttl = 8, std::uint8_t hops = 0) {
  core::Message m = core::testing::example_message();
  m.ttl = ttl;
  m.hop_count = hops;
  return m;
}

// Carries the metadata entry that lifts Internet's demotion and shifts the totals of the other
// kinds.
core::Message prefers_internet_message() {
  core::Message m = message();
  m.metadata[kTransportPreferenceKey] = kPreferInternet;
  return m;
}

DorsConfig config() { return protocol::host_default_config().dors; }

// The expected scores are literals, not values computed by the code under test, so a change to a
// weight or default shows up here and must be entered by hand.
struct Golden {
  const char* name;
  TransportType kind;
  TransportMetrics metrics;
  core::Message message;
  bool prefer_online;
  TransportScore expected;
};

// Combines several adjustments in one case. The low battery (+18) and the active link (+5) would
// take BLE's energy from 90 to 113, so the expected 100 also checks the upper limit.
TransportMetrics busy_ble() {
  TransportMetrics m;
  m.rssi_dbm = -70;
  m.queue_depth = 25;
  m.loss_rate = 0.1f;
  m.delivery_ratio = 0.9f;
  m.link_active = true;
  m.active_links = 6;
  m.battery_level = 10;
  return m;
}

// Fixes the order of two energy steps: halving for low battery and then taking 10 for the active
// link gives 40 × 0.5 − 10 = 10. The other order would give 15.
TransportMetrics low_battery_wifi() {
  TransportMetrics m;
  m.battery_level = 10;
  m.link_active = true;
  m.active_links = 2;
  return m;
}

class DorsGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(DorsGolden, Score) {
  const Golden& g = GetParam();
  DorsConfig c = config();
  c.prefer_online = g.prefer_online;
  // No history is passed, so absent metrics take the defaults for the kind and the table does not
  // depend on earlier samples.
  const TransportScore s = score_transport(c, g.kind, g.metrics, g.message, nullptr);
  const TransportScore& e = g.expected;
  EXPECT_NEAR(s.signal, e.signal, 1e-3);
  EXPECT_NEAR(s.hop, e.hop, 1e-3);
  EXPECT_NEAR(s.throughput, e.throughput, 1e-3);
  EXPECT_NEAR(s.load, e.load, 1e-3);
  EXPECT_NEAR(s.energy, e.energy, 1e-3);
  EXPECT_NEAR(s.delivery, e.delivery, 1e-3);
  EXPECT_NEAR(s.congestion, e.congestion, 1e-3);
  EXPECT_NEAR(s.total, e.total, 1e-2);
}

// Rows for the same kind are best read as pairs. Without any preference Internet loses 10,000 and
// goes negative, which puts it behind the mesh kinds; a message preference removes that and adds
// 50 (84 to 134). The same message gives Nostr 30 more and Reticulum 40 less.
INSTANTIATE_TEST_SUITE_P(
    Table, DorsGolden,
    ::testing::Values(
        Golden{"ble_idle", TransportType::Ble, {}, message(), false,
               {TransportType::Ble, 50, 100, 40, 100, 90, 85, 100, 81.25f}},
        Golden{"wifi_idle", TransportType::WifiDirect, {}, message(), false,
               {TransportType::WifiDirect, 50, 100, 90, 100, 40, 85, 100, 94.25f}},
        Golden{"internet_demoted", TransportType::Internet, {}, message(), false,
               {TransportType::Internet, 60, 100, 50, 100, 60, 85, 100, 84.0f - 10000.0f}},
        Golden{"internet_prefer_online", TransportType::Internet, {}, message(), true,
               {TransportType::Internet, 60, 100, 70, 100, 60, 85, 100, 106.0f}},
        Golden{"internet_preferred_by_message", TransportType::Internet, {}, prefers_internet_message(), false,
               {TransportType::Internet, 60, 100, 50, 100, 60, 85, 100, 134.0f}},
        Golden{"reticulum_idle", TransportType::Reticulum, {}, message(), false,
               {TransportType::Reticulum, 50, 100, 20, 100, 75, 85, 100, 82.75f}},
        Golden{"reticulum_penalised", TransportType::Reticulum, {}, prefers_internet_message(), false,
               {TransportType::Reticulum, 50, 100, 20, 100, 75, 85, 100, 42.75f}},
        Golden{"nostr_idle", TransportType::Nostr, {}, message(), false,
               {TransportType::Nostr, 50, 100, 40, 100, 55, 85, 100, 81.0f}},
        Golden{"nostr_preferred", TransportType::Nostr, {}, prefers_internet_message(), false,
               {TransportType::Nostr, 50, 100, 40, 100, 55, 85, 100, 111.0f}},
        Golden{"ble_busy_low_battery", TransportType::Ble, busy_ble(), message(8, 3), false,
               {TransportType::Ble, 70, 62.5f, 40, 85, 100, 90, 32, 79.225f}},
        Golden{"wifi_low_battery_link_active", TransportType::WifiDirect, low_battery_wifi(), message(), false,
               {TransportType::WifiDirect, 50, 100, 90, 100, 10, 85, 100, 94.25f}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DorsScore, SignalBandsMeetWithoutJumps) {
  // Between the points the signal falls in straight lines: 1.5 per dBm from −50 to −70, 2 from
  // there to −85, then 40 / 15 down to 0 at −100. So −90 gives 40 − 5 × 2.667 = 26.667.
  const std::pair<float, float> table[] = {{-40, 100}, {-50, 100}, {-60, 85},  {-70, 70},  {-80, 50},
                                           {-85, 40},  {-90, 26.667f}, {-100, 0}, {-120, 0}};
  for (auto [rssi, expected] : table) EXPECT_NEAR(signal_from_rssi(rssi), expected, 1e-3) << rssi;
  // Readings just past −50, −70 and −85 use the next band's line; each must start where the last
  // one ended, or a tiny change in signal could flip the ranking.
  EXPECT_NEAR(signal_from_rssi(-50.001f), 100, 1e-2);
  EXPECT_NEAR(signal_from_rssi(-70.001f), 70, 1e-2);
  EXPECT_NEAR(signal_from_rssi(-85.001f), 40, 1e-2);
}

TEST(DorsScore, HopThroughputAndCongestionEdges) {
  const DorsConfig c = config();
  // The hop score is the unused share of the TTL: 1 − 3 / 8 gives 62.5. More hops than TTL gives 0
  // and not a negative score, and a TTL of 0 gives 100 in place of a division by zero.
  EXPECT_NEAR(score_transport(c, TransportType::Ble, {}, message(8, 3), nullptr).hop, 62.5f, 1e-3);
  EXPECT_EQ(score_transport(c, TransportType::Ble, {}, message(3, 5), nullptr).hop, 0.0f);
  EXPECT_EQ(score_transport(c, TransportType::Ble, {}, message(0, 5), nullptr).hop, 100.0f);

  TransportMetrics fast;
  fast.bandwidth_bps = 50'000'000;
  EXPECT_EQ(score_transport(c, TransportType::WifiDirect, fast, message(), nullptr).throughput, 100.0f);

  DorsConfig zero = c;
  // A backlog of 0 cannot serve as a divisor. The expected result is that a single queued message
  // already counts as fully congested.
  zero.congestion_backlog = 0;
  TransportMetrics one_queued;
  one_queued.queue_depth = 1;
  EXPECT_EQ(score_transport(zero, TransportType::Ble, one_queued, message(), nullptr).congestion, 0.0f);
}

// Low battery pulls the kinds apart: it raises Reticulum from 75 to 93 but cuts Wi-Fi Direct from
// 40 to 20. An active link does the same on a smaller scale, with 5 more for BLE and 10 less for
// Wi-Fi Direct.
TEST(DorsScore, EnergyAndLinkAdjustments) {
  const DorsConfig c = config();
  TransportMetrics low;
  low.battery_level = 10;
  EXPECT_NEAR(score_transport(c, TransportType::Reticulum, low, message(), nullptr).energy, 93.0f, 1e-3);  // +18
  EXPECT_NEAR(score_transport(c, TransportType::WifiDirect, low, message(), nullptr).energy, 20.0f, 1e-3);  // × 0.5

  TransportMetrics active;
  active.link_active = true;
  active.active_links = 2;
  active.queue_depth = 25;
  EXPECT_NEAR(score_transport(c, TransportType::WifiDirect, active, message(), nullptr).energy, 30.0f, 1e-3);
  EXPECT_NEAR(score_transport(c, TransportType::Ble, active, message(), nullptr).energy, 95.0f, 1e-3);
  EXPECT_NEAR(score_transport(c, TransportType::Ble, {}, message(), nullptr).energy, 90.0f, 1e-3);

  DorsConfig two = c;
  // A queue of 25 against a backlog of 50 gives a base of 50. Two links at a capacity of 2 still
  // earn a small gain, to 55; the penalty begins only with the third.
  two.link_capacity = 2;
  active.active_links = 3;
  EXPECT_NEAR(score_transport(two, TransportType::Ble, active, message(), nullptr).congestion, 40.0f, 1e-3);  // 50 × 0.8
  active.active_links = 2;
  EXPECT_NEAR(score_transport(two, TransportType::Ble, active, message(), nullptr).congestion, 55.0f, 1e-3);
}

TEST(DorsScore, HistoryStandsInForAbsentFigures) {
  const DorsConfig c = config();
  MetricHistory h;
  h.rssi = {-60, -80};  // mean −70
  // The mean of 0.5 and 0.7 is 0.6, which becomes 60 on the component scale.
  h.delivery_ratio = {0.5f, 0.7f};
  EXPECT_NEAR(score_transport(c, TransportType::Ble, {}, message(), &h).signal, 70.0f, 1e-3);
  EXPECT_NEAR(score_transport(c, TransportType::Ble, {}, message(), &h).delivery, 60.0f, 1e-3);
  // Without a reading and without a history the signal takes the neutral 50, so an unknown link is
  // treated neither as good nor as dead.
  EXPECT_EQ(score_transport(c, TransportType::Ble, {}, message(), nullptr).signal, 50.0f);
}

// The floor applies to totals brought down by poor metrics and the preference penalty. It does not
// apply to Internet's demotion, which has to stay negative.
TEST(DorsScore, PenalisedTotalFloorsAtZero) {
  TransportMetrics dead;
  dead.rssi_dbm = -110;
  dead.utilization = 1.0f;
  dead.queue_depth = 1'000;
  dead.delivery_ratio = 0.0f;
  core::Message m = prefers_internet_message();
  m.hop_count = m.ttl;
  const TransportScore s = score_transport(config(), TransportType::Ble, dead, m, nullptr);
  EXPECT_EQ(s.total, 0.0f);
}

// With nothing counted there is no rate at all, which keeps "unknown" apart from 0. Otherwise the
// counters give 3 / (3 + 1) = 0.75 delivered and 0.25 lost.
TEST(DorsScore, DerivedRates) {
  TransportMetrics m;
  EXPECT_FALSE(delivery_rate(m));
  EXPECT_FALSE(loss_rate(m));
  m.messages_sent = 3;
  m.messages_failed = 1;
  EXPECT_FLOAT_EQ(*delivery_rate(m), 0.75f);
  EXPECT_FLOAT_EQ(*loss_rate(m), 0.25f);
  // Explicit ratios take precedence over the counters still set above, and are clamped to the
  // range 0 to 1.
  m.delivery_ratio = 1.5f;
  m.loss_rate = -0.2f;
  EXPECT_FLOAT_EQ(*delivery_rate(m), 1.0f);
  EXPECT_FLOAT_EQ(*loss_rate(m), 0.0f);
}

}  // namespace
}  // namespace kestrane::router
