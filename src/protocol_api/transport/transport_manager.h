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
#include "protocol_api/ports/dors_router.h"
#include "protocol_api/ports/telemetry.h"
#include "protocol_api/ports/transport.h"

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

// The host's battery record.
struct PowerState {
  bool known = false;
  std::uint8_t level = 0;  // capped at 100
  bool charging = false;
};

// The registered transports with their statuses, and the metrics of the
// Available ones completed with the manager's statistics and the battery.
struct TransportSnapshot {
  std::map<TransportType, TransportStatus> statuses;
  std::map<TransportType, TransportMetrics> metrics;
};

// The battery reading that counts for a transport.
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

// The registry of transports and what the core keeps about them. Choosing a
// transport for a send and falling back is the transport subsystem's, which
// provides send() and send_via().
class TransportManager {
 public:
  explicit TransportManager(std::unique_ptr<DorsRouter> router);
  virtual ~TransportManager();
  TransportManager(const TransportManager&) = delete;
  TransportManager& operator=(const TransportManager&) = delete;

  // Lets the router choose, falls back in order; records the kind used.
  virtual std::expected<void, ProtocolError> send(const core::Message& message) = 0;
  // Sends on that transport only; records the kind used.
  virtual std::expected<void, ProtocolError> send_via(const core::Message& message, TransportType kind) = 0;

  // Registry. One transport per kind; a second one replaces the first.
  void add_transport(TransportType kind, std::shared_ptr<Transport> transport);
  std::shared_ptr<Transport> get_transport(TransportType kind) const;
  void remove_transport(TransportType kind);
  std::vector<TransportType> active_transports() const;
  BleTransportControl* ble_transport() const;
  NostrTransportControl* nostr_transport() const;

  // Nostr peer keys and username lookups; nothing happens without a Nostr transport.
  void set_nostr_peer_key(const std::string& peer_id, const std::optional<std::string>& key);
  void forget_nostr_peer_key(const std::string& peer_id);
  std::uint8_t queue_nostr_lookup(std::string query);
  void apply_nostr_transport_flag(bool on);

  // Adds a failure to the kind's statistics, halving both counts once their sum passes 10,000.
  const LinkStats& record_link_failure(TransportType kind);
  const std::map<TransportType, LinkStats>& link_stats() const { return link_stats_; }

  bool should_escalate_to_wifi() const { return router_->should_escalate_to_wifi(); }
  DorsRouter& router() { return *router_; }

  TransportSnapshot metrics_snapshot() const;

  // Starts every registered transport; the first failure ends the call.
  std::expected<void, ProtocolError> start_all();
  std::expected<void, ProtocolError> stop_all();

  std::optional<TransportType> last_transport() const { return last_transport_; }

  void set_power_state(std::uint8_t level, bool charging);
  const PowerState& power_state() const { return power_; }

  void set_event_sink(std::shared_ptr<EventSink> sink) { event_sink_ = std::move(sink); }
  const std::shared_ptr<EventSink>& event_sink() const { return event_sink_; }
  // Routing decisions are reported to the hook only while `routing_decisions` is on.
  void set_telemetry_hook(std::shared_ptr<RoutingReportHook> hook, bool routing_decisions = true);
  // Puts back the empty hook and clears the telemetry-attached flag.
  void clear_telemetry_hook();
  bool telemetry_attached() const { return telemetry_attached_; }

 protected:
  void set_last_transport(std::optional<TransportType> kind) { last_transport_ = kind; }
  std::map<TransportType, LinkStats>& mutable_link_stats() { return link_stats_; }
  // Raises an event through the installed sink, when there is one.
  void raise(ProtocolEvent event) const;
  const std::shared_ptr<RoutingReportHook>& telemetry_hook() const { return telemetry_hook_; }

 private:
  std::unique_ptr<DorsRouter> router_;
  std::map<TransportType, std::shared_ptr<Transport>> transports_;
  std::map<TransportType, LinkStats> link_stats_;
  std::optional<TransportType> last_transport_;
  PowerState power_;
  std::shared_ptr<EventSink> event_sink_;
  std::shared_ptr<RoutingReportHook> telemetry_hook_;
  bool telemetry_attached_ = false;
};

}  // namespace kestrane::protocol
