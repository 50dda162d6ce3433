/*
 * Converts protocol events and telemetry records into pairer inputs and feeds them to the pipe's
 * recording state. Both entry points check the enabled flag first. pipe_record sends wrapped
 * protocol events to pipe_on_protocol_event, where failure reasons are limited, and converts other
 * records itself. Events get the pipe's clock time, while records keep the time they carry.
 * observe is called under the recording lock, and its answer is returned to the caller.
 */
#include "telemetry/pipe_recording.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol_api/event/protocol_event_visit.h"

namespace kestrane::telemetry {
namespace {

namespace ev = protocol::event;
using protocol::MlsRecordKind;

// The largest signed 16-bit value; higher counts are cut to it, so a retry count of 40,000 is
// recorded as 32,767.
constexpr std::uint16_t kCountCap = 32'767;
// The bits of a recorded power state: reading present, level, charging, relay role.
constexpr std::uint32_t kPowerPresentBit = 1u;
constexpr std::uint32_t kPowerChargingBit = 1u << 16;
constexpr std::uint32_t kPowerRelayBit = 1u << 24;

std::uint16_t capped_count(std::uint64_t v) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, kCountCap)); }

// Values above the signed maximum are clamped, since a plain cast would turn them negative.
std::int64_t as_i64(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

PairerInput event_input(WireEvent e, std::int64_t at) { return PairerInput{pairer::Event{std::move(e), at}}; }

// One overload for each event that matters to the pairer. The result is either an input or
// nullopt, which makes the caller drop the event before it takes the recording lock.
struct EventConversion {
  std::int64_t now;
  // A sent message yields no wire event of its own; the pairer is only told of the attempt.
  std::optional<PairerInput> operator()(const ev::MessageSent&) const { return PairerInput{pairer::SendAttempted{}}; }
  std::optional<PairerInput> operator()(const ev::MessageDelivered& e) const {
    // A latency beyond the 32-bit range becomes 2,147,483,647 instead of wrapping to a negative
    // number.
    const auto latency = static_cast<std::int32_t>(
        std::min<std::uint64_t>(e.latency_ms, std::numeric_limits<std::int32_t>::max()));
    return event_input({wire::MessageDeliveredRecord{latency, e.hop_count, parse_event_transport(e.transport)}}, now);
  }
  std::optional<PairerInput> operator()(const ev::MessageFailed& e) const {
    return event_input({wire::MessageFailedRecord{e.reason, capped_count(e.retry_count)}}, now);
  }
  std::optional<PairerInput> operator()(const ev::MessageDeferred& e) const {
    return event_input({wire::MessageDeferredRecord{e.reason, capped_count(e.retry_count)}}, now);
  }
  std::optional<PairerInput> operator()(const ev::MessageRelayed& e) const {
    return event_input({wire::MessageRelayedRecord{e.hop_count, e.remaining_ttl}}, now);
  }
  std::optional<PairerInput> operator()(const ev::RelayPromoted& e) const {
    return event_input({wire::RelayPromotedRecord{e.battery_level, capped_count(e.connection_count)}}, now);
  }
  std::optional<PairerInput> operator()(const ev::RelayDemoted& e) const {
    return event_input({wire::RelayDemotedRecord{e.reason}}, now);
  }
  std::optional<PairerInput> operator()(const ev::RelayDemotedBattery& e) const {
    return event_input({wire::RelayDemotedBatteryRecord{e.battery_level, e.min_required}}, now);
  }
  // Neighbour events carry no data on, but unlike the ignored types below they still reach
  // observe, as an input without a session change.
  std::optional<PairerInput> operator()(const ev::NeighborDiscovered&) const { return nothing(); }
  std::optional<PairerInput> operator()(const ev::NeighborLost&) const { return nothing(); }
  // Catches the event types without an overload above; an exact match wins over this template.
  template <class Other>
  std::optional<PairerInput> operator()(const Other&) const {
    return std::nullopt;
  }
  static PairerInput nothing() { return PairerInput{pairer::MlsSession{pairer::NoSessionChange{}}}; }
};

wire::Score score_of(const protocol::RoutingScore& s) {
  // The transport manager's factors: signal, hop, throughput, load, energy, delivery, congestion.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // If the report has no factors, all seven become NaN, which keeps them distinct from a real
  // score of zero. The total is set either way.
  const auto f = [&](std::size_t i) { return s.factors ? (*s.factors)[i] : nan; };
  wire::Score out;
  out.transport = wire_transport_of(s.kind);
  out.signal = f(0);
  out.proximity = f(1);
  out.bandwidth = f(2);
  out.load = f(3);
  out.energy = f(4);
  out.reliability = f(5);
  out.congestion = f(6);
  out.total = s.score;
  return out;
}

// One overload for each record type. Unlike events, a record always gives an input, with Ignore
// for those that have nothing to tell.
struct RecordConversion {
  bool routing_scores;

  // Events take the limiter's path (pipe_on_protocol_event).
  PairerInput operator()(const protocol::ProtocolEventRecord&) const { return PairerInput{pairer::Ignore{}}; }
  PairerInput operator()(const protocol::NetworkSampleRecord& r) const {
    pairer::Sample s;
    s.at_ms = r.at_ms;
    s.neighbours = as_i64(r.known_peers);
    s.ack_pending = as_i64(r.pending_acks);
    s.retry_total = as_i64(r.retries.total);
    s.retry_critical = as_i64(r.retries.critical);
    // The transport arrives as a raw byte, so it is range-checked before the cast; a value above
    // Nostr's becomes None.
    s.transport = r.last_transport <= static_cast<std::uint8_t>(core::TransportType::Nostr)
                      ? wire_transport_of(static_cast<core::TransportType>(r.last_transport))
                      : WireTransport::None;
    s.local_relay = r.is_relay;
    return PairerInput{s};
  }
  PairerInput operator()(const protocol::TransportStatusChangedRecord& r) const {
    return event_input({wire::TransportStateChanged{wire_transport_of(r.kind), r.previous, r.current}}, r.at_ms);
  }
  PairerInput operator()(const protocol::RoutingReportRecord& r) const {
    // The report is held by pointer and may be absent.
    if (!r.report) return PairerInput{pairer::Ignore{}};
    const protocol::RoutingReport& x = *r.report;
    wire::RoutingDecisionRecord d;
    d.phase = static_cast<RoutingPhase>(x.decision);
    d.from = wire_transport_of(x.previous);
    d.to = wire_transport_of(x.chosen);
    d.winning_score = x.score;
    // No reason code: a value outside the table, left out of the data.
    d.reason_code = static_cast<RoutingReason>(x.reason_code.value_or(std::numeric_limits<std::uint8_t>::max()));
    // Scores are added only when the setting asks for them and the report has some; otherwise the
    // field stays unset rather than an empty list.
    if (routing_scores && !x.scores.empty()) {
      d.scores.emplace();
      d.scores->reserve(x.scores.size());
      for (const auto& s : x.scores) d.scores->push_back(score_of(s));
    }
    return event_input({std::move(d)}, x.at_ms);
  }
  PairerInput operator()(const protocol::PowerStateChangedRecord& r) const {
    wire::DeviceCapabilityChanged c;
    // The level sits in bits 8 to 15 and counts only with the present bit. A state of 0x01015001
    // gives level 0x50, which is 80, charging, and relay role 1; with the lowest bit clear,
    // battery_level stays unset.
    if (r.state & kPowerPresentBit) c.battery_level = static_cast<std::uint8_t>((r.state >> 8) & 0xffu);
    c.is_charging = (r.state & kPowerChargingBit) != 0;
    c.relay_role = (r.state & kPowerRelayBit) ? 1 : 0;
    c.changed_fields = r.change_mask;
    return event_input({c}, r.at_ms);
  }
  // Turns session records into timing inputs or wire events. Peers go only into the timing inputs,
  // and groups are not passed on at all.
  PairerInput operator()(const protocol::MlsTelemetryRecord& r) const {
    switch (r.kind) {
      case MlsRecordKind::Initialized: break;
      case MlsRecordKind::EncryptionUsed: return PairerInput{pairer::MlsSession{pairer::EncryptionUsed{}}};
      case MlsRecordKind::DecryptionFailed:
        return event_input({wire::MlsDecryptionFailed{r.context, r.failure_kind}}, r.ts_ms);
      case MlsRecordKind::SessionMissing: {
        // The event is built first because both outcomes carry it. StartAndEvent joins it with the
        // timing start in one input, so a single observe call handles both.
        WireEvent e{wire::MlsSessionMissing{r.context}};
        // Only a lookup that goes on to establish the session starts its timing.
        if (r.peer && !r.group && r.failure_kind == protocol::MlsFailureKind::SessionNotFound)
          return PairerInput{pairer::StartAndEvent{*r.peer, r.ts_ms, std::move(e)}};
        return event_input(std::move(e), r.ts_ms);
      }
      case MlsRecordKind::SessionEstablishing:
        // Timing is kept by peer, so a start or ready record without one ends as Ignore.
        if (r.peer) return PairerInput{pairer::MlsSession{pairer::SessionStart{*r.peer, r.ts_ms}}};
        break;
      case MlsRecordKind::SessionReady:
        if (r.peer) return PairerInput{pairer::MlsSession{pairer::SessionReady{*r.peer, r.ts_ms}}};
        break;
    }
    return PairerInput{pairer::Ignore{}};
  }
};

}  // namespace

// Matches whole spellings and is case-sensitive: "BLE" and "ble" are known, while "Ble" gives
// None, as does any other unknown text.
WireTransport parse_event_transport(std::string_view t) {
  if (t == "ble" || t == "BLE") return WireTransport::Ble;
  if (t == "wifiDirect" || t == "WiFiDirect" || t == "wifi_direct") return WireTransport::WifiDirect;
  if (t == "internet" || t == "Internet") return WireTransport::Internet;
  if (t == "reticulum" || t == "Reticulum") return WireTransport::Reticulum;
  if (t == "nostr" || t == "Nostr") return WireTransport::Nostr;
  return WireTransport::None;
}

// Packs a power state into one word that fits an atomic: the level in the low byte and charging as
// 256, on top of the reported marker. Charging at 80 gives kPowerReported + 336. The relay bit is
// left out.
std::uint32_t power_word_of(const protocol::PowerStateChangedRecord& r) {
  const std::uint32_t charging = (r.state & kPowerChargingBit) ? 1u : 0u;
  const std::uint32_t level = (r.state & kPowerPresentBit) ? (r.state >> 8) & 0xffu : kPowerLevelUnknown;
  return kPowerReported + charging * 256 + level;
}

std::optional<PairerInput> pairer_input_from_event(const protocol::ProtocolEvent& event, std::int64_t now_ms) {
  return protocol::visit_event(EventConversion{now_ms}, event);
}

PairerInput pairer_input_from_record(const protocol::TelemetryRecord& record, bool routing_scores) {
  return std::visit(RecordConversion{routing_scores}, record.value);
}

bool pipe_on_protocol_event(const PipeRecording& pipe, const protocol::ProtocolEvent& event) {
  if (!pipe.enabled.load()) return false;
  const std::int64_t now = pipe.clock.wall_clock_ms();
  const std::optional<PairerInput> input = pairer_input_from_event(event, now);
  if (!input) return false;
  auto g = base::lock_or_recover(pipe.recording);
  // Only inputs that carry a wire event are offered to the limiter; session changes and send
  // attempts go straight to observe. A limited event is reported as not recorded.
  if (const auto* e = std::get_if<pairer::Event>(&input->value); e && g->limit_failure_reason(e->event, now))
    return false;
  return g->observe(*input, now);
}

bool pipe_record(const PipeRecording& pipe, const protocol::TelemetryRecord& record) {
  if (!pipe.enabled.load()) return false;
  // A wrapped event takes the other path, which checks the enabled flag again; an empty wrapper
  // records nothing.
  if (const auto* event = std::get_if<protocol::ProtocolEventRecord>(&record.value))
    return event->event ? pipe_on_protocol_event(pipe, *event->event) : false;
  // The power word is stored before the recording lock is taken, whatever observe later makes of
  // the record, which still goes on to the pairer below.
  if (const auto* power = std::get_if<protocol::PowerStateChangedRecord>(&record.value))
    pipe.power_word.store(power_word_of(*power));
  const std::int64_t now = pipe.clock.wall_clock_ms();
  // The lock comes before the conversion because the routing_scores setting is read from the
  // guarded state.
  auto g = base::lock_or_recover(pipe.recording);
  return g->observe(pairer_input_from_record(record, g->routing_scores()), now);
}

}  // namespace kestrane::telemetry
