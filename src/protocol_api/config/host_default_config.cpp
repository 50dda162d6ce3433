/*
 * Fills a ProtocolConfig section by section through references into one local record, then returns
 * it by value. Fields not assigned here keep the zero or false of their initialisers, so the
 * result fails ProtocolConfig::validate until the host sets at least initial_ttl and
 * group.max_group_members. Several numbers are tied together by the checks in validate, so
 * changing one may need another to move.
 */
#include "protocol_api/config/protocol_config.h"

namespace kestrane::protocol {

using std::chrono::milliseconds;
using std::chrono::seconds;

ProtocolConfig host_default_config() {
  ProtocolConfig c;

  MeshRelayConfig& m = c.mesh_relay;
  m.jitter_min = milliseconds(20);
  m.jitter_max = milliseconds(200);
  // With jitter_max this gives 200 + 400 = 600 ms, well under kRelayOverdueCutoffMs (5000).
  m.bias_max_handicap = milliseconds(400);
  m.activity_window = seconds(60);
  m.seen_cache_capacity = 8192;
  m.seen_window = seconds(600);
  m.dense_neighbor_threshold = 6;
  m.fanout = 3;
  m.queue_capacity = 256;
  m.activity_min_forwards = 3;
  m.rate_per_sec = 10.0f;
  m.burst = 30.0f;
  m.peer_rate_per_sec = 5.0f;
  m.peer_burst = 15.0f;
  m.bias_min_scale = 0.25f;
  m.activity_idle_windows = 2;
  m.max_ttl = 8;
  m.dense_max_ttl = 5;

  c.encryption.pending_queue.max_pending_bytes_per_peer = 4'194'304;
  c.encryption.pending_queue.max_pending_bytes_global = 33'554'432;

  CustodyConfig& k = c.custody;
  // Six hours; it must stay below outbox_max_lifetime_ms, seven days here, once custody is
  // enabled.
  k.hold_ms = 21'600'000;
  k.max_entries_per_depositor = 64;
  // 2 MiB, room for 32 frames of kReplicationFrameCeilingBytes.
  k.max_bytes_per_depositor = 2'097'152;
  k.max_entries = 512;
  k.max_bytes = 16'777'216;
  // Both stranger limits are zero together, as CustodyConfig::validate demands when custody is on.
  k.stranger_max_entries = 0;
  k.stranger_max_bytes = 0;
  k.enabled = false;
  k.refuse_when_full = false;

  DorsConfig& d = c.dors;
  d.cooldown_secs = 20;
  d.min_delivery_samples = 5;
  d.congestion_backlog = 50;
  d.stability_window_secs = 8;
  d.poor_signal_secs = 10;
  d.congestion_secs = 10;
  d.low_ttl_window_secs = 20;
  d.history_window = 10;
  d.hysteresis_margin = 15.0f;
  d.max_consecutive_failures = 2;
  d.min_delivery_ratio = 0.3f;
  d.congestion_clear_ratio = 0.5f;
  d.poor_signal_rssi_dbm = -85;
  d.low_ttl_threshold = 2;
  d.battery_reference_pct = 20;
  d.escalation_min_battery_pct = 30;
  d.link_capacity = 4;

  c.ack.default_timeout_ms = 10'000;
  c.ack.max_pending_acks = 1'000;

  RetryConfig& r = c.retry;
  r.initial_delay_ms = 1'000;
  r.max_delay_ms = 300'000;
  r.outbox_max_lifetime_ms = 604'800'000;
  r.pending_message_max_lifetime_ms = 604'800'000;
  r.max_retries = 10;
  r.backoff_multiplier = 2.0f;

  DedupConfig& dd = c.reliability.dedup;
  dd.max_tracked_messages = 5'000;
  // Seven days, the same span as the outbox lifetime above.
  dd.retention_time_secs = 604'800;
  dd.bloom_filter_bits = 1'048'576;
  dd.bloom_hash_count = 7;
  dd.bloom_filter_count = 4;
  dd.bloom_rotation_secs = 900;
  dd.use_bloom_filter = false;

  c.relay.enabled = true;
  c.relay.priority = static_cast<std::uint8_t>(RelayPriority::Normal);
  c.relay.min_battery_percent = 30;
  return c;
}

}  // namespace kestrane::protocol
