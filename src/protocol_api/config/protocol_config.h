#pragma once

// The configuration record of the protocol object. Each section is plain data
// and is read by the component that owns it (the transports, the reliability
// tables, the router, the relay); they include this header alone.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace kestrane::protocol {

class ProtocolError;
class ProtocolStateStore;

// Durations are held with nanosecond resolution; the host gives whole milliseconds.
using Duration = std::chrono::nanoseconds;

// Relaying of other peers' frames.
struct MeshRelayConfig {
  Duration jitter_min{};
  Duration jitter_max{};
  Duration bias_max_handicap{};
  Duration activity_window{};
  std::uint64_t seen_cache_capacity = 0;  // 0 is used as 1
  Duration seen_window{};
  std::uint64_t dense_neighbor_threshold = 0;  // 0 is used as 1
  std::uint64_t fanout = 0;
  std::uint64_t queue_capacity = 0;
  std::uint64_t activity_min_forwards = 0;
  float rate_per_sec = 0;
  float burst = 0;
  float peer_rate_per_sec = 0;
  float peer_burst = 0;
  float bias_min_scale = 0;
  std::uint32_t activity_idle_windows = 0;
  std::uint8_t max_ttl = 0;
  std::uint8_t dense_max_ttl = 0;
};

struct GroupConfig {
  std::uint64_t max_group_members = 0;
  bool relay_registration_enabled = false;
  bool relay_broadcast_enabled = false;
  bool mls_manager_flag = false;
};

struct DataConfig {
  // Storage of the data layer; empty means the protocol-state store that MLS
  // initialisation installs.
  std::shared_ptr<ProtocolStateStore> storage;
  bool enabled = false;
};

// What a full bounded queue gives up: the oldest entries, or the new item.
enum class OverflowPolicy : std::uint8_t { DropNewest, DropOldest };

// The queue of received messages that cannot be decrypted yet.
struct PendingQueueConfig {
  std::uint64_t max_pending_per_peer = 0;
  std::uint64_t max_pending_global = 0;
  std::uint64_t max_pending_bytes_per_peer = 0;
  std::uint64_t max_pending_bytes_global = 0;
  std::uint64_t pending_ttl_ms = 0;
  OverflowPolicy overflow_policy = OverflowPolicy::DropNewest;
};

struct EncryptionConfig {
  bool enabled = false;
  bool auto_key_exchange = false;
  bool queue_when_session_not_ready = false;
  bool require_encryption = false;
  bool envelope_enabled = false;
  bool rich_messages_enabled = false;
  bool decrypt_failure_recovery = false;
  PendingQueueConfig pending_queue;
};

// Frames held for absent recipients.
struct CustodyConfig {
  std::uint64_t hold_ms = 0;
  std::uint64_t max_entries_per_depositor = 0;
  std::uint64_t max_bytes_per_depositor = 0;
  std::uint64_t max_entries = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t stranger_max_entries = 0;  // 0 admits no stranger deposits
  std::uint64_t stranger_max_bytes = 0;
  bool enabled = false;
  bool refuse_when_full = false;

  // The custody rules; needs the outbox lifetime, which a hold must stay under.
  std::expected<void, ProtocolError> validate(std::int64_t outbox_max_lifetime_ms) const;
};

// The transport router's tunables; every value is the router's to interpret.
struct DorsConfig {
  bool prefer_online = false;
  float hysteresis_margin = 0;
  std::uint64_t cooldown_secs = 0;
  std::uint32_t max_consecutive_failures = 0;
  float min_delivery_ratio = 0;
  std::uint64_t min_delivery_samples = 0;
  std::int16_t poor_signal_rssi_dbm = 0;
  std::uint64_t congestion_backlog = 0;
  std::uint64_t stability_window_secs = 0;
  std::uint64_t poor_signal_secs = 0;
  std::uint8_t low_ttl_threshold = 0;
  std::uint64_t congestion_secs = 0;
  std::uint64_t low_ttl_window_secs = 0;
  std::uint64_t history_window = 0;
  float congestion_clear_ratio = 0;
  std::uint8_t battery_reference_pct = 0;
  std::uint8_t escalation_min_battery_pct = 0;
  std::uint8_t link_capacity = 0;
};

struct AckConfig {
  std::uint64_t default_timeout_ms = 0;
  std::uint64_t max_pending_acks = 0;
};

struct RetryConfig {
  std::uint64_t initial_delay_ms = 0;
  std::uint64_t max_delay_ms = 0;
  std::int64_t outbox_max_lifetime_ms = 0;
  std::uint64_t pending_message_max_lifetime_ms = 0;
  std::uint32_t max_retries = 0;
  float backoff_multiplier = 0;
  bool pacing_enabled = false;
};

struct DedupConfig {
  std::uint64_t max_tracked_messages = 0;
  std::uint64_t retention_time_secs = 0;
  std::uint64_t bloom_filter_bits = 0;
  std::uint64_t bloom_hash_count = 0;
  std::uint64_t bloom_filter_count = 0;
  std::uint64_t bloom_rotation_secs = 0;
  bool use_bloom_filter = false;
};

struct ReliabilityConfig {
  DedupConfig dedup;
};

// 0 turns relaying off; 2 keeps the battery threshold at the floor.
enum class RelayPriority : std::uint8_t { Off = 0, Normal = 1, High = 2 };

struct RelayConfig {
  bool enabled = false;
  std::uint8_t priority = 0;  // a RelayPriority value
  std::uint8_t min_battery_percent = 0;
};

struct ProtocolConfig {
  std::string app_id;
  std::string user_id;
  MeshRelayConfig mesh_relay;
  GroupConfig group;
  DataConfig data;
  EncryptionConfig encryption;
  CustodyConfig custody;
  DorsConfig dors;
  AckConfig ack;
  RetryConfig retry;
  ReliabilityConfig reliability;
  bool require_transport_identity = false;
  bool enforce_control_freshness = false;
  // Speak the compact wire frame: announce it in key packages and send it
  // to peers whose key packages announce it.
  bool wire_v1_enabled = false;
  bool ble_enabled = false;
  bool wifi_direct_enabled = false;
  bool internet_enabled = false;
  bool reticulum_enabled = false;
  bool nostr_enabled = false;
  bool nostr_transport_flag = false;
  bool nostr_cold_contact_enabled = false;
  bool nostr_username_discovery_enabled = false;
  bool nostr_pubkey_exchange_enabled = false;
  RelayConfig relay;
  std::uint8_t initial_ttl = 0;

  // Checks every rule in a fixed order and reports the first one broken as
  // InvalidConfig naming the offending dotted key. Changes nothing.
  std::expected<void, ProtocolError> validate() const;
};

// Jitter plus bias handicap must stay under this, or biased forwards are abandoned.
inline constexpr std::int64_t kRelayOverdueCutoffMs = 5000;
// A replication frame at its ceiling; every custody quota must admit one.
inline constexpr std::uint64_t kReplicationFrameCeilingBytes = 65536;

// The record with every value the handle's constructor supplies when the host
// leaves it out, and the fixed values the host cannot set. Values the host must
// supply itself (the identities, the group, data and encryption switches and
// limits, the transport and Nostr switches, initial_ttl) stay zero or false.
ProtocolConfig host_default_config();

}  // namespace kestrane::protocol
