/*
 * Turns telemetry records into the JSON data objects and the fixed names that go on the wire.
 * encode_telemetry_event opens an object, lets Encoder pick the overload for the record's type,
 * and closes it; DataWriter leaves out members without a value. Numeric codes become text through
 * tables indexed by the code, so table order is part of the contract with the enums. Each object's
 * members are written in alphabetical order, and new ones should keep to that. The event's name is
 * not in the encoded text; wire_event_name supplies it separately.
 */
#include "telemetry/wire_event.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json_writer.h"

namespace kestrane::telemetry {
namespace {

using base::json::Writer;

// Indexed directly by WireEventKind, so the order must follow the enum. A missing entry would
// still compile and leave an empty name at the end.
constexpr std::array<std::string_view, kWireEventKindCount> kEventNames = {
    "protocol.message.delivered",
    "protocol.message.failed",
    "protocol.message.deferred",
    "protocol.message.relayed",
    "protocol.relay.promoted",
    "protocol.relay.demoted",
    "protocol.relay.demoted_battery",
    "protocol.routing.decision",
    "protocol.transport.state_changed",
    "protocol.device.capability_changed",
    "mls.decryption_failed",
    "mls.session_missing",
    "mesh_metrics_rollup",
    "mesh_session_summary",
};

// In this table and the ones below, an entry's position is its code; inserting or reordering
// entries changes what existing codes mean on the wire.
constexpr std::array<std::string_view, 4> kPhaseNames = {"score_updated", "selected", "switched", "escalated"};
constexpr std::array<std::string_view, 11> kReasonNames = {
    "initial_selection", "primary_selected",    "primary_success", "fallback_success",
    "escalation_applied", "current_unavailable", "retry_threshold", "poor_signal",
    "congestion",         "low_ttl",             "low_success_rate",
};
constexpr std::array<std::string_view, 5> kStatusNames = {"available", "unavailable", "connecting", "disconnected",
                                                          "error"};
constexpr std::array<std::string_view, 5> kContextNames = {"send", "receive", "initialize", "session_lookup",
                                                           "welcome"};
constexpr std::array<std::string_view, 6> kFailureNames = {"session_not_found",  "not_initialized",
                                                           "invalid_ciphertext", "identity_mismatch",
                                                           "crypto_failure",     "unknown"};
// Same codes and order as kFailureNames, in the spelling that mls_failure_kind_key returns.
// "Unknown" must stay last, since that function uses the last entry as its fallback.
constexpr std::array<std::string_view, 6> kFailureKeys = {"SessionNotFound",   "NotInitialized", "InvalidCiphertext",
                                                          "IdentityMismatch", "CryptoFailure",  "Unknown"};

// The name of a code, or nothing when the code is outside the table.
template <std::size_t N, class E>
std::optional<std::string_view> named(const std::array<std::string_view, N>& names, E code) {
  // A negative code would turn into a huge index here, so the single upper-bound test covers it
  // too.
  const auto i = static_cast<std::size_t>(code);
  if (i >= N) return std::nullopt;
  return names[i];
}

// Values past either 32-bit limit stick at that limit instead of wrapping: 3,000,000,000 becomes
// 2,147,483,647.
std::int64_t saturate_i32(std::int64_t v) {
  return std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
}
// The limit is applied while the value is still unsigned, so a count above the signed 64-bit range
// cannot turn negative first.
std::int64_t saturate_i32(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int32_t>::max()));
}

// Writes only members that have a value, so the object never holds a null.
class DataWriter {
 public:
  explicit DataWriter(std::string& out) : w_(out) {}

  // Gives direct access for nested arrays and objects. Whoever uses it must write a key before
  // each value and close what was opened, as nothing is left out automatically on this route.
  Writer& w() { return w_; }
  void text(std::string_view name, std::optional<std::string_view> v) {
    // The key is written only once a value is known to exist; a key without a value would break
    // the object.
    if (!v) return;
    w_.key(name);
    w_.string(*v);
  }
  void integer(std::string_view name, std::int64_t v) {
    w_.key(name);
    w_.signed_int(v);
  }
  void integer(std::string_view name, std::optional<std::int64_t> v) {
    if (v) integer(name, *v);
  }
  // A 32-bit float, widened; left out when it is not finite.
  void real(std::string_view name, std::optional<float> v) {
    // JSON has no form for NaN or infinity, so such a value is treated like an absent one.
    // Widening keeps the float's exact value: 0.1f becomes about 0.100000001, not 0.1.
    if (!v || !std::isfinite(*v)) return;
    w_.key(name);
    w_.number(static_cast<double>(*v));
  }
  void boolean(std::string_view name, bool v) {
    w_.key(name);
    w_.boolean(v);
  }

 private:
  Writer w_;
};

// Widens the level without turning a missing one into 0, which would read as an empty battery.
std::optional<std::int64_t> opt_int(std::optional<std::uint8_t> v) {
  if (!v) return std::nullopt;
  return *v;
}

// Every score carries the same nine members, unlike the event objects, where members without a
// value vanish.
void write_score(Writer& w, const wire::Score& s) {
  // Inside the scores array a missing value stays as null.
  const auto num = [&](std::string_view name, float v) {
    w.key(name);
    w.number(static_cast<double>(v));
  };
  w.begin_object();
  num("bandwidth", s.bandwidth);
  num("congestion", s.congestion);
  num("energy", s.energy);
  num("load", s.load);
  num("proximity", s.proximity);
  num("reliability", s.reliability);
  num("signal", s.signal);
  num("total", s.total);
  w.key("transport");
  // A transport without a name gets an explicit null, because the key has already been written and
  // needs a value.
  if (auto name = wire_transport_name(s.transport))
    w.string(*name);
  else
    w.null();
  w.end_object();
}

// Has one overload for each record type the event can hold; a new type needs its own. The
// overloads are const yet can write, because d is a reference and const does not reach the writer
// behind it.
struct Encoder {
  DataWriter& d;

  void operator()(const wire::MessageDeliveredRecord& e) const {
    d.integer("hop_count", e.hop_count);
    d.integer("latency_ms", e.latency_ms);
    d.text("transport", wire_transport_name(e.transport));
  }
  void operator()(const wire::MessageFailedRecord& e) const {
    d.text("reason", e.reason);
    d.integer("retry_count", e.retry_count);
  }
  void operator()(const wire::MessageDeferredRecord& e) const {
    d.text("reason", e.reason);
    d.integer("retry_count", e.retry_count);
  }
  void operator()(const wire::MessageRelayedRecord& e) const {
    d.integer("hop_count", e.hop_count);
    d.integer("remaining_ttl", e.remaining_ttl);
  }
  void operator()(const wire::RelayPromotedRecord& e) const {
    // An unknown battery level drops the member, while the connection count is written even when
    // it is 0.
    d.integer("battery_level", opt_int(e.battery_level));
    d.integer("connection_count", e.connection_count);
  }
  void operator()(const wire::RelayDemotedRecord& e) const { d.text("reason", e.reason); }
  void operator()(const wire::RelayDemotedBatteryRecord& e) const {
    d.integer("battery_level", e.battery_level);
    d.integer("min_required", e.min_required);
  }
  void operator()(const wire::RoutingDecisionRecord& e) const {
    // WireTransport::None has no name, so a decision with no previous transport simply lacks
    // "from"; "to" behaves the same way.
    d.text("from", wire_transport_name(e.from));
    d.text("phase", named(kPhaseNames, e.phase));
    d.text("reason_code", named(kReasonNames, e.reason_code));
    // Absent scores leave the member out, whereas a present but empty list is written as an empty
    // array.
    if (e.scores) {
      Writer& w = d.w();
      w.key("scores");
      w.begin_array();
      for (const auto& s : *e.scores) write_score(w, s);
      w.end_array();
    }
    d.text("to", wire_transport_name(e.to));
    d.real("winning_score", e.winning_score);
  }
  void operator()(const wire::TransportStateChanged& e) const {
    // A status code beyond the table drops only its own member; the rest of the event is still
    // written.
    d.text("current", named(kStatusNames, e.current));
    d.text("previous", named(kStatusNames, e.previous));
    d.text("transport", wire_transport_name(e.transport));
  }
  void operator()(const wire::DeviceCapabilityChanged& e) const {
    d.integer("battery_level", opt_int(e.battery_level));
    d.integer("changed_fields", e.changed_fields);
    d.boolean("is_charging", e.is_charging);
    // Role 0 is "regular" and every other value reads as "relay", so this member is always
    // present.
    d.text("relay_role", e.relay_role == 0 ? "regular" : "relay");
  }
  void operator()(const wire::MlsDecryptionFailed& e) const {
    d.text("context", named(kContextNames, e.context));
    d.text("failure_kind", named(kFailureNames, e.failure_kind));
  }
  void operator()(const wire::MlsSessionMissing& e) const { d.text("context", named(kContextNames, e.context)); }
  void operator()(const MetricsRollup& r) const {
    // Averages are narrowed to float and passed as optionals to share real()'s check, so an
    // average that is not finite is left out of the rollup.
    const auto avg = [](double v) -> std::optional<float> { return static_cast<float>(v); };
    d.real("ack_pending_avg", avg(r.ack_pending_avg));
    d.integer("ack_pending_max", saturate_i32(r.ack_pending_max));
    // The duration has a tighter limit than the other counts, a signed 16-bit range: 40,000 s
    // would be written as 32,767.
    d.integer("bucket_duration_s",
              std::clamp<std::int64_t>(r.bucket_duration_s, std::numeric_limits<std::int16_t>::min(),
                                       std::numeric_limits<std::int16_t>::max()));
    d.integer("bucket_start_ms", r.bucket_start_ms);
    d.integer("bytes_received_sum", 0);
    d.integer("bytes_sent_sum", 0);
    // Uses the bucket's own naming, where having no transport is the text "none", so the member is
    // present in every rollup.
    d.text("current_transport_at_bucket_end", bucket_transport_name(r.transport_at_end));
    d.integer("is_local_relay_duration_s", saturate_i32(r.local_relay_s));
    d.real("neighbor_count_avg", avg(r.neighbour_avg));
    d.integer("neighbor_count_max", saturate_i32(r.neighbour_max));
    d.integer("neighbor_count_p50", saturate_i32(r.neighbour_p50));
    d.integer("retry_queue_critical_count_max", saturate_i32(r.retry_critical_max));
    d.real("retry_queue_total_avg", avg(r.retry_total_avg));
    d.integer("retry_queue_total_max", saturate_i32(r.retry_total_max));
    d.integer("sends_attempted_sum", saturate_i32(r.sends_attempted));
    d.integer("sends_failed_sum", saturate_i32(r.sends_failed));
    d.integer("sends_succeeded_sum", saturate_i32(r.sends_succeeded));
    Writer& w = d.w();
    w.key("transport_time_ms");
    w.begin_object();
    // Each total is found by its enum value, so the writing order here is independent of the order
    // of the slots in transport_ms.
    const auto ms = [&](std::string_view name, BucketTransport t) {
      w.key(name);
      w.signed_int(saturate_i32(r.transport_ms[static_cast<std::size_t>(t)]));
    };
    ms("ble", BucketTransport::Ble);
    ms("internet", BucketTransport::Internet);
    ms("none", BucketTransport::None);
    ms("wifi_direct", BucketTransport::WifiDirect);
    w.end_object();
  }
  void operator()(const SessionSummary& s) const {
    // Widening to 64-bit unsigned first selects one saturate_i32 overload; a plain 32-bit unsigned
    // argument would be ambiguous between the two.
    const auto counter = [](std::uint32_t v) -> std::int64_t { return saturate_i32(std::uint64_t{v}); };
    Writer& w = d.w();
    w.key("escalation_reasons");
    w.begin_object();
    // All six reasons are written even when their count is 0, so the nested object has the same
    // shape in every summary.
    const auto reason = [&](std::string_view name, WireEscalationReason r) {
      w.key(name);
      w.signed_int(counter(s.escalations[static_cast<std::size_t>(r)]));
    };
    reason("congestion", WireEscalationReason::Congestion);
    reason("current_unavailable", WireEscalationReason::CurrentUnavailable);
    reason("low_success_rate", WireEscalationReason::LowSuccessRate);
    reason("low_ttl", WireEscalationReason::LowTtl);
    reason("poor_signal", WireEscalationReason::PoorSignal);
    reason("retry_threshold", WireEscalationReason::RetryThreshold);
    w.end_object();
    d.integer("mls_encryption_used_count", counter(s.mls_encryptions));
    // Without a measured latency the member is left out, which keeps "no session became ready"
    // apart from a latency of 0 ms.
    if (s.ready_latency_p50_ms) d.integer("mls_session_ready_latency_p50_ms", saturate_i32(*s.ready_latency_p50_ms));
    d.integer("routing_escalations", counter(s.routing_escalations));
    d.integer("routing_switches", counter(s.routing_switches));
    d.integer("session_duration_s", saturate_i32(s.session_duration_s));
  }
};

}  // namespace

// None and values outside the enum yield nothing, which DataWriter::text turns into a missing
// member and write_score into null. With no default label, a compiler can warn when a new
// transport is not handled.
std::optional<std::string_view> wire_transport_name(WireTransport t) {
  switch (t) {
    case WireTransport::Ble: return "ble";
    case WireTransport::WifiDirect: return "wifi_direct";
    case WireTransport::Internet: return "internet";
    case WireTransport::Reticulum: return "reticulum";
    case WireTransport::Nostr: return "nostr";
    case WireTransport::None: break;
  }
  return std::nullopt;
}

// An absent transport becomes None, and so does a value outside the enum, so callers need no
// separate failure case.
WireTransport wire_transport_of(std::optional<core::TransportType> t) {
  if (!t) return WireTransport::None;
  switch (*t) {
    case core::TransportType::Internet: return WireTransport::Internet;
    case core::TransportType::Ble: return WireTransport::Ble;
    case core::TransportType::WifiDirect: return WireTransport::WifiDirect;
    case core::TransportType::Reticulum: return WireTransport::Reticulum;
    case core::TransportType::Nostr: return WireTransport::Nostr;
  }
  return WireTransport::None;
}

BucketTransport bucket_transport_of(WireTransport t) {
  switch (t) {
    case WireTransport::Ble: return BucketTransport::Ble;
    case WireTransport::WifiDirect: return BucketTransport::WifiDirect;
    case WireTransport::Internet: return BucketTransport::Internet;
    // Reticulum and Nostr have no bucket of their own, so they are merged with None and cannot be
    // told from it afterwards.
    default: return BucketTransport::None;
  }
}

// Unlike wire_transport_name, this gives a name for every input, with "none" also covering values
// outside the enum.
std::string_view bucket_transport_name(BucketTransport t) {
  switch (t) {
    case BucketTransport::Ble: return "ble";
    case BucketTransport::WifiDirect: return "wifi_direct";
    case BucketTransport::Internet: return "internet";
    case BucketTransport::None: break;
  }
  return "none";
}

std::string_view mls_failure_kind_key(MlsFailureKind kind) {
  // A code outside the table reads as "Unknown" here, while the encoder leaves failure_kind out
  // for the same code.
  return named(kFailureKeys, kind).value_or(kFailureKeys.back());
}

// The index is not checked, so the kind must be a real enumerator below kWireEventKindCount.
std::string_view wire_event_name(WireEventKind kind) { return kEventNames[static_cast<std::size_t>(kind)]; }

std::string encode_telemetry_event(const WireEvent& event) {
  std::string out;
  DataWriter d(out);
  d.w().begin_object();
  // The overload writes only members, never the surrounding braces, so the calls before and after
  // are both needed for valid JSON. A relayed message with hop count 2 and remaining TTL 5 becomes
  // an object with hop_count 2, then remaining_ttl 5.
  std::visit(Encoder{d}, event.value);
  d.w().end_object();
  return out;
}

}  // namespace kestrane::telemetry
