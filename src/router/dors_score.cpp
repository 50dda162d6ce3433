/*
 * Turns one transport's metrics, the message and the kind's recorded history into seven components
 * of 0 to 100, then folds them into one total with the weights of that kind. score_transport looks
 * up the kind's constants, works out the components one after another and leaves energy to its own
 * helper. Figures that are absent fall back to a history mean or a constant, so a transport
 * without readings still gets a score. The total itself is not held to 100: bonuses can lift it
 * above, and the demotion takes it far below zero.
 */
#include "router/dors_score.h"

#include <algorithm>

namespace kestrane::router {
namespace {

// The fixed constants of one kind.
struct Profile {
  float reference_rate;  // unit of bandwidth_bps
  float default_throughput;
  std::optional<float> fixed_signal;  // none: from the RSSI
  float energy_base;
  // Added to the energy component only while a link is active.
  float kind_adjustment;
  bool power_hungry;
  float bonus;
  // These two count only when the message asks for the Internet.
  float preference_bonus;
  float preference_penalty;
  // signal, hop, throughput, load, energy, delivery, congestion
  float weights[7];
};

// Each row's weights sum to 1, which keeps the weighted part within 0 to 100; hold to that when
// changing one. A component with weight 0 is still computed and reported but does not move the
// total, like the signal and energy of WifiDirect.
constexpr Profile kInternet{10'000'000, 50, 60.0f, 60, 0, true, 10, 50, 0, {0, 0, .35f, .15f, .10f, .30f, .10f}};
constexpr Profile kBle{150'000, 40, std::nullopt, 90, 5, false, 0, 0, 40, {.30f, .15f, 0, .15f, .30f, .05f, .05f}};
constexpr Profile kWifiDirect{2'000'000, 90, std::nullopt, 40, -10, true, 0, 0, 0, {0, .20f, .35f, .20f, 0, .15f, .10f}};
constexpr Profile kReticulum{2'700, 20, std::nullopt, 75, 0, false, 0, 0, 40, {.05f, .20f, .05f, .15f, .25f, .30f, 0}};
constexpr Profile kNostr{1'000'000, 40, 50.0f, 55, 0, true, 5, 30, 0, {0, 0, .20f, .20f, .15f, .35f, .10f}};

constexpr float kPreferOnlineThroughput = 70;
constexpr float kPreferOnlineBonus = 25;
constexpr float kDefaultDelivery = 0.85f;

const Profile& profile_of(TransportType kind) {
  switch (kind) {
    case TransportType::Internet: return kInternet;
    case TransportType::Ble: return kBle;
    case TransportType::WifiDirect: return kWifiDirect;
    case TransportType::Reticulum: return kReticulum;
    case TransportType::Nostr: return kNostr;
  }
  // Reached only by a value outside the enumerators above, which is then scored as Nostr.
  return kNostr;
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
float clamp100(float v) { return std::clamp(v, 0.0f, 100.0f); }

// None for an empty queue, so that callers can tell missing data from a mean of zero.
template <class Q>
std::optional<float> mean(const Q& q) {
  if (q.empty()) return std::nullopt;
  if constexpr (std::is_floating_point_v<typename Q::value_type>) {
    float sum = 0;
    for (auto v : q) sum += v;
    return sum / static_cast<float>(q.size());
  } else {
    double sum = 0;  // exact for any realistic queue length
    for (auto v : q) sum += static_cast<double>(v);
    return static_cast<float>(sum) / static_cast<float>(q.size());
  }
}

std::optional<float> share(std::uint32_t part, std::uint32_t other) {
  // Summed in 64 bits, as two large 32-bit counts could wrap. 3 and 1 give 0.75; no sends at all
  // give none rather than 0.
  const std::uint64_t sum = std::uint64_t{part} + other;
  if (sum == 0) return std::nullopt;
  return std::min(1.0f, static_cast<float>(part) / static_cast<float>(sum));
}

float energy_component(const DorsConfig& config, const Profile& p, const TransportMetrics& m) {
  float e = p.energy_base;
  // The cost counts as a fraction: 0.25 takes 25 points, 0.4 and above take the full 40, and a
  // negative cost takes nothing.
  if (m.energy_cost) e = std::max(0.0f, e - std::min(40.0f, std::max(0.0f, 100.0f * *m.energy_cost)));
  if (m.battery_level) {
    const float level = static_cast<float>(std::min<std::uint8_t>(*m.battery_level, 100));
    // The floor of 1 keeps the division by the reference below from dividing by zero.
    const float reference = static_cast<float>(std::max<std::uint8_t>(config.battery_reference_pct, 1));
    if (m.is_charging) {
      e = std::min(100.0f, e + 10.0f);
    } else if (reference >= level) {
      // With reference 50 and level 20, a power-hungry kind at 60 drops to 60 × (1 - 0.6) = 24,
      // while a frugal one at 70 rises by 20 × 0.8 to 86. A low battery thus steers towards the
      // frugal kinds.
      e = p.power_hungry ? std::max(0.0f, e * (1.0f - (reference - level) / reference))
                         : clamp100(e + 20.0f * (1.0f - level / 100.0f));
    } else if (p.power_hungry) {
      // Above the reference the cost is mild: level 80 takes 3 points.
      e = std::max(0.0f, e - 15.0f * std::max(0.0f, 1.0f - level / 100.0f));
    }
  } else if (m.is_charging) {
    e = std::min(100.0f, e + 5.0f);
  }
  if (m.link_active && p.kind_adjustment != 0) e = clamp100(e + p.kind_adjustment);
  return clamp100(e);
}

}  // namespace

std::optional<float> delivery_rate(const TransportMetrics& m) {
  if (m.delivery_ratio) return clamp01(*m.delivery_ratio);
  return share(m.messages_sent, m.messages_failed);
}

std::optional<float> loss_rate(const TransportMetrics& m) {
  if (m.loss_rate) return clamp01(*m.loss_rate);
  return share(m.messages_failed, m.messages_sent);
}

float signal_from_rssi(float r) {
  if (r >= -50.0f) return 100.0f;
  // The linear pieces meet at their borders, 70 at -70 dBm and 40 at -85 dBm, and reach 0 at -100.
  // A reading of -60 gives 85.
  if (r >= -70.0f) return 70.0f + 30.0f * (r + 70.0f) / 20.0f;
  if (r >= -85.0f) return 40.0f + 30.0f * (r + 85.0f) / 15.0f;
  return std::max(0.0f, 40.0f * std::max(0.0f, r + 100.0f) / 15.0f);
}

bool prefers_internet(const core::Message& message) {
  auto it = message.metadata.find(kTransportPreferenceKey);
  return it != message.metadata.end() && it->second == kPreferInternet;
}

TransportScore score_transport(const DorsConfig& config, TransportType kind, const TransportMetrics& m,
                               const core::Message& message, const MetricHistory* history) {
  const Profile& p = profile_of(kind);
  const float reference = static_cast<float>(std::max<std::uint64_t>(config.congestion_backlog, 1));
  const bool internet = kind == TransportType::Internet;
  TransportScore s;
  s.kind = kind;

  if (p.fixed_signal) {
    s.signal = *p.fixed_signal;
  } else {
    std::optional<float> r;
    // The present reading wins over the recorded mean; with neither, the signal is a neutral 50.
    if (m.rssi_dbm)
      r = static_cast<float>(*m.rssi_dbm);
    else if (history)
      r = mean(history->rssi);
    s.signal = r ? signal_from_rssi(*r) : 50.0f;
  }

  // Testing ttl here also guards the division below. Otherwise the score is the unused part of the
  // ttl: 2 hops of 8 give 75, and a count at or past the ttl gives 0.
  if (message.hop_count == 0 || message.ttl == 0) {
    s.hop = 100.0f;
  } else {
    const float ttl = static_cast<float>(message.ttl);
    s.hop = std::max(0.0f, 100.0f * (ttl - static_cast<float>(message.hop_count)) / ttl);
  }

  if (m.bandwidth_bps)
    s.throughput = std::min(100.0f, 100.0f * static_cast<float>(*m.bandwidth_bps) / p.reference_rate);
  else
    s.throughput = internet && config.prefer_online ? kPreferOnlineThroughput : p.default_throughput;

  // Unlike RSSI and delivery, the recorded mean wins over the present reading here, so one spike
  // moves the score less. A null history and an empty queue both lead to the present value.
  const std::optional<float> mean_util = history ? mean(history->utilization) : std::nullopt;
  const std::optional<float> mean_queue = history ? mean(history->queue_depth) : std::nullopt;
  const float u = mean_util.value_or(m.utilization);
  const float q = mean_queue.value_or(static_cast<float>(m.queue_depth));
  // Half utilization with a queue at the configured backlog gives 50 - 30 = 20.
  s.load = std::max(0.0f, 100.0f * (1.0f - clamp01(u)) - 30.0f * std::min(1.0f, q / reference));

  s.energy = energy_component(config, p, m);

  std::optional<float> d = delivery_rate(m);
  if (!d && history) d = mean(history->delivery_ratio);
  s.delivery = 100.0f * clamp01(d.value_or(kDefaultDelivery));

  float c = clamp100(100.0f * (1.0f - std::min(1.5f, q / reference)));
  if (auto loss = loss_rate(m)) c = std::max(0.0f, c - std::min(40.0f, std::max(0.0f, 100.0f * *loss)));
  if (m.link_active) {
    const float capacity = static_cast<float>(std::max<std::uint8_t>(config.link_capacity, 1));
    const float links = static_cast<float>(m.active_links);
    // With capacity 4, 6 links scale the value by 1 - 0.4 × 0.5 = 0.8; the cut stops at a factor
    // of 0.4. Links within capacity earn 5 points instead.
    if (links > capacity)
      c = std::max(0.0f, c * (1.0f - 0.4f * std::min(1.5f, (links - capacity) / capacity)));
    else
      c = std::min(100.0f, c + 5.0f);
  }
  s.congestion = clamp100(c);

  const bool wants_internet = prefers_internet(message);
  const float preference = wants_internet ? p.preference_bonus - p.preference_penalty : 0.0f;
  const float bonus = internet && config.prefer_online ? kPreferOnlineBonus : p.bonus;
  const float* w = p.weights;
  const float weighted = w[0] * s.signal + w[1] * s.hop + w[2] * s.throughput + w[3] * s.load + w[4] * s.energy +
                         w[5] * s.delivery + w[6] * s.congestion;
  // The floor must come before the demotion. Other kinds never fall below 0, so a demoted
  // Internet, at about -9900, ranks behind them all; flooring afterwards would lift it to 0 and
  // let it tie.
  s.total = std::max(bonus + preference + weighted, 0.0f);
  if (internet && !wants_internet && !config.prefer_online) s.total -= kInternetDemotion;
  return s;
}

}  // namespace kestrane::router
