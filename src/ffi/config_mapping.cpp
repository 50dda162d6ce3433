#include "ffi/config_mapping.h"

#include <chrono>

namespace kestrane::ffi {
namespace {

protocol::Duration from_ms(std::uint64_t ms) { return std::chrono::milliseconds(ms); }

protocol::OverflowPolicy to_core(OverflowPolicy p) {
  return p == OverflowPolicy::DropOldest ? protocol::OverflowPolicy::DropOldest : protocol::OverflowPolicy::DropNewest;
}

template <class T>
void take(const std::optional<T>& v, T& into) {
  if (v) into = *v;
}

void take(const std::optional<std::uint64_t>& ms, protocol::Duration& into) {
  if (ms) into = from_ms(*ms);
}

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

}  // namespace

protocol::ProtocolConfig to_protocol_config(const FfiConfig& f) {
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
  if (f.custody) apply(*f.custody, c.custody);
  return c;
}

}  // namespace kestrane::ffi
