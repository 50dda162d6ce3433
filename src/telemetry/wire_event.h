#pragma once

// Telemetry events as they wait in the recording buffer for upload, and the
// JSON data object each one is sent with.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/transport_type.h"
#include "protocol_api/ports/telemetry.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::telemetry {

// A transport as telemetry names it on the wire.
enum class WireTransport : std::uint8_t { Ble, WifiDirect, Internet, Reticulum, Nostr, None };

// The transports a minute bucket tells apart; every other transport counts as none.
enum class BucketTransport : std::uint8_t { Ble = 0, WifiDirect = 1, Internet = 2, None = 3 };

// Codes carried as recorded; a value outside the named ones is left out of the data.
enum class RoutingPhase : std::uint8_t { ScoreUpdated = 0, Selected = 1, Switched = 2, Escalated = 3 };
enum class RoutingReason : std::uint8_t {
  InitialSelection = 0,
  PrimarySelected = 1,
  PrimarySuccess = 2,
  FallbackSuccess = 3,
  EscalationApplied = 4,
  CurrentUnavailable = 5,
  RetryThreshold = 6,
  PoorSignal = 7,
  Congestion = 8,
  LowTtl = 9,
  LowSuccessRate = 10,
};
using protocol::MlsContext;
using protocol::MlsFailureKind;

// "ble", "wifi_direct", "internet", "reticulum", "nostr"; nothing for none.
std::optional<std::string_view> wire_transport_name(WireTransport t);
WireTransport wire_transport_of(std::optional<core::TransportType> t);
BucketTransport bucket_transport_of(WireTransport t);
std::string_view bucket_transport_name(BucketTransport t);
// The failure kind's name in throttle keys: "SessionNotFound", ...; "Unknown" out of range.
std::string_view mls_failure_kind_key(MlsFailureKind kind);

// The aggregate of one minute bucket.
struct MetricsRollup {
  std::int64_t bucket_start_ms = 0;
  std::int64_t bucket_duration_s = 0;
  double neighbour_avg = 0;
  std::int64_t neighbour_max = 0;
  std::int64_t neighbour_p50 = 0;
  double ack_pending_avg = 0;
  std::int64_t ack_pending_max = 0;
  double retry_total_avg = 0;
  std::int64_t retry_total_max = 0;
  std::int64_t retry_critical_max = 0;
  std::array<std::int64_t, 4> transport_ms{};  // by BucketTransport
  std::int64_t local_relay_s = 0;
  std::uint64_t sends_attempted = 0;
  std::uint64_t sends_succeeded = 0;
  std::uint64_t sends_failed = 0;
  BucketTransport transport_at_end = BucketTransport::None;

  bool operator==(const MetricsRollup&) const = default;
};

// Escalation counters, in this order.
enum class WireEscalationReason : std::uint8_t {
  PoorSignal = 0,
  LowSuccessRate = 1,
  RetryThreshold = 2,
  Congestion = 3,
  LowTtl = 4,
  CurrentUnavailable = 5,
};

// What one telemetry session (or the part of it since the last summary) saw.
struct SessionSummary {
  std::optional<std::int64_t> ready_latency_p50_ms;
  std::int64_t session_duration_s = 0;
  std::array<std::uint32_t, 6> escalations{};  // by WireEscalationReason
  std::uint32_t routing_switches = 0;
  std::uint32_t routing_escalations = 0;
  std::uint32_t mls_encryptions = 0;

  bool operator==(const SessionSummary&) const = default;
};

namespace wire {

struct MessageDeliveredRecord {
  std::int32_t latency_ms = 0;
  std::uint8_t hop_count = 0;
  WireTransport transport = WireTransport::None;
  bool operator==(const MessageDeliveredRecord&) const = default;
};
struct MessageFailedRecord {
  std::string reason;
  std::uint16_t retry_count = 0;
  bool operator==(const MessageFailedRecord&) const = default;
};
struct MessageDeferredRecord {
  std::string reason;
  std::uint16_t retry_count = 0;
  bool operator==(const MessageDeferredRecord&) const = default;
};
struct MessageRelayedRecord {
  std::uint8_t hop_count = 0;
  std::uint8_t remaining_ttl = 0;
  bool operator==(const MessageRelayedRecord&) const = default;
};
struct RelayPromotedRecord {
  std::optional<std::uint8_t> battery_level;
  std::uint16_t connection_count = 0;
  bool operator==(const RelayPromotedRecord&) const = default;
};
struct RelayDemotedRecord {
  std::string reason;
  bool operator==(const RelayDemotedRecord&) const = default;
};
struct RelayDemotedBatteryRecord {
  std::uint8_t battery_level = 0;
  std::uint8_t min_required = 0;
  bool operator==(const RelayDemotedBatteryRecord&) const = default;
};
struct Score {
  WireTransport transport = WireTransport::None;
  float signal = 0;
  float proximity = 0;
  float bandwidth = 0;
  float congestion = 0;
  float energy = 0;
  float reliability = 0;
  float load = 0;
  float total = 0;
  bool operator==(const Score&) const = default;
};
struct RoutingDecisionRecord {
  RoutingPhase phase = RoutingPhase::ScoreUpdated;
  WireTransport from = WireTransport::None;
  WireTransport to = WireTransport::None;
  std::optional<float> winning_score;
  RoutingReason reason_code = RoutingReason::InitialSelection;
  std::optional<std::vector<Score>> scores;
  bool operator==(const RoutingDecisionRecord&) const = default;
};
struct TransportStateChanged {
  WireTransport transport = WireTransport::None;
  protocol::TransportStatus previous{};
  protocol::TransportStatus current{};
  bool operator==(const TransportStateChanged&) const = default;
};
struct DeviceCapabilityChanged {
  std::optional<std::uint8_t> battery_level;
  bool is_charging = false;
  std::uint8_t relay_role = 0;  // 0 regular, otherwise relay
  std::uint8_t changed_fields = 0;
  bool operator==(const DeviceCapabilityChanged&) const = default;
};
struct MlsDecryptionFailed {
  MlsContext context = MlsContext::Receive;
  MlsFailureKind failure_kind = MlsFailureKind::Unknown;
  bool operator==(const MlsDecryptionFailed&) const = default;
};
struct MlsSessionMissing {
  MlsContext context = MlsContext::SessionLookup;
  bool operator==(const MlsSessionMissing&) const = default;
};

}  // namespace wire

// Kinds in wire order; the index of WireEvent::value.
enum class WireEventKind : std::uint8_t {
  MessageDelivered = 0,
  MessageFailed = 1,
  MessageDeferred = 2,
  MessageRelayed = 3,
  RelayPromoted = 4,
  RelayDemoted = 5,
  RelayDemotedBattery = 6,
  RoutingDecision = 7,
  TransportStateChanged = 8,
  DeviceCapabilityChanged = 9,
  MlsDecryptionFailed = 10,
  MlsSessionMissing = 11,
  MetricsRollup = 12,
  SessionSummary = 13,
};
inline constexpr std::size_t kWireEventKindCount = 14;

// The event name sent as a RawEvent's "type" ("protocol.message.delivered", ...).
std::string_view wire_event_name(WireEventKind kind);

struct WireEvent {
  std::variant<wire::MessageDeliveredRecord, wire::MessageFailedRecord, wire::MessageDeferredRecord,
               wire::MessageRelayedRecord, wire::RelayPromotedRecord, wire::RelayDemotedRecord,
               wire::RelayDemotedBatteryRecord, wire::RoutingDecisionRecord, wire::TransportStateChanged,
               wire::DeviceCapabilityChanged, wire::MlsDecryptionFailed, wire::MlsSessionMissing, MetricsRollup,
               SessionSummary>
      value;

  WireEventKind kind() const { return static_cast<WireEventKind>(value.index()); }
  std::string_view name() const { return wire_event_name(kind()); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const WireEvent&) const = default;
};

// The event's data object as compact JSON text: members in ascending byte
// order of their names, members without a value left out.
std::string encode_telemetry_event(const WireEvent& event);

}  // namespace kestrane::telemetry
