#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/message.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/route_scorer.h"
#include "protocol_api/ports/telemetry.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::protocol {

// Per-kind delivery statistics of the manager.
struct LinkStats {
  bool latency_known = false;
  float latency_ewma = 0;
  bool quality_known = false;
  float quality_ewma = 0;
  std::optional<std::uint64_t> last_success_ns;  // monotonic
  std::uint32_t successes = 0;
  std::uint32_t failures = 0;
};

// The registered transports with their statuses, and the metrics of the
// Available ones completed with the manager's statistics and the battery.
struct TransportSnapshot {
  std::map<TransportType, TransportStatus> statuses;
  std::map<TransportType, TransportMetrics> metrics;
};

// A battery reading: the host's record, or the one that counts for a transport.
struct BatteryReading {
  bool present = false;
  std::uint8_t level = 0;
  bool charging = false;
  // Bit 0 present, bits 8 to 15 level, bit 16 charging.
  std::uint32_t packed() const {
    return (present ? 1u : 0u) | (static_cast<std::uint32_t>(level) << 8) | (charging ? 1u << 16 : 0u);
  }
};

// The order in which transports are asked for a battery reading.
inline constexpr TransportType kBatteryFallbackOrder[] = {TransportType::Internet, TransportType::WifiDirect,
                                                          TransportType::Ble, TransportType::Reticulum,
                                                          TransportType::Nostr};

std::optional<std::uint8_t> fallback_battery_level(const std::map<TransportType, TransportMetrics>& metrics,
                                                   std::optional<TransportType> skip);
BatteryReading battery_reading_for(std::optional<TransportType> kind,
                                   const std::map<TransportType, TransportMetrics>& metrics);

using EventSink = std::function<void(ProtocolEvent)>;
using RoutingReportHook = std::function<void(RoutingReport)>;

// The registry of transports and what the core keeps about them: link
// statistics, the last kind used, the host's battery record and the hooks
// events and routing reports leave through. Choosing a transport for a send
// is the sender's (ports/transport_sender.h), which works on this registry.
class TransportRegistry {
 public:
  explicit TransportRegistry(std::unique_ptr<RouteScorer> router);
  ~TransportRegistry();
  TransportRegistry(const TransportRegistry&) = delete;
  TransportRegistry& operator=(const TransportRegistry&) = delete;

  // One transport per kind; a second one replaces the first.
  void add_transport(TransportType kind, std::shared_ptr<TransportLink> transport);
  std::shared_ptr<TransportLink> get_transport(TransportType kind) const;
  void remove_transport(TransportType kind);
  std::vector<TransportType> active_transports() const;
  // The transports by kind, in kind order, read where they are (adding or
  // removing one invalidates a walk over them).
  const std::map<TransportType, std::shared_ptr<TransportLink>>& links() const { return transports_; }
  BleTransportControl* ble_transport() const;
  NostrTransportControl* nostr_transport() const;

  // Nostr peer keys and username lookups; nothing happens without a Nostr transport.
  void set_nostr_peer_key(const std::string& peer_id, const std::optional<std::string>& key);
  void forget_nostr_peer_key(const std::string& peer_id);
  // What this install's key packages announce; none without a Nostr transport.
  std::optional<std::string> nostr_public_key() const;
  std::uint8_t queue_nostr_lookup(std::string query);
  void apply_nostr_transport_flag(bool on);

  // Both keep the statistics halved once successes and failures pass 10,000.
  const LinkStats& record_link_failure(TransportType kind);
  // An acknowledgement came back over the kind after `latency_ms` and `hop_count` hops.
  void record_link_success(TransportType kind, std::uint32_t latency_ms, std::uint8_t hop_count,
                           std::uint64_t now_ns);
  const std::map<TransportType, LinkStats>& link_stats() const { return link_stats_; }

  bool should_escalate_to_wifi() const { return router_->should_escalate_to_wifi(); }
  RouteScorer& router() const { return *router_; }

  TransportSnapshot metrics_snapshot() const;
  // The battery reading that counts now, on a fresh snapshot.
  BatteryReading battery_reading() const;

  // Starts every registered transport; the first failure ends the call.
  std::expected<void, ProtocolError> start_all();
  std::expected<void, ProtocolError> stop_all();

  std::optional<TransportType> last_transport() const { return last_transport_; }
  void set_last_transport(std::optional<TransportType> kind) { last_transport_ = kind; }

  // The host's record; the level is capped at 100.
  void set_power_state(std::uint8_t level, bool charging);
  const BatteryReading& power_state() const { return power_; }

  void set_event_sink(std::shared_ptr<EventSink> sink) { event_sink_ = std::move(sink); }
  const std::shared_ptr<EventSink>& event_sink() const { return event_sink_; }
  // Raises an event through the installed sink, when there is one.
  void raise(ProtocolEvent event) const;
  // Routing decisions are reported to the hook only while `routing_decisions` is on.
  void set_telemetry_hook(std::shared_ptr<RoutingReportHook> hook, bool routing_decisions = true);
  // Puts back the empty hook and clears the telemetry-attached flag.
  void clear_telemetry_hook();
  bool telemetry_attached() const { return telemetry_attached_; }
  const std::shared_ptr<RoutingReportHook>& telemetry_hook() const { return telemetry_hook_; }

 private:
  std::unique_ptr<RouteScorer> router_;
  std::map<TransportType, std::shared_ptr<TransportLink>> transports_;
  std::map<TransportType, LinkStats> link_stats_;
  std::optional<TransportType> last_transport_;
  BatteryReading power_;
  std::shared_ptr<EventSink> event_sink_;
  std::shared_ptr<RoutingReportHook> telemetry_hook_;
  bool telemetry_attached_ = false;
};

}  // namespace kestrane::protocol
