/*
 * Keeps the registry of transports by kind, with link statistics, the host's power reading and the
 * telemetry hook beside it. Calls for BLE or Nostr controls look the transport up in the registry
 * each time and do nothing, or report a fixed code, when it is not there. A snapshot merges what
 * each available transport reports with the manager's own statistics and power reading, and the
 * battery helpers at the end pick a level out of such a metrics map.
 */
#include "protocol_api/transport/transport_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol_api/event/protocol_event.h"

namespace kestrane::protocol {

std::string_view transport_display_name(TransportType type) {
  switch (type) {
    case TransportType::Internet: return "Internet";
    case TransportType::Ble: return "BLE";
    case TransportType::WifiDirect: return "WiFiDirect";
    case TransportType::Reticulum: return "Reticulum";
    case TransportType::Nostr: return "Nostr";
  }
  // Reached only by a value outside the listed kinds.
  return "Unknown";
}

TransportManager::TransportManager(std::unique_ptr<DorsRouter> router) : router_(std::move(router)) {}

TransportManager::~TransportManager() = default;

void TransportManager::add_transport(TransportType kind, std::shared_ptr<Transport> transport) {
  transports_[kind] = std::move(transport);
}

// The caller shares ownership, so a transport it holds outlives removal from the registry.
std::shared_ptr<Transport> TransportManager::get_transport(TransportType kind) const {
  auto it = transports_.find(kind);
  return it == transports_.end() ? nullptr : it->second;
}

void TransportManager::remove_transport(TransportType kind) {
  if (transports_.erase(kind) == 0) return;
  // State tied to the kind goes with it, so a transport added later under the same kind starts
  // without the old statistics.
  if (last_transport_ == kind) last_transport_.reset();
  link_stats_.erase(kind);
}

std::vector<TransportType> TransportManager::active_transports() const {
  std::vector<TransportType> kinds;
  kinds.reserve(transports_.size());
  for (const auto& [kind, transport] : transports_) kinds.push_back(kind);
  return kinds;
}

BleTransportControl* TransportManager::ble_transport() const {
  auto t = get_transport(TransportType::Ble);
  // The raw pointer does not keep the transport alive; it stays good only while the registry or
  // another owner holds the object.
  return t ? t->as_ble() : nullptr;
}

NostrTransportControl* TransportManager::nostr_transport() const {
  auto t = get_transport(TransportType::Nostr);
  return t ? t->as_nostr() : nullptr;
}

void TransportManager::set_nostr_peer_key(const std::string& peer_id, const std::optional<std::string>& key) {
  NostrTransportControl* nostr = nostr_transport();
  if (!nostr) return;
  if (key)
    nostr->set_peer_key(peer_id, *key);
  else
    nostr->remove_peer_key(peer_id);
}

void TransportManager::forget_nostr_peer_key(const std::string& peer_id) {
  if (NostrTransportControl* nostr = nostr_transport()) nostr->remove_peer_key(peer_id);
}

std::uint8_t TransportManager::queue_nostr_lookup(std::string query) {
  NostrTransportControl* nostr = nostr_transport();
  // 2 is the control's own code for discovery off, so a caller sees a missing Nostr transport as
  // that case.
  return nostr ? nostr->queue_lookup(std::move(query)) : 2;
}

void TransportManager::apply_nostr_transport_flag(bool on) {
  if (NostrTransportControl* nostr = nostr_transport()) nostr->set_transport_flag(on);
}

// Counts a failure and halves both counters once they total more than 10,000, which keeps the
// ratio while letting newer results weigh more. With 9,000 successes and 1,000 failures, the next
// failure gives 10,001 and leaves 4,500 and 500.
const LinkStats& TransportManager::record_link_failure(TransportType kind) {
  LinkStats& s = link_stats_[kind];
  if (s.failures < std::numeric_limits<std::uint32_t>::max()) ++s.failures;
  // Summed in 64 bits because two 32-bit counters could wrap.
  const std::uint64_t sum = static_cast<std::uint64_t>(s.successes) + s.failures;
  if (std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()) > 10'000) {
    s.successes /= 2;
    s.failures /= 2;
  }
  return s;
}

TransportSnapshot TransportManager::metrics_snapshot() const {
  TransportSnapshot snap;
  for (const auto& [kind, transport] : transports_) {
    const TransportStatus status = transport->status();
    snap.statuses[kind] = status;
    // A transport that is not available appears in the statuses but has no metrics entry.
    if (status != TransportStatus::Available) continue;
    TransportMetrics m = transport->metrics();
    if (auto it = link_stats_.find(kind); it != link_stats_.end()) {
      const LinkStats& s = it->second;
      // The manager's counts stand in only when the transport counted no messages itself, so the
      // two sources are not mixed. 3 successes and 1 failure give a delivery ratio of 0.75 and a
      // loss rate of 0.25.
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
        // Converting a float outside the 32-bit range is undefined, so NaN and values up to zero
        // become 0 and large ones the maximum. The limit, as a float, is 2^32, so whatever reaches
        // the cast fits.
        m.latency_ms = rounded <= 0.0f || std::isnan(rounded) ? 0u
                       : rounded >= 4294967295.0f            ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(rounded);
      }
      if (s.quality_known) m.link_quality = s.quality_ewma;
    }
    // The transport's own reading takes precedence over the host's.
    if (!m.battery_level && power_.known) {
      m.battery_level = power_.level;
      m.is_charging = power_.charging;
    }
    snap.metrics[kind] = m;
  }
  return snap;
}

// Ends at the first failure: transports started before it stay started, and the rest are not
// tried.
std::expected<void, ProtocolError> TransportManager::start_all() {
  for (const auto& [kind, transport] : transports_) {
    if (auto r = transport->start(); !r)
      return std::unexpected(ProtocolError::internal(
          fmt::format("Failed to start transport {}: {}", transport_display_name(kind), r.error().display())));
  }
  return {};
}

std::expected<void, ProtocolError> TransportManager::stop_all() {
  for (const auto& [kind, transport] : transports_) {
    if (auto r = transport->stop(); !r) return std::unexpected(ProtocolError(r.error()));
  }
  return {};
}

void TransportManager::set_power_state(std::uint8_t level, bool charging) {
  // A level above 100 is stored as 100, and from here on the reading counts as known.
  power_ = PowerState{true, std::min<std::uint8_t>(level, 100), charging};
}

void TransportManager::set_telemetry_hook(std::shared_ptr<RoutingReportHook> hook, bool routing_decisions) {
  telemetry_hook_ = std::move(hook);
  // The hook is kept even when routing decisions are not wanted; the flag is true only when both
  // are there.
  telemetry_attached_ = telemetry_hook_ != nullptr && routing_decisions;
}

void TransportManager::clear_telemetry_hook() {
  telemetry_hook_.reset();
  telemetry_attached_ = false;
}

void TransportManager::raise(ProtocolEvent event) const {
  // The event is dropped when no sink is set.
  if (auto sink = event_sink_) (*sink)(std::move(event));
}

std::optional<std::uint8_t> fallback_battery_level(const std::map<TransportType, TransportMetrics>& metrics,
                                                   std::optional<TransportType> skip) {
  for (TransportType kind : kBatteryFallbackOrder) {
    // An empty skip equals no kind, so nothing is passed over then.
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
      // The level is borrowed from another transport, but the charging flag stays this one's own.
      // If it reports charging without a level and the fallback finds 80, the reading is 80 and
      // charging.
      auto level = fallback_battery_level(metrics, kind);
      // A level of 0 with the first field false means unknown, not an empty battery.
      return {level.has_value(), level.value_or(0), m.is_charging};
    }
  }
  auto level = fallback_battery_level(metrics, std::nullopt);
  bool charging = false;
  // The charging flag comes from the first kind in the order that has metrics, whether or not that
  // kind gave the level.
  for (TransportType k : kBatteryFallbackOrder) {
    if (auto it = metrics.find(k); it != metrics.end()) {
      charging = it->second.is_charging;
      break;
    }
  }
  return {level.has_value(), level.value_or(0), charging};
}

}  // namespace kestrane::protocol
