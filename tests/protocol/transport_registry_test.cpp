/*
 * Checks that a transport registry keeps one link per kind, clears what it knew about a link on
 * removal, and turns link counts and host power into metrics. Messages go through a fake sender
 * built on the registry, and a successful send sets the last-used transport. Link results are fed
 * in directly, and snapshots combine them with what the links report. The battery fallback order
 * is tested on a plain map, without a registry.
 */
#include "protocol_api/transport/transport_registry.h"

#include <gtest/gtest.h>

#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

using testing::FakeTransportLink;

// The sender is built from the registry, so the registry must stay declared above it: members are
// built in declaration order.
struct ManagerFixture {
  TransportRegistry tm{std::make_unique<testing::FakeRouter>()};
  testing::FakeTransportSender sender{tm};
  std::shared_ptr<FakeTransportLink> add(TransportType kind, TransportStatus s = TransportStatus::Available) {
    auto t = std::make_shared<FakeTransportLink>(s);
    tm.add_transport(kind, t);
    return t;
  }
};

TEST(TransportRegistry, AddReplaceRemoveList) {
  ManagerFixture f;
  EXPECT_TRUE(f.tm.active_transports().empty());
  auto first = f.add(TransportType::Ble);
  // A second add of the same kind replaces the first, so the list still holds one BLE entry and
  // the lookup gives the newer link.
  auto second = f.add(TransportType::Ble);
  EXPECT_EQ(f.tm.active_transports(), std::vector{TransportType::Ble});
  EXPECT_EQ(f.tm.get_transport(TransportType::Ble), second);
  EXPECT_EQ(f.tm.get_transport(TransportType::Internet), nullptr);

  f.tm.remove_transport(TransportType::Internet);  // not registered: nothing changes
  EXPECT_EQ(f.tm.active_transports().size(), 1u);

  // This send has to succeed because it sets the last-used transport. Together with the failure
  // recorded below, it gives the removal two kinds of leftover state to clear.
  ASSERT_TRUE(f.sender.send(testing::make_message(1)));
  EXPECT_EQ(f.tm.last_transport(), TransportType::Ble);
  f.tm.record_link_failure(TransportType::Ble);
  f.tm.remove_transport(TransportType::Ble);
  EXPECT_FALSE(f.tm.last_transport());
  EXPECT_FALSE(f.tm.link_stats().contains(TransportType::Ble));
  EXPECT_EQ(second.use_count(), 1);  // the registry let go of it
}

TEST(TransportRegistry, NostrRoutesNeedTheNostrTransport) {
  ManagerFixture f;
  f.tm.set_nostr_peer_key("bob", std::string("npub"));
  f.tm.forget_nostr_peer_key("bob");
  EXPECT_EQ(f.tm.queue_nostr_lookup("alice"), 2);

  // The link has no Nostr control yet, so the lookup still answers 2, just as with no link at all.
  // It answers 0 once the control is set.
  auto nostr = f.add(TransportType::Nostr);
  EXPECT_EQ(f.tm.queue_nostr_lookup("alice"), 2);  // registered, but not the Nostr transport
  nostr->nostr = std::make_unique<testing::FakeNostrControl>();
  f.tm.set_nostr_peer_key("bob", std::string("npub"));
  EXPECT_EQ(nostr->nostr->keys.at("bob"), "npub");
  f.tm.set_nostr_peer_key("bob", std::nullopt);
  EXPECT_TRUE(nostr->nostr->keys.empty());
  EXPECT_EQ(f.tm.queue_nostr_lookup("alice"), 0);
  f.tm.apply_nostr_transport_flag(true);
  EXPECT_EQ(nostr->nostr->transport_flag, true);
}

TEST(TransportRegistry, LinkFailuresHalveOncePastTenThousand) {
  ManagerFixture f;
  for (int i = 0; i < 5'000; ++i) f.tm.record_link_failure(TransportType::Ble);
  EXPECT_EQ(f.tm.link_stats().at(TransportType::Ble).failures, 5'000u);
  TransportRegistry seeded{std::make_unique<testing::FakeRouter>()};
  for (int i = 0; i < 5'000; ++i) seeded.record_link_success(TransportType::Ble, 10, 1, 0);
  for (int i = 0; i < 5'000; ++i) seeded.record_link_failure(TransportType::Ble);
  EXPECT_EQ(seeded.link_stats().at(TransportType::Ble).failures, 5'000u);  // 10,000 is not past the limit
  // This failure brings the total to 10,001, which is past 10,000, so both counts are halved after
  // it is added: 5,000 / 2 = 2,500 and 5,001 / 2 = 2,500 with the fraction dropped. Halving first
  // would leave 2,501 failures.
  const LinkStats& s = seeded.record_link_failure(TransportType::Ble);
  EXPECT_EQ(s.successes, 2'500u);
  EXPECT_EQ(s.failures, 2'500u);
}

TEST(TransportRegistry, SnapshotCompletesMetricsAndMergesTheHostBattery) {
  TransportRegistry tm{std::make_unique<testing::FakeRouter>()};
  auto ble = std::make_shared<FakeTransportLink>();
  auto internet = std::make_shared<FakeTransportLink>();
  internet->metrics_value.battery_level = 55;  // its own reading wins over the host's
  auto wifi = std::make_shared<FakeTransportLink>(TransportStatus::Connecting);
  tm.add_transport(TransportType::Ble, ble);
  tm.add_transport(TransportType::Internet, internet);
  tm.add_transport(TransportType::WifiDirect, wifi);
  // Three successes leave a smoothed latency of exactly 41.5 ms.
  for (std::uint32_t latency : {40u, 40u, 45u}) tm.record_link_success(TransportType::Ble, latency, 1, 0);
  tm.record_link_failure(TransportType::Ble);
  tm.set_power_state(140, true);

  const TransportSnapshot snap = tm.metrics_snapshot();
  EXPECT_EQ(snap.statuses.at(TransportType::WifiDirect), TransportStatus::Connecting);
  // A link that is still connecting is listed with its status but gets no metrics entry, so the
  // two maps need not have the same keys.
  EXPECT_FALSE(snap.metrics.contains(TransportType::WifiDirect));
  const TransportMetrics& m = snap.metrics.at(TransportType::Ble);
  EXPECT_FLOAT_EQ(*m.delivery_ratio, 0.75f);
  EXPECT_FLOAT_EQ(*m.loss_rate, 0.25f);
  EXPECT_EQ(m.messages_sent, 3u);
  EXPECT_EQ(m.latency_ms, 42u);  // halves round away from zero
  EXPECT_EQ(m.battery_level, 100);  // the host's level, capped
  EXPECT_TRUE(m.is_charging);
  EXPECT_EQ(snap.metrics.at(TransportType::Internet).battery_level, 55);
}

TEST(TransportRegistry, BatteryReadingFallsBackInFixedOrder) {
  std::map<TransportType, TransportMetrics> metrics;
  EXPECT_EQ(battery_reading_for(std::nullopt, metrics).present, false);
  metrics[TransportType::Ble].is_charging = true;          // BLE: no reading, charging
  metrics[TransportType::Reticulum].battery_level = 40;    // Reticulum: 40
  metrics[TransportType::WifiDirect].battery_level = 70;  // Wi-Fi Direct: 70
  // Level and charging flag can come from different links: BLE has no level, so 70 is borrowed,
  // yet its own charging flag is kept.
  BatteryReading r = battery_reading_for(TransportType::Ble, metrics);
  EXPECT_TRUE(r.present);
  EXPECT_EQ(r.level, 70);    // Wi-Fi Direct comes before Reticulum
  EXPECT_TRUE(r.charging);   // the last-used transport's charging flag
  r = battery_reading_for(TransportType::Reticulum, metrics);
  EXPECT_EQ(r.level, 40);
  EXPECT_FALSE(r.charging);
  r = battery_reading_for(TransportType::Nostr, metrics);  // no metrics for it: plain fallback
  EXPECT_EQ(r.level, 70);
  EXPECT_FALSE(r.charging);  // Wi-Fi Direct is the first present in the order
  EXPECT_EQ(fallback_battery_level(metrics, TransportType::WifiDirect), 40);
  // Level 49 is 0x31 and fills the middle byte, with a flag of 1 on each side: 0x10000 + 0x3100 +
  // 0x01 = 0x13101.
  EXPECT_EQ((BatteryReading{true, 49, true}.packed()), 0x1'31'01u);
}

TEST(TransportRegistry, StartAllStopsAtTheFirstFailure) {
  ManagerFixture f;
  auto ble = f.add(TransportType::Ble);
  auto reticulum = f.add(TransportType::Reticulum);
  reticulum->fail_start = true;
  auto r = f.tm.start_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Failed to start transport Reticulum: Configuration error: no adapter");
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Internal);
  EXPECT_EQ(ble->starts, 1);
  // BLE started before Reticulum failed and is left running. start_all returns the error without
  // stopping what it had started, so a caller must expect a half-started set.
  EXPECT_EQ(ble->stops, 0);
}

}  // namespace
}  // namespace kestrane::protocol
