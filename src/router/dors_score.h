#pragma once

// Scoring of one transport by the DORS router: seven components between 0 and
// 100 weighted per kind, a kind bonus, the message's preference and the
// demotion of the Internet fallback. Pure: the same inputs give the same score.

#include <cstdint>
#include <deque>
#include <optional>

#include "core/message.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::router {

using protocol::DorsConfig;
using protocol::TransportMetrics;
using protocol::TransportType;

// Subtracted from the Internet's total when it is only a fallback.
inline constexpr float kInternetDemotion = 10000.0f;
// The metadata key and value by which a message asks for the Internet.
inline constexpr const char* kTransportPreferenceKey = "transport_preference";
inline constexpr const char* kPreferInternet = "internet";

struct TransportScore {
  TransportType kind{};
  float signal = 0;
  float hop = 0;
  float throughput = 0;
  float load = 0;
  float energy = 0;
  float delivery = 0;
  float congestion = 0;
  float total = 0;

  bool operator==(const TransportScore&) const = default;
};

// The bounded histories of one kind, oldest first.
struct MetricHistory {
  std::deque<std::uint64_t> queue_depth;
  std::deque<float> utilization;
  std::deque<std::int16_t> rssi;
  std::deque<float> delivery_ratio;
};

// The record's own delivery figure clamped to 0..1, else the share of sends
// that succeeded, else none.
std::optional<float> delivery_rate(const TransportMetrics& m);
// Likewise for the loss figure and the failed sends.
std::optional<float> loss_rate(const TransportMetrics& m);

// The signal component of a reading in dBm.
float signal_from_rssi(float rssi_dbm);

// Whether the message asks for the Internet.
bool prefers_internet(const core::Message& message);

// The score of kind K with metrics M for the message; `history` is K's, or
// null when it has none.
TransportScore score_transport(const DorsConfig& config, TransportType kind, const TransportMetrics& metrics,
                               const core::Message& message, const MetricHistory* history);

}  // namespace kestrane::router
