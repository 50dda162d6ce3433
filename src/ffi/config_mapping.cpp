/*
 * Builds the core's protocol and telemetry configurations from the host's records. Each build
 * starts from a default object: required fields are assigned straight over it, while optional ones
 * go through take, which leaves the default where the host gave nothing. The nested mesh relay and
 * custody records are laid over their defaults by apply, and only when present. Along the way host
 * milliseconds become core durations and host enumerations become the core's own.
 */
#include "ffi/config_mapping.h"

#include <chrono>

namespace kestrane::ffi {
namespace {

// A host duration holds any u64 of milliseconds; past what the core's
// nanoseconds hold it saturates, and validation then judges the value.
protocol::Duration from_ms(std::uint64_t ms) {
  // The division rounds down, so the largest accepted value still fits once scaled back to
  // nanoseconds. With a signed 64-bit count the limit is 9,223,372,036,854 ms, about 292 years;
  // one millisecond more returns the maximum duration.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(protocol::Duration::max().count() / 1'000'000);
  if (ms > kMaxMs) return protocol::Duration::max();
  // Neither the cast to a signed type nor the scaling can overflow, because ms is at most kMaxMs
  // here.
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Whatever is not DropOldest becomes DropNewest, so a policy added to the host's enumeration needs
// a case of its own here.
protocol::OverflowPolicy to_core(OverflowPolicy p) {
  return p == OverflowPolicy::DropOldest ? protocol::OverflowPolicy::DropOldest : protocol::OverflowPolicy::DropNewest;
}

template <class T>
void take(const std::optional<T>& v, T& into) {
  if (v) into = *v;
}

// Chosen when optional milliseconds go into a Duration, where the template above cannot settle on
// one T. The template copies a value unscaled; this overload converts it through from_ms.
void take(const std::optional<std::uint64_t>& ms, protocol::Duration& into) {
  if (ms) into = from_ms(*ms);
}

// Each field stands alone: a host that gives only jitter_min_ms changes the minimum and keeps the
// default maximum, and the pair is not compared here.
void apply(const FfiMeshRelayConfig& r, protocol::MeshRelayConfig& m) {
  take(r.max_ttl, m.max_ttl);
  take(r.dense_max_ttl, m.dense_max_ttl);
  take(r.dense_threshold, m.dense_neighbor_threshold);
  take(r.fanout, m.fanout);
  take(r.jitter_min_ms, m.jitter_min);
  take(r.jitter_max_ms, m.jitter_max);
  take(r.rate_per_sec, m.rate_per_sec);
  take(r.burst, m.burst);
  take(r.peer_rate_per_sec, m.peer_rate_per_sec);
  take(r.peer_burst, m.peer_burst);
  take(r.queue_capacity, m.queue_capacity);
  take(r.bias_min_scale, m.bias_min_scale);
  take(r.bias_max_handicap_ms, m.bias_max_handicap);
  take(r.activity_window_ms, m.activity_window);
  take(r.activity_min_forwards, m.activity_min_forwards);
  take(r.activity_idle_windows, m.activity_idle_windows);
}

// Unlike the optional limits, refuse_when_full is assigned on each call, so a record without
// DropNewest turns it off whatever its previous value was.
void apply(const FfiCustodyConfig& r, protocol::CustodyConfig& c) {
  take(r.enabled, c.enabled);
  take(r.hold_ms, c.hold_ms);
  take(r.max_entries_per_depositor, c.max_entries_per_depositor);
  take(r.max_bytes_per_depositor, c.max_bytes_per_depositor);
  take(r.max_entries, c.max_entries);
  take(r.max_bytes, c.max_bytes);
  take(r.stranger_max_entries, c.stranger_max_entries);
  take(r.stranger_max_bytes, c.stranger_max_bytes);
  // Refusing new deposits when full is on only for an explicit DropNewest.
  c.refuse_when_full = r.overflow_policy == OverflowPolicy::DropNewest;
}

// The host's enumerations list their values in the library's order.
template <class To, class From>
To same_index(From v) {
  // Converts by position and not by name, so both enumerations must keep the same order and their
  // values must fit in a byte.
  return static_cast<To>(static_cast<std::uint8_t>(v));
}
// The counts and one matching value per enumeration tie the two orders together at compile time. A
// value added on one side has to be added at the same position on the other.
static_assert(kTelemetryOsCount == 6 && kAppStateCount == 3 && kMlsVerbosityCount == 3);
static_assert(static_cast<int>(telemetry::TelemetryOs::Other) == static_cast<int>(TelemetryOs::Other));
static_assert(static_cast<int>(telemetry::AppState::Inactive) == static_cast<int>(AppState::Inactive));
static_assert(static_cast<int>(telemetry::MlsVerbosity::Verbose) == static_cast<int>(MlsVerbosity::Verbose));

}  // namespace

telemetry::AppState to_telemetry(AppState state) { return same_index<telemetry::AppState>(state); }

telemetry::TelemetryConfig to_telemetry_config(const FfiTelemetryConfig& f) {
  telemetry::TelemetryConfig c;
  c.api_key = f.api_key;
  c.app_id = f.app_id;
  c.os = same_index<telemetry::TelemetryOs>(f.os);
  c.os_major = f.os_major;
  take(f.app_version, c.app_version);
  take(f.debug_logging, c.debug_logging);
  take(f.flush_interval_ms, c.flush_interval_ms);
  take(f.max_batch_bytes, c.max_batch_bytes);
  take(f.max_buffered_records, c.max_buffered_records);
  take(f.include_device_id, c.include_device_id);
  take(f.scrub_identifiers, c.scrub_identifiers);
  // take needs the same type on both sides, so this optional enumeration is unwrapped and
  // converted by position instead.
  if (f.mls_verbosity) c.mls_verbosity = same_index<telemetry::MlsVerbosity>(*f.mls_verbosity);
  take(f.metrics_interval_ms, c.metrics_interval_ms);
  take(f.routing_decisions, c.routing_decisions);
  take(f.mls_events_unthrottled, c.mls_events_unthrottled);
  return c;
}

protocol::ProtocolConfig to_protocol_config(const FfiConfig& f) {
  // Core fields that the host's record has no counterpart for keep what host_default_config gave
  // them, so the assignments below must come after it.
  protocol::ProtocolConfig c = protocol::host_default_config();
  c.app_id = f.app_id;
  c.user_id = f.user_id;
  c.ble_enabled = f.enable_ble;
  c.wifi_direct_enabled = f.enable_wifi_direct;
  c.internet_enabled = f.enable_internet;
  c.reticulum_enabled = f.enable_reticulum;
  c.nostr_enabled = f.enable_nostr;
  c.dors.prefer_online = f.prefer_internet;
  c.initial_ttl = f.initial_ttl;

  protocol::EncryptionConfig& e = c.encryption;
  e.enabled = f.encryption_enabled;
  e.auto_key_exchange = f.proactive_key_exchange;
  e.queue_when_session_not_ready = f.queue_until_session;
  e.require_encryption = f.require_encryption;
  e.pending_queue.max_pending_per_peer = f.max_pending_per_peer;
  e.pending_queue.max_pending_global = f.max_pending_global;
  e.pending_queue.pending_ttl_ms = f.pending_ttl_ms;
  e.pending_queue.overflow_policy = to_core(f.pending_overflow_policy);
  e.envelope_enabled = f.sealed_envelope_enabled;
  e.rich_messages_enabled = f.rich_messages_enabled;

  // One switch: paced retries, and no local retry for a recipient parked twice.
  c.retry.pacing_enabled = f.park_unreachable;

  c.group.max_group_members = f.max_group_members;
  c.group.relay_registration_enabled = f.group_relay_registration;
  c.group.relay_broadcast_enabled = f.group_relay_delivery;
  c.group.mls_manager_flag = f.group_init_flag;
  c.require_transport_identity = f.require_transport_identity;
  c.nostr_transport_flag = f.nostr_transport_flag;
  c.nostr_cold_contact_enabled = f.nostr_cold_contact_enabled;
  c.nostr_username_discovery_enabled = f.nostr_username_discovery_enabled;
  c.data.enabled = f.data_layer_enabled;
  c.enforce_control_freshness = f.enforce_control_freshness;

  if (f.mesh_relay) apply(*f.mesh_relay, c.mesh_relay);
  // Without a custody record apply does not run, and the default for refuse_when_full stands; with
  // one, the flag is always rewritten.
  if (f.custody) apply(*f.custody, c.custody);
  return c;
}

}  // namespace kestrane::ffi
