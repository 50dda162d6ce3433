/*
 * Checks three conversions by table: metrics to loss and delivery rates, signal strength to a
 * score from 0 to 100, and the transport name in an acknowledgement to its type.
 */
#include "transport/link_metrics.h"

#include <gtest/gtest.h>

namespace kestrane::transport {
namespace {

TEST(LinkMetrics, LossAndDeliveryRates) {
  struct Case {
    // A reported rate wins and is clamped to 0..1; otherwise it is a share of sent + failed, so 3
    // and 1 give 0.25 and 0.75. Without any count it stays unset. The sum must not wrap at 32
    // bits.
    std::optional<float> reported_loss, reported_delivery;
    std::uint32_t sent, failed;
    std::optional<float> loss, delivery;
  } cases[] = {
      {1.5f, -0.2f, 0, 0, 1.0f, 0.0f},
      {-0.2f, 1.5f, 9, 9, 0.0f, 1.0f},
      {std::nullopt, std::nullopt, 3, 1, 0.25f, 0.75f},
      {std::nullopt, std::nullopt, 0, 0, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, 0xFFFFFFFFu, 0xFFFFFFFFu, 0.5f, 0.5f},
      {0.1f, std::nullopt, 0, 4, 0.1f, 0.0f},
  };
  for (const auto& c : cases) {
    protocol::TransportMetrics m;
    m.loss_rate = c.reported_loss;
    m.delivery_ratio = c.reported_delivery;
    m.messages_sent = c.sent;
    m.messages_failed = c.failed;
    EXPECT_EQ(loss_rate(m), c.loss) << c.sent << "/" << c.failed;
    EXPECT_EQ(delivery_rate(m), c.delivery) << c.sent << "/" << c.failed;
  }
}

TEST(LinkMetrics, SignalScores) {
  // Straight lines between fixed points, cut to whole numbers: -51 gives 98.5, so 98, and -86
  // gives 37.3, so 37.
  const std::pair<std::int16_t, int> cases[] = {
      {0, 100}, {-50, 100}, {-51, 98}, {-60, 85}, {-70, 70}, {-71, 68}, {-85, 40},
      {-86, 37}, {-99, 2}, {-100, 0}, {-128, 0}, {-32768, 0}, {32767, 100},
  };
  for (auto [rssi, score] : cases) EXPECT_EQ(signal_score_from_rssi(rssi), score) << rssi;
}

TEST(LinkMetrics, AckTransportNames) {
  using core::TransportType;
  // Case is ignored, and an unknown or empty name falls back to BLE without an error.
  const std::pair<const char*, TransportType> cases[] = {
      {"internet", TransportType::Internet},   {"INTERNET", TransportType::Internet},
      {"wifidirect", TransportType::WifiDirect}, {"WiFi_Direct", TransportType::WifiDirect},
      {"wifi-direct", TransportType::WifiDirect}, {"wifi direct", TransportType::Ble},
      {"reticulum", TransportType::Reticulum}, {"NOSTR", TransportType::Nostr},
      {"ble", TransportType::Ble},             {"", TransportType::Ble},
      {"carrier pigeon", TransportType::Ble},
  };
  for (auto [name, kind] : cases) EXPECT_EQ(parse_ack_transport_name(name), kind) << name;
}

}  // namespace
}  // namespace kestrane::transport
