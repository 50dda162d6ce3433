/*
 * Drives the router's choice of transport over time with a fake clock: it scores what is
 * available, then decides whether to stay on the current kind or switch. An ordinary switch must
 * pass a score margin, a cooldown and a stability window, while failures, poor delivery, a weak
 * BLE signal or the loss of the current kind can force one. Each selection also feeds histories
 * and timers, from which the escalation reasons are read. Tests therefore depend on the exact
 * number of selections and on when the clock moves between them.
 */
#include "router/dors_router.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/fake_env.h"
#include "base/log.h"
#include "core/message_fixture.h"
#include "protocol_api/config/protocol_config.h"

namespace kestrane::router {
namespace {

using K = TransportType;

// A TTL of 8 keeps clear of the low-TTL rule; the timer tests pass smaller values to reach it.
core::Message routed_message(std::uint8_t ttl = 8) {
  core::Message m = core::testing::example_message();
  m.ttl = ttl;
  return m;
}

// With the hop budget used up the hop score is 0, and the preference for Internet lowers the
// totals of BLE and Reticulum. Together with dead() metrics this brings both down to exactly 0,
// which the tie test needs.
core::Message dead_end_message() {
  core::Message m = routed_message();
  m.hop_count = m.ttl;
  m.metadata[kTransportPreferenceKey] = kPreferInternet;
  return m;
}

TransportMetrics ble(std::optional<std::int16_t> rssi = std::nullopt) {
  TransportMetrics m;
  m.rssi_dbm = rssi;
  return m;
}

// Wi-Fi Direct scores 62.75 + 0.35 × throughput; without bandwidth 94.25.
TransportMetrics wifi(std::optional<std::uint64_t> bandwidth = std::nullopt) {
  TransportMetrics m;
  m.bandwidth_bps = bandwidth;
  return m;
}

// Each figure is at its worst end, so no component falls back on a neutral default as it would if
// the field were left empty.
TransportMetrics dead() {
  TransportMetrics m;
  m.rssi_dbm = -110;
  m.bandwidth_bps = 0;
  m.utilization = 1.0f;
  m.queue_depth = 1'000;
  m.delivery_ratio = 0.0f;
  m.energy_cost = 1.0f;
  return m;
}

// The clock is shared by all routers built in one test. A rebuilt router therefore starts without
// a current kind, counters or timers, but at the time already reached.
struct RouterFixture : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  DorsConfig cfg = protocol::host_default_config().dors;
  std::unique_ptr<DorsRouter> router = std::make_unique<DorsRouter>(env, cfg);

  // Edits to cfg are meant to reach a router through this call or update_config(). This one
  // discards everything learned so far; update_config() keeps the failure counts.
  void rebuild() { router = std::make_unique<DorsRouter>(env, cfg); }
  std::optional<K> select(const AvailableTransports& a, const core::Message& m = routed_message()) {
    return router->select_transport(m, a);
  }
  // Asking for a score adds no sample to the histories, so tests may call this between selections
  // without disturbing their counts.
  float total(K kind, const TransportMetrics& m, const core::Message& msg = routed_message()) {
    return router->score(kind, m, msg).total;
  }
  // BLE becomes current at the present time.
  void start_on_ble() { ASSERT_EQ(select({{K::Ble, ble()}}), K::Ble); }
};

TEST_F(RouterFixture, EmptyMapChangesNothing) {
  EXPECT_FALSE(select({}));
  EXPECT_FALSE(router->current());
  EXPECT_FALSE(router->last_switch_at_ms());
  // A kind that has not been sampled has no history object at all, so callers must check for null.
  EXPECT_EQ(router->history(K::Ble), nullptr);
}

TEST_F(RouterFixture, FirstSelectionSwitchesAndLogs) {
  base::log::CaptureSink logs;
  EXPECT_EQ(select({{K::Ble, ble()}, {K::WifiDirect, wifi()}}), K::WifiDirect);
  auto switched = logs.with_message("DORS: transport switched");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(*switched[0].field("from"), "none");
  EXPECT_EQ(*switched[0].field("to"), "WiFiDirect");
  EXPECT_EQ(switched[0].target, kDorsLogTarget);
  EXPECT_EQ(router->last_switch_at_ms(), env->wall_clock_ms());
  auto scored = logs.with_message("DORS scored transports");
  ASSERT_EQ(scored.size(), 1u);
  // Scores are logged best first. The text stops after "81." so that the rounding of BLE's 81.25
  // is not tested.
  EXPECT_TRUE(scored[0].field("scores")->starts_with("WiFiDirect=94.2, BLE=81."));

  logs.clear();
  env->advance_ms(1'000);
  EXPECT_EQ(select({{K::Ble, ble()}, {K::WifiDirect, wifi()}}), K::WifiDirect);
  EXPECT_EQ(logs.records().size(), 1u);  // only the scores: current is best
  // Staying on the current kind must not move the switch time; otherwise regular selections would
  // keep extending the cooldown.
  EXPECT_EQ(router->last_switch_at_ms(), env->wall_clock_ms() - 1'000);
}

TEST_F(RouterFixture, EqualTotalsGoToTheLowerKindRank) {
  const auto m = dead_end_message();
  ASSERT_EQ(total(K::Ble, dead(), m), 0.0f);
  ASSERT_EQ(total(K::Reticulum, dead(), m), 0.0f);
  // Reticulum is listed first on purpose: the tie at 0 is settled by kind rank, not by the order
  // of entry.
  EXPECT_EQ(select({{K::Reticulum, dead()}, {K::Ble, dead()}}, m), K::Ble);
  auto ranked = router->rank_transports(m, {{K::Reticulum, dead()}, {K::Ble, dead()}});
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].first, K::Ble);
  auto ranked_wifi = router->rank_transports(routed_message(), {{K::Ble, ble()}, {K::WifiDirect, wifi()}});
  EXPECT_EQ(ranked_wifi[0].first, K::WifiDirect);
}

struct Gate {
  const char* name;
  TransportMetrics candidate;  // Wi-Fi Direct against an idle BLE current (81.25)
  std::int64_t after_ms;       // since BLE became current
  bool switches;
};

class HysteresisAndCooldown : public RouterFixture, public ::testing::WithParamInterface<Gate> {};

// The clock is moved after BLE becomes current, so after_ms is exactly the time the cooldown sees.
TEST_P(HysteresisAndCooldown, Decide) {
  const Gate& g = GetParam();
  start_on_ble();
  env->advance_ms(g.after_ms);
  EXPECT_EQ(select({{K::Ble, ble()}, {K::WifiDirect, g.candidate}}), g.switches ? K::WifiDirect : K::Ble);
}

// The margin is 15 points and the cooldown 20 s. A bandwidth of 2,000,000 gives full throughput,
// so 62.75 + 35 = 97.75 and a lead of 16.5; a bandwidth of 0 leaves 62.75, below BLE. The cooldown
// limit is inclusive: 19,999 ms blocks and 20,000 ms passes.
INSTANTIATE_TEST_SUITE_P(
    Table, HysteresisAndCooldown,
    ::testing::Values(Gate{"lead_13_blocked", wifi(), 60'000, false},          // 94.25 − 81.25 < 15
                      Gate{"lead_16_5_switches", wifi(2'000'000), 60'000, true},  // 97.75
                      Gate{"within_cooldown_blocked", wifi(2'000'000), 19'999, false},
                      Gate{"cooldown_exactly_elapsed", wifi(2'000'000), 20'000, true},
                      Gate{"worse_candidate_kept_out", wifi(0), 60'000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouterFixture, LeadExactlyTheMarginPasses) {
  // Taking the lead from the router's own scores gives the same float that the selection computes,
  // so equality can be tested without rounding error.
  const float lead = total(K::WifiDirect, wifi(2'000'000)) - total(K::Ble, ble());
  cfg.hysteresis_margin = lead;
  rebuild();
  start_on_ble();
  env->advance_ms(60'000);
  EXPECT_EQ(select({{K::Ble, ble()}, {K::WifiDirect, wifi(2'000'000)}}), K::WifiDirect);

  // The next float above the lead is the smallest margin that must block, which shows that the
  // comparison is "at least" and not "more than".
  cfg.hysteresis_margin = std::nextafter(lead, 1000.0f);
  rebuild();
  start_on_ble();
  env->advance_ms(60'000);
  EXPECT_EQ(select({{K::Ble, ble()}, {K::WifiDirect, wifi(2'000'000)}}), K::Ble);
}

TEST_F(RouterFixture, StabilityWantsASteadyLead) {
  start_on_ble();
  // Waiting 21 s puts the cooldown out of the way, so what holds the switch back later is the
  // stability window.
  env->advance_ms(21'000);
  EXPECT_EQ(select({{K::Ble, ble()}, {K::WifiDirect, wifi(0)}}), K::Ble);  // a poor Wi-Fi sample
  env->advance_ms(4'000);
  // Lead 16.5 now, but the window's means differ by −1.
  EXPECT_EQ(select({{K::Ble, ble()}, {K::WifiDirect, wifi(2'000'000)}}), K::Ble);
  // At 25 s Wi-Fi Direct averaged (62.75 + 97.75) / 2 = 80.25 against BLE's 81.25. At 30 s the
  // sample from 21 s is 9 s old and drops out, so the mean lead is the full 16.5.
  env->advance_ms(5'000);  // the poor sample has left the 8 s window
  EXPECT_EQ(select({{K::Ble, ble()}, {K::WifiDirect, wifi(2'000'000)}}), K::WifiDirect);

  // A window of 0 turns the check off: the same poor sample 4 s earlier no longer holds the switch
  // back.
  cfg.stability_window_secs = 0;
  rebuild();
  start_on_ble();
  env->advance_ms(21'000);
  select({{K::Ble, ble()}, {K::WifiDirect, wifi(0)}});
  env->advance_ms(4'000);
  EXPECT_EQ(select({{K::Ble, ble()}, {K::WifiDirect, wifi(2'000'000)}}), K::WifiDirect);
}

TEST_F(RouterFixture, ForcedSwitches) {
  // Consecutive failures force the question inside the cooldown and under the margin.
  start_on_ble();
  // One failure is below the limit, so the ordinary rules still apply and the cooldown alone
  // blocks the switch.
  router->record_failure(K::Ble);
  env->advance_ms(1'000);
  EXPECT_EQ(select({{K::Ble, ble()}, {K::WifiDirect, wifi(1'200'000)}}), K::Ble);
  router->record_failure(K::Ble);
  EXPECT_EQ(select({{K::Ble, ble()}, {K::WifiDirect, wifi(1'200'000)}}), K::WifiDirect);

  // A forced switch still needs a best above 10.
  rebuild();
  start_on_ble();
  router->record_failure(K::Ble);
  router->record_failure(K::Ble);
  EXPECT_EQ(select({{K::Ble, dead()}, {K::WifiDirect, dead()}}, dead_end_message()), K::Ble);

  // Every differing best is forced when no failure is allowed.
  cfg.max_consecutive_failures = 0;
  // With a limit of 0 a kind that has not failed already meets it, since 0 failures are at least
  // 0.
  rebuild();
  start_on_ble();
  env->advance_ms(1'000);
  EXPECT_EQ(select({{K::Ble, ble()}, {K::WifiDirect, wifi(1'200'000)}}), K::WifiDirect);
}

TEST_F(RouterFixture, ForcedByDeliveryRatio) {
  TransportMetrics lossy = ble();
  // One sent and nine failed give a delivery rate of 1 / (1 + 9) = 0.1.
  lossy.messages_sent = 1;
  lossy.messages_failed = 9;
  ASSERT_EQ(select({{K::Ble, lossy}}), K::Ble);
  // These two selections and the one above make three samples; the two with the rival present are
  // the fourth and fifth. Adding or removing a selection here would break the test.
  for (int i = 0; i < 2; ++i) select({{K::Ble, lossy}});
  env->advance_ms(1'000);
  const TransportMetrics rival = wifi(1'000'000);
  // The rival must be better, yet under the margin, so that an ordinary switch is ruled out and
  // only the forced path can explain the change.
  ASSERT_LT(total(K::WifiDirect, rival) - total(K::Ble, lossy), cfg.hysteresis_margin);
  ASSERT_GT(total(K::WifiDirect, rival), total(K::Ble, lossy));
  EXPECT_EQ(select({{K::Ble, lossy}, {K::WifiDirect, rival}}), K::Ble);  // four samples of 0.1
  EXPECT_EQ(select({{K::Ble, lossy}, {K::WifiDirect, rival}}), K::WifiDirect);  // the fifth forces it
}

TEST_F(RouterFixture, ForcedByWeakBleSignal) {
  // With no waiting time the signal level alone decides. The forcing limit is strict: −90 stays
  // and −91 leaves.
  cfg.poor_signal_secs = 0;
  rebuild();
  ASSERT_EQ(select({{K::Ble, ble(-90)}}), K::Ble);
  env->advance_ms(1'000);
  TransportMetrics rival = wifi(1'000'000);  // better, but under the margin
  EXPECT_EQ(select({{K::Ble, ble(-90)}, {K::WifiDirect, rival}}, routed_message()), K::Ble);
  EXPECT_EQ(select({{K::Ble, ble(-91)}, {K::WifiDirect, rival}}, routed_message()), K::WifiDirect);
}

TEST_F(RouterFixture, CurrentGoneOrDemotedIsLeftAtOnce) {
  start_on_ble();
  env->advance_ms(1'000);
  // Wi-Fi Direct wins at only 62.75 and one second into the cooldown, because staying on a kind
  // that is not available is no option.
  EXPECT_EQ(select({{K::WifiDirect, wifi(0)}}), K::WifiDirect);

  rebuild();
  ASSERT_EQ(select({{K::Internet, {}}}), K::Internet);
  // A demoted Internet total is negative, yet it was chosen above as the only candidate. Once BLE
  // is offered, the negative total lets the router leave without waiting.
  ASSERT_LT(total(K::Internet, {}), 0.0f);
  env->advance_ms(1'000);
  EXPECT_EQ(select({{K::Internet, {}}, {K::Ble, ble()}}), K::Ble);  // inside the cooldown
}

TEST_F(RouterFixture, CountersAndOverride) {
  router->record_failure(K::Ble);
  router->record_failure(K::Ble);
  router->record_failure(K::Ble);
  EXPECT_EQ(router->failure_count(K::Ble), 3u);
  // A single success clears the whole count, so the limit concerns failures in a row and not a
  // running total.
  router->record_success(K::Ble);
  EXPECT_EQ(router->failure_count(K::Ble), 0u);
  router->record_failure(K::Reticulum);
  EXPECT_EQ(router->failure_count(K::Reticulum), 1u);

  // An override restarts the cooldown.
  rebuild();
  start_on_ble();
  env->advance_ms(25'000);
  // The override comes 25 s after BLE was chosen. If the cooldown still ran from that choice, the
  // selection at 30 s would already go back to BLE, which leads by more than the margin.
  router->override_current(K::WifiDirect);
  EXPECT_EQ(router->current(), K::WifiDirect);
  env->advance_ms(5'000);
  const AvailableTransports a{{K::Ble, ble(-50)}, {K::WifiDirect, wifi(0)}};
  EXPECT_EQ(select(a), K::WifiDirect);
  // Now 20 s have passed since the override, and the samples from 15 s ago are outside the
  // stability window.
  env->advance_ms(15'000);
  EXPECT_EQ(select(a), K::Ble);
}

TEST_F(RouterFixture, RetryThresholdNeedsABleCounter) {
  cfg.max_consecutive_failures = 0;
  rebuild();
  EXPECT_FALSE(router->escalation_check().reason);
  // Recording a success creates a counter at 0, which meets the limit of 0. Before that there was
  // no BLE counter to compare, hence no reason.
  router->record_success(K::Ble);
  EXPECT_EQ(router->escalation_check().reason, EscalationReason::RetryThreshold);
}

TEST_F(RouterFixture, LowBatteryVetoesEscalationUnlessCharging) {
  router->record_failure(K::Ble);
  router->record_failure(K::Ble);
  TransportMetrics low = ble();
  low.battery_level = 10;
  cfg.escalation_min_battery_pct = 20;
  // The live router is updated, not rebuilt, because the two failures recorded above must survive
  // to give a reason for the veto to suppress.
  router->update_config(cfg);
  select({{K::Ble, low}});
  EXPECT_TRUE(router->escalation_check().battery_low);
  EXPECT_FALSE(router->should_escalate());
  EXPECT_FALSE(router->escalation_reason());
  // Charging lifts the veto although the level is still 10, below the minimum of 20.
  low.is_charging = true;
  select({{K::Ble, low}});
  EXPECT_TRUE(router->should_escalate());
  EXPECT_EQ(router->escalation_reason(), EscalationReason::RetryThreshold);
}

TEST_F(RouterFixture, TimerReasonsAtTheirBoundaries) {
  select({{K::Ble, ble(-86)}});
  // The signal must have been poor for a full 10 s: one millisecond less gives no reason, exactly
  // 10,000 ms does.
  env->advance_ms(9'999);
  EXPECT_FALSE(router->escalation_reason());
  env->advance_ms(1);
  EXPECT_EQ(router->escalation_reason(), EscalationReason::PoorSignal);

  rebuild();
  select({{K::Ble, ble()}}, routed_message(2));
  // Low TTL works the other way round from the other timers: it is a reason straight away and for
  // up to 20 s after the sighting, then lapses one millisecond later.
  env->advance_ms(20'000);
  EXPECT_EQ(router->escalation_reason(), EscalationReason::LowTtl);
  env->advance_ms(1);
  EXPECT_FALSE(router->escalation_reason());

  rebuild();
  TransportMetrics queued = ble();
  queued.queue_depth = 60;
  select({{K::Ble, queued}});
  env->advance_ms(10'000);
  EXPECT_EQ(router->escalation_reason(), EscalationReason::Congestion);

  rebuild();
  select({{K::Ble, queued}});
  queued.queue_depth = 30;  // mean 45: below the backlog, but above the clearing level
  select({{K::Ble, queued}});
  // The timer keeps running because a mean of 45 has not cleared it, but the reason also needs the
  // mean to be at the backlog now, so even 60 s gives none.
  ASSERT_TRUE(router->congested_since_ms());
  env->advance_ms(60'000);
  EXPECT_FALSE(router->escalation_reason());

  rebuild();
  TransportMetrics lossy = ble();
  // One failure and nothing sent make a rate of 0, and five such samples are enough without any
  // time passing.
  lossy.messages_failed = 1;
  for (int i = 0; i < 5; ++i) select({{K::Ble, lossy}});
  EXPECT_EQ(router->escalation_reason(), EscalationReason::LowSuccessRate);
}

// The low-TTL time is that of the latest sighting, while the poor-signal and congestion times mark
// the start of a spell. Each has a band between its setting and clearing levels where it is left
// alone, so readings that hover near a limit do not flip it.
TEST_F(RouterFixture, BleTimersFollowTheirRules) {
  cfg.low_ttl_threshold = 3;
  rebuild();
  select({{K::Ble, ble()}}, routed_message(3));
  const auto first = router->low_ttl_seen_ms();
  ASSERT_TRUE(first);
  env->advance_ms(10);
  // With a threshold of 3, a TTL of 4 neither renews nor clears the time; it takes 5 to clear it.
  select({{K::Ble, ble()}}, routed_message(4));
  EXPECT_EQ(router->low_ttl_seen_ms(), first);
  select({{K::Ble, ble()}}, routed_message(3));
  EXPECT_EQ(router->low_ttl_seen_ms(), *first + 10);
  select({{K::Ble, ble()}}, routed_message(5));
  EXPECT_FALSE(router->low_ttl_seen_ms());

  select({{K::Ble, ble(-85)}});
  const auto poor = router->poor_signal_since_ms();
  ASSERT_TRUE(poor);
  env->advance_ms(10);
  select({{K::Ble, ble(-90)}});
  // A worse reading during the spell must not restart it, or the required duration might never be
  // reached.
  EXPECT_EQ(router->poor_signal_since_ms(), poor);
  select({{K::Ble, ble()}});  // no reading: left alone
  EXPECT_EQ(router->poor_signal_since_ms(), poor);
  select({{K::Ble, ble(-84)}});
  EXPECT_FALSE(router->poor_signal_since_ms());

  // Timers change only while BLE is available.
  select({{K::Ble, ble(-90)}});
  select({{K::WifiDirect, wifi()}});
  EXPECT_TRUE(router->poor_signal_since_ms());

  // A window of one sample makes the mean equal to the latest queue depth, so one reading of 50
  // starts the timer and one of 25 clears it.
  cfg.history_window = 1;
  rebuild();
  TransportMetrics q = ble();
  q.queue_depth = 50;
  select({{K::Ble, q}});
  EXPECT_TRUE(router->congested_since_ms());
  q.queue_depth = 25;  // at the clearing level (ceil(0.5 × 50))
  select({{K::Ble, q}});
  EXPECT_FALSE(router->congested_since_ms());
}

// A window of 0 still keeps one sample per metric, so a mean can be formed. The recent scores have
// their own cap of 10, which does not follow the window.
TEST_F(RouterFixture, HistoriesAreBounded) {
  cfg.history_window = 0;
  rebuild();
  for (int i = 0; i < 30; ++i) select({{K::Ble, ble(-60)}});
  EXPECT_EQ(router->history(K::Ble)->queue_depth.size(), 1u);
  EXPECT_EQ(router->history(K::Ble)->rssi.size(), 1u);
  EXPECT_EQ(router->recent_scores(K::Ble, 0).size(), 10u);
}

}  // namespace
}  // namespace kestrane::router
