/*
 * Pins down when a battery reading lets this device carry traffic for others, and how a routing
 * bias is scaled by the same reading. Tables of plain readings fix the threshold rule first; a
 * registry filled with fake links then shows which source supplies the level and the charging
 * flag. The last-used kind, the links that are Available and the host power state together decide
 * that reading. They persist from step to step within a test, so the order of calls matters.
 */
#include "router/battery_gate.h"

#include <gtest/gtest.h>

#include "core/message_fixture.h"

namespace kestrane::router {
namespace {

using protocol::RelayPriority;
using protocol::TransportMetrics;
using protocol::TransportStatus;
using K = protocol::TransportType;

// The first field stays true, so cases differ only in minimum battery and priority.
protocol::RelayConfig relay(std::uint8_t min_battery, RelayPriority p = RelayPriority::Normal) {
  return protocol::RelayConfig{true, static_cast<std::uint8_t>(p), min_battery};
}

TEST(BatteryGate, ReadingAgainstThreshold) {
  struct Case {
    const char* name;
    protocol::BatteryReading reading;
    protocol::RelayConfig relay;
    bool permits;
  };
  // The level needed is the larger of a floor of 15 and the configured minimum: with minimum 0, 14
  // fails and 15 passes; with 16, 15 fails. High priority or charging sets the configured minimum
  // aside, so 50 passes against 80, but 10 while charging still fails the floor. An absent reading
  // permits carrying even against 200, which no percentage can reach.
  const Case cases[] = {
      {"no_reading", {false, 0, false}, relay(200), true},
      {"14_refused", {true, 14, false}, relay(0), false},
      {"15_permitted", {true, 15, false}, relay(0), true},
      {"min_16_refuses_15", {true, 15, false}, relay(16), false},
      {"min_15_permits_15", {true, 15, false}, relay(15), true},
      {"min_80_standard", {true, 50, false}, relay(80), false},
      {"min_80_high", {true, 50, false}, relay(80, RelayPriority::High), true},
      {"min_80_charging", {true, 50, true}, relay(80), true},
      {"charging_keeps_the_floor", {true, 10, true}, relay(0), false},
      {"min_200_always_refuses", {true, 100, false}, relay(200), false},
  };
  for (const Case& c : cases) EXPECT_EQ(reading_permits_carrying(c.reading, c.relay), c.permits) << c.name;
}

// Status and metrics are fixed at construction, so a registry entry changes only when a test adds
// or removes one.
class FakeTransportLink final : public protocol::TransportLink {
 public:
  FakeTransportLink(TransportStatus s, TransportMetrics m) : status_(s), metrics_(m) {}
  TransportStatus status() const override { return status_; }
  TransportMetrics metrics() const override { return metrics_; }
  std::expected<void, protocol::TransportError> start() override { return {}; }
  std::expected<void, protocol::TransportError> stop() override { return {}; }

 private:
  TransportStatus status_;
  TransportMetrics metrics_;
};

// A registry whose sends always go out on the kind asked for.
class Manager final : public protocol::TransportRegistry {
 public:
  Manager() : protocol::TransportRegistry(nullptr) {}
  bool send_via(const core::Message&, K kind) {
    set_last_transport(kind);
    return true;
  }
  // An omitted level stays nullopt, which differs from 0: the lookup moves on to another source
  // instead of refusing.
  void add(K kind, TransportStatus s, std::optional<std::uint8_t> level = std::nullopt, bool charging = false) {
    TransportMetrics m;
    m.battery_level = level;
    m.is_charging = charging;
    add_transport(kind, std::make_shared<FakeTransportLink>(s, m));
  }
};

TEST(BatteryGate, SnapshotSelectsTheReading) {
  Manager none;
  // A host level of 0 would fail the floor, so the permit below shows that it is not consulted
  // here.
  none.set_power_state(0, false);
  EXPECT_TRUE(battery_permits_carrying(none, relay(0)));  // nothing Available: no reading

  const core::Message any = core::testing::example_message();
  // The last-used entry has no level: Wi-Fi Direct's 30 comes before BLE's 90 ...
  Manager m;
  m.add(K::Ble, TransportStatus::Available, 90);
  m.add(K::WifiDirect, TransportStatus::Available, 30);
  m.add(K::Reticulum, TransportStatus::Available);
  ASSERT_TRUE(m.send_via(any, K::Reticulum));
  // Passing at 30 and failing at 31 pins the level to exactly 30; BLE's 90 would pass both.
  EXPECT_TRUE(battery_permits_carrying(m, relay(30)));
  EXPECT_FALSE(battery_permits_carrying(m, relay(31)));
  // ... with the last-used entry's charging flag, which keeps the threshold at the floor.
  Manager c;
  c.add(K::Ble, TransportStatus::Available, 90);
  c.add(K::WifiDirect, TransportStatus::Available, 30);
  c.add(K::Reticulum, TransportStatus::Available, std::nullopt, true);
  ASSERT_TRUE(c.send_via(any, K::Reticulum));
  EXPECT_TRUE(battery_permits_carrying(c, relay(31)));
  // A last-used transport that is no longer Available reads from the fixed order.
  c.remove_transport(K::Reticulum);
  // The charging flag goes with the removed entry. Wi-Fi Direct now supplies both 30 and "not
  // charging", so the configured 31 counts again.
  EXPECT_FALSE(battery_permits_carrying(c, relay(31)));

  Manager host;
  host.add(K::Ble, TransportStatus::Available);
  host.add(K::Internet, TransportStatus::Unavailable, 100);
  // BLE is Available but has no level, and Internet's 100 does not count while it is Unavailable,
  // which leaves the host's 20.
  host.set_power_state(20, false);
  EXPECT_TRUE(battery_permits_carrying(host, relay(20)));
  EXPECT_FALSE(battery_permits_carrying(host, relay(21)));
  host.set_power_state(150, false);
  EXPECT_EQ(host.power_state().level, 100);
}

// Up to the threshold the result is the given 0.25; above it the result climbs in a straight line
// to 1 at 100%. For 80 against 60 that is 20 of 40 points, or 0.625. Charging and High priority
// return 1 outright: a ramp from the floor of 15 would give only about 0.47 at 40.
TEST(BatteryGate, BiasScaleUsesTheSameThreshold) {
  EXPECT_FLOAT_EQ(battery_bias_scale({true, 40, false}, relay(60), 0.25f), 0.25f);  // under the configured 60
  EXPECT_FLOAT_EQ(battery_bias_scale({true, 60, false}, relay(60), 0.25f), 0.25f);
  EXPECT_NEAR(battery_bias_scale({true, 80, false}, relay(60), 0.25f), 0.25f + 0.75f * 20.0f / 40.0f, 1e-5);
  EXPECT_FLOAT_EQ(battery_bias_scale({true, 40, true}, relay(60), 0.25f), 1.0f);  // charging
  EXPECT_FLOAT_EQ(battery_bias_scale({true, 40, false}, relay(60, RelayPriority::High), 0.25f), 1.0f);
}

}  // namespace
}  // namespace kestrane::router
