/*
 * Keeps one transport per kind and everything else is derived from that map: link statistics are
 * gathered beside it, and a snapshot merges each transport's own metrics with those statistics and
 * the host's battery record. The battery answer is then worked out from such a snapshot, starting
 * from the last kind used. The Nostr and BLE calls look their transport up anew each time, so they
 * follow additions and removals. No method here takes a lock.
 */
#include "protocol_api/transport/transport_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol_api/event/protocol_event.h"

namespace kestrane::protocol {

// The text after the switch serves only values outside the five enumerators; start_all puts these
// names in its error text.
std::string_view transport_display_name(TransportType type) {
  switch (type) {
    case TransportType::Internet: return "Internet";
    case TransportType::Ble: return "BLE";
    case TransportType::WifiDirect: return "WiFiDirect";
    case TransportType::Reticulum: return "Reticulum";
    case TransportType::Nostr: return "Nostr";
  }
  return "Unknown";
}

TransportRegistry::TransportRegistry(std::unique_ptr<RouteScorer> router) : router_(std::move(router)) {}

TransportRegistry::~TransportRegistry() = default;

// The pointer must not be null, because the snapshot, start_all and stop_all call through every
// stored one without a test. Replacing a transport keeps the kind's statistics and last-used mark,
// which remove_transport clears.
void TransportRegistry::add_transport(TransportType kind, std::shared_ptr<TransportLink> transport) {
  transports_[kind] = std::move(transport);
}

std::shared_ptr<TransportLink> TransportRegistry::get_transport(TransportType kind) const {
  auto it = transports_.find(kind);
  return it == transports_.end() ? nullptr : it->second;
}

// A kind that is not registered returns before anything is cleared, so statistics recorded for it
// stay.
void TransportRegistry::remove_transport(TransportType kind) {
  if (transports_.erase(kind) == 0) return;
  if (last_transport_ == kind) last_transport_.reset();
  link_stats_.erase(kind);
}

std::vector<TransportType> TransportRegistry::active_transports() const {
  std::vector<TransportType> kinds;
  kinds.reserve(transports_.size());
  for (const auto& [kind, transport] : transports_) kinds.push_back(kind);
  return kinds;
}

// The raw pointer carries no ownership. The local shared_ptr ends with this call, so the caller
// may use the result only while the registry or another owner keeps the transport alive.
BleTransportControl* TransportRegistry::ble_transport() const {
  auto t = get_transport(TransportType::Ble);
  return t ? t->as_ble() : nullptr;
}

NostrTransportControl* TransportRegistry::nostr_transport() const {
  auto t = get_transport(TransportType::Nostr);
  return t ? t->as_nostr() : nullptr;
}

void TransportRegistry::set_nostr_peer_key(const std::string& peer_id, const std::optional<std::string>& key) {
  NostrTransportControl* nostr = nostr_transport();
  if (!nostr) return;
  // No value means removal; an empty string is still a value and is passed on as a key.
  if (key)
    nostr->set_peer_key(peer_id, *key);
  else
    nostr->remove_peer_key(peer_id);
}

void TransportRegistry::forget_nostr_peer_key(const std::string& peer_id) {
  if (NostrTransportControl* nostr = nostr_transport()) nostr->remove_peer_key(peer_id);
}

std::optional<std::string> TransportRegistry::nostr_public_key() const {
  if (NostrTransportControl* nostr = nostr_transport()) return nostr->public_key_hex();
  return std::nullopt;
}

std::uint8_t TransportRegistry::queue_nostr_lookup(std::string query) {
  NostrTransportControl* nostr = nostr_transport();
  // Without a Nostr transport the caller gets 2 and the query goes nowhere.
  return nostr ? nostr->queue_lookup(std::move(query)) : 2;
}

void TransportRegistry::apply_nostr_transport_flag(bool on) {
  if (NostrTransportControl* nostr = nostr_transport()) nostr->set_transport_flag(on);
}

namespace {

constexpr std::uint32_t kStatsHalvingSum = 10'000;

// Stays at the maximum instead of wrapping to 0, which would erase the history.
std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// The first sample is taken whole, so the average does not climb from 0. After that, with weight
// 0.3, an old value of 100 and a sample of 200 give 60 + 70 = 130.
float ewma(bool known, float old, float sample, float weight) {
  return known ? sample * weight + old * (1.0f - weight) : sample;
}

void halve_past_limit(LinkStats& s) {
  // The sum is taken in 64 bits so that it cannot wrap. A sum of exactly 10,000 is left alone;
  // 9,000 successes and 1,001 failures become 4,500 and 500, which roughly keeps the ratio and
  // lets later results weigh more.
  if (std::uint64_t{s.successes} + s.failures > kStatsHalvingSum) {
    s.successes /= 2;
    s.failures /= 2;
  }
}

}  // namespace

const LinkStats& TransportRegistry::record_link_failure(TransportType kind) {
  // Creates the entry on first use, registered kind or not. The returned reference stays valid
  // while other kinds are added, but not after this kind is removed.
  LinkStats& s = link_stats_[kind];
  s.failures = saturating_increment(s.failures);
  halve_past_limit(s);
  return s;
}

void TransportRegistry::record_link_success(TransportType kind, std::uint32_t latency_ms, std::uint8_t hop_count,
                                            std::uint64_t now_ns) {
  LinkStats& s = link_stats_[kind];
  s.successes = saturating_increment(s.successes);
  s.latency_ewma = ewma(s.latency_known, s.latency_ewma, static_cast<float>(latency_ms), 0.3f);
  s.latency_known = true;
  s.quality_ewma = ewma(s.quality_known, s.quality_ewma, static_cast<float>(hop_count), 0.2f);
  s.quality_known = true;
  s.last_success_ns = now_ns;
  halve_past_limit(s);
}

BatteryReading TransportRegistry::battery_reading() const {
  return battery_reading_for(last_transport_, metrics_snapshot().metrics);
}

TransportSnapshot TransportRegistry::metrics_snapshot() const {
  TransportSnapshot snap;
  for (const auto& [kind, transport] : transports_) {
    const TransportStatus status = transport->status();
    snap.statuses[kind] = status;
    // A transport in another state shows up in the statuses only, so its battery level cannot be
    // picked from the snapshot either.
    if (status != TransportStatus::Available) continue;
    TransportMetrics m = transport->metrics();
    if (auto it = link_stats_.find(kind); it != link_stats_.end()) {
      const LinkStats& s = it->second;
      // The transport's own counters win as soon as one of them is not zero. Requiring a recorded
      // result also keeps the division below from being 0 / 0. With 3 successes and 1 failure the
      // ratio is 0.75 and the loss 0.25.
      if ((s.successes != 0 || s.failures != 0) && m.messages_sent == 0 && m.messages_failed == 0) {
        const float ratio = static_cast<float>(static_cast<double>(s.successes) /
                                               (static_cast<double>(s.successes) + static_cast<double>(s.failures)));
        m.delivery_ratio = ratio;
        m.loss_rate = std::clamp(1.0f - ratio, 0.0f, 1.0f);
        m.messages_sent = s.successes;
        m.messages_failed = s.failures;
      }
      if (s.latency_known) {
        const float rounded = std::round(s.latency_ewma);
        // Converting a float that does not fit the integer is undefined, so the ends are handled
        // first. The upper literal rounds to 2^32 as a float, and the largest float below it still
        // fits.
        m.latency_ms = rounded <= 0.0f || std::isnan(rounded) ? 0u
                       : rounded >= 4294967295.0f            ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(rounded);
      }
      if (s.quality_known) m.link_quality = s.quality_ewma;
    }
    // The transport's own reading takes precedence over the host's.
    if (!m.battery_level && power_.present) {
      m.battery_level = power_.level;
      m.is_charging = power_.charging;
    }
    snap.metrics[kind] = m;
  }
  return snap;
}

// Transports are started in kind order; those started before a failure are left running.
std::expected<void, ProtocolError> TransportRegistry::start_all() {
  for (const auto& [kind, transport] : transports_) {
    if (auto r = transport->start(); !r)
      return std::unexpected(ProtocolError::internal(
          fmt::format("Failed to start transport {}: {}", transport_display_name(kind), r.error().display())));
  }
  return {};
}

std::expected<void, ProtocolError> TransportRegistry::stop_all() {
  for (const auto& [kind, transport] : transports_) {
    if (auto r = transport->stop(); !r) return std::unexpected(ProtocolError(r.error()));
  }
  return {};
}

void TransportRegistry::set_power_state(std::uint8_t level, bool charging) {
  // The record counts as present from the first call on, and no method here makes it absent again.
  power_ = BatteryReading{true, std::min<std::uint8_t>(level, 100), charging};
}

void TransportRegistry::set_telemetry_hook(std::shared_ptr<RoutingReportHook> hook, bool routing_decisions) {
  telemetry_hook_ = std::move(hook);
  // A null hook never counts as attached, whatever the flag says; a hook given with the flag off
  // is stored all the same.
  telemetry_attached_ = telemetry_hook_ != nullptr && routing_decisions;
}

void TransportRegistry::clear_telemetry_hook() {
  telemetry_hook_.reset();
  telemetry_attached_ = false;
}

void TransportRegistry::raise(ProtocolEvent event) const {
  // The local copy keeps the sink alive during the call, even if the sink installs another one. A
  // stored pointer must hold a callable function, since calling an empty one throws.
  if (auto sink = event_sink_) (*sink)(std::move(event));
}

std::optional<std::uint8_t> fallback_battery_level(const std::map<TransportType, TransportMetrics>& metrics,
                                                   std::optional<TransportType> skip) {
  for (TransportType kind : kBatteryFallbackOrder) {
    // An empty skip equals no kind, so then the whole order is searched.
    if (skip == kind) continue;
    if (auto it = metrics.find(kind); it != metrics.end() && it->second.battery_level) return it->second.battery_level;
  }
  return std::nullopt;
}

BatteryReading battery_reading_for(std::optional<TransportType> kind,
                                   const std::map<TransportType, TransportMetrics>& metrics) {
  if (kind) {
    if (auto it = metrics.find(*kind); it != metrics.end()) {
      const TransportMetrics& m = it->second;
      if (m.battery_level) return {true, *m.battery_level, m.is_charging};
      // The kind has metrics but no level: the level is borrowed from another transport while the
      // charging flag stays this kind's own.
      auto level = fallback_battery_level(metrics, kind);
      return {level.has_value(), level.value_or(0), m.is_charging};
    }
  }
  // Reached when no kind was given or it has no metrics. Level and charging are searched
  // separately: if Internet has metrics without a level and WifiDirect reports 55, the result is
  // 55 with Internet's charging flag.
  auto level = fallback_battery_level(metrics, std::nullopt);
  bool charging = false;
  for (TransportType k : kBatteryFallbackOrder) {
    if (auto it = metrics.find(k); it != metrics.end()) {
      charging = it->second.is_charging;
      break;
    }
  }
  return {level.has_value(), level.value_or(0), charging};
}

}  // namespace kestrane::protocol
