/*
 * Derives comparable link figures from raw reports: rates from 0 to 1, a signal score from 0 to
 * 100, and a transport type from its name.
 */
#include "transport/link_metrics.h"

#include <algorithm>
#include <string>

namespace kestrane::transport {
namespace {

std::optional<float> link_share(std::optional<float> reported, std::uint32_t part, std::uint32_t other) {
  if (reported) return std::clamp(*reported, 0.0f, 1.0f);
  // Summed in 64 bits so that two large 32-bit counters cannot wrap. With 1 failed and 3 sent, the
  // loss rate is 0.25; with no traffic the answer is nothing, not zero.
  const std::uint64_t total = std::uint64_t{part} + other;
  if (total == 0) return std::nullopt;
  return std::min(1.0f, static_cast<float>(part) / static_cast<float>(total));
}

}  // namespace

std::optional<float> loss_rate(const protocol::TransportMetrics& m) {
  return link_share(m.loss_rate, m.messages_failed, m.messages_sent);
}

std::optional<float> delivery_rate(const protocol::TransportMetrics& m) {
  return link_share(m.delivery_ratio, m.messages_sent, m.messages_failed);
}

std::uint8_t signal_score_from_rssi(std::int16_t rssi) {
  const int r = rssi;
  // Straight lines between fixed points, in integer arithmetic that multiplies before dividing:
  // -60 gives 70 + 30 * 10 / 20 = 85, -85 gives 40, -99 gives 2, and anything weaker stays 0.
  int score = 0;
  if (r >= -50)
    score = 100;
  else if (r >= -70)
    score = 70 + 30 * (r + 70) / 20;
  else if (r >= -85)
    score = 40 + 30 * (r + 85) / 15;
  else if (r >= -99)
    score = 40 * (r + 100) / 15;
  return static_cast<std::uint8_t>(score);
}

core::TransportType parse_ack_transport_name(std::string_view name) {
  std::string lower(name);
  // Folds A to Z by hand, so the result does not depend on the locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "internet") return core::TransportType::Internet;
  if (lower == "wifidirect" || lower == "wifi_direct" || lower == "wifi-direct") return core::TransportType::WifiDirect;
  if (lower == "reticulum") return core::TransportType::Reticulum;
  if (lower == "nostr") return core::TransportType::Nostr;
  return core::TransportType::Ble;
}

}  // namespace kestrane::transport
