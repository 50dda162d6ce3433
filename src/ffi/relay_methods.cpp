// The handle's relay, custody, tunable and statistics methods: each lifts
// its record into the protocol's section, runs the core's operation under
// the inner lock and lowers what it reads.

#include <algorithm>

#include "ffi/handle_locks.h"
#include "ffi/kestrane_handle.h"
#include "ffi/protocol_error_mapping.h"
#include "protocol/tunable_updates.h"
#include "relay/relay_module.h"
#include "transport/link_metrics.h"

namespace kestrane::ffi {
namespace {

// Labels passed to the lock helpers together with the slot being locked.
constexpr const char* kVisualizerSlot = "visualizer";
constexpr const char* kForcedTransportSlot = "forced_transport";
constexpr std::uint8_t kBatteryMax = 100;

// The host's Low is the core's Off, so choosing Low asks for the core's lowest setting and not a
// reduced one. A value outside the enum falls through to Normal.
std::uint8_t core_priority(RelayPriority p) {
  switch (p) {
    case RelayPriority::Low: return static_cast<std::uint8_t>(protocol::RelayPriority::Off);
    case RelayPriority::Normal: return static_cast<std::uint8_t>(protocol::RelayPriority::Normal);
    case RelayPriority::High: return static_cast<std::uint8_t>(protocol::RelayPriority::High);
  }
  return static_cast<std::uint8_t>(protocol::RelayPriority::Normal);
}

// Inverse of core_priority: Low goes down as Off and comes back as Low. Any byte that is neither
// Off nor High reads as Normal.
RelayPriority host_priority(std::uint8_t p) {
  if (p == static_cast<std::uint8_t>(protocol::RelayPriority::Off)) return RelayPriority::Low;
  if (p == static_cast<std::uint8_t>(protocol::RelayPriority::High)) return RelayPriority::High;
  return RelayPriority::Normal;
}

// Built by position, and the two records differ in order: the host's starts with the battery
// threshold, the protocol's with the enabled flag.
RelayConfig host_relay(const protocol::RelayConfig& r) {
  return RelayConfig{r.min_battery_percent, r.enabled, host_priority(r.priority)};
}

// What a poisoned inner lock answers for the relay reads.
RelayConfig fallback_relay() { return RelayConfig{30, true, RelayPriority::Normal}; }

core::TransportType core_kind(TransportType t) {
  switch (t) {
    case TransportType::Internet: return core::TransportType::Internet;
    case TransportType::Ble: return core::TransportType::Ble;
    case TransportType::WifiDirect: return core::TransportType::WifiDirect;
    case TransportType::Reticulum: return core::TransportType::Reticulum;
    case TransportType::Nostr: return core::TransportType::Nostr;
  }
  // Reached only by a value outside the listed transports, which is then treated as Ble.
  return core::TransportType::Ble;
}

// Shared ending of the update methods: success passes through, and a protocol error is converted
// to its host form.
std::expected<void, FfiError> lowered(std::expected<void, protocol::ProtocolError> r) {
  if (!r) return std::unexpected(from_protocol_error(std::move(r.error())));
  return {};
}

// The status text follows from the delivered flag alone, so a record that is not delivered reads
// "pending" whatever the reason.
MessageStat host_stat(const router::DeliveryRecord& r) {
  return MessageStat{r.message_id, r.value_b, r.delivered, r.hops, r.delivered ? "delivered" : "pending"};
}

// Rounds down to whole milliseconds: 1,999,999 ns gives 1 and 999,999 ns gives 0. Zero and
// negative durations return 0 before the cast, which would otherwise turn a negative count into a
// huge unsigned one.
std::uint64_t whole_ms(protocol::Duration d) {
  const auto ns = d.count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000;
}

}  // namespace

// The recovering lock has no error to hand back here, so an error from this method is a refusal by
// the tunables. The same holds for the dedup and retry updates.
std::expected<void, FfiError> Kestrane::update_ack_config(AckConfig config) {
  auto inner = lock_inner_recovering();
  return lowered(inner->owners().tunables.update_ack_config(config.default_timeout_ms, config.max_pending_acks));
}

std::expected<void, FfiError> Kestrane::update_dedup_config(DedupConfig config) {
  auto inner = lock_inner_recovering();
  return lowered(
      inner->owners().tunables.update_dedup_config(config.max_tracked_messages, config.retention_time_secs));
}

// Copies the host record field by field and leaves the checking to the tunables. An outbox
// lifetime of 9223372036854775807 passes unchanged, while one more becomes -1 instead of wrapping
// in the cast.
std::expected<void, FfiError> Kestrane::update_retry_config(RetryConfig config) {
  auto inner = lock_inner_recovering();
  protocol::RetryConfig r;
  r.max_retries = config.max_retries;
  r.initial_delay_ms = config.initial_delay_ms;
  r.max_delay_ms = config.max_delay_ms;
  r.backoff_multiplier = config.backoff_multiplier;
  // A lifetime beyond the signed range is left for validation to refuse.
  r.outbox_max_lifetime_ms = config.outbox_max_lifetime_ms > static_cast<std::uint64_t>(INT64_MAX)
                                 ? -1
                                 : static_cast<std::int64_t>(config.outbox_max_lifetime_ms);
  r.pending_message_max_lifetime_ms = config.pending_message_max_lifetime_ms;
  // The two sides name this switch differently: rate_limit_retries on the host is pacing_enabled
  // in the protocol.
  r.pacing_enabled = config.rate_limit_retries;
  return lowered(inner->owners().tunables.update_retry_config(r));
}

// Replaces the enabled flag, priority and battery threshold together; set_relay_priority is the
// way to change one and keep the others.
std::expected<void, FfiError> Kestrane::update_relay_config(RelayConfig config) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  protocol::RelayConfig r{config.relay_enabled, core_priority(config.priority), config.battery_threshold};
  return lowered((*inner)->owners().tunables.apply_relay_config(r));
}

std::expected<void, FfiError> Kestrane::set_relay_priority(RelayPriority priority) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  // A copy, so the live section stays untouched until apply_relay_config gets the new version.
  // Reading and applying under one lock keeps another update from slipping in between and being
  // overwritten.
  protocol::RelayConfig r = (*inner)->owners().config.relay;
  r.priority = core_priority(priority);
  return lowered((*inner)->owners().tunables.apply_relay_config(r));
}

// A failed lock yields the fallback of 30 percent, enabled and Normal, which the host cannot tell
// from a real configuration.
RelayConfig Kestrane::get_relay_config() {
  auto inner = lock_inner();
  if (!inner) return fallback_relay();
  return host_relay((*inner)->owners().config.relay);
}

// Takes no lock itself, since get_relay_config does, and so it answers Normal when that lock
// fails.
RelayPriority Kestrane::get_relay_priority() { return get_relay_config().priority; }

// Passes false for charging even if an earlier call reported true, so a host that tracks charging
// should call set_battery_state.
std::expected<void, FfiError> Kestrane::set_battery_level(std::uint8_t level) { return set_battery_state(level, false); }

// Levels above 100 are capped and not refused: 130 is stored as 100 and the call still succeeds.
std::expected<void, FfiError> Kestrane::set_battery_state(std::uint8_t level, bool is_charging) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  (*inner)->owners().transports.set_power_state(std::min(level, kBatteryMax), is_charging);
  return {};
}

std::optional<std::uint8_t> Kestrane::get_battery_level() {
  auto inner = lock_inner();
  if (!inner) return std::nullopt;
  // A reference into state guarded by the inner lock, so the level is copied out before the lock
  // is released.
  const protocol::BatteryReading& b = (*inner)->owners().transports.power_state();
  // An empty result therefore means either that no reading is present or that the lock failed.
  if (!b.present) return std::nullopt;
  return b.level;
}

// False also covers a failed lock.
bool Kestrane::get_is_charging() {
  auto inner = lock_inner();
  return inner && (*inner)->owners().transports.power_state().charging;
}

bool Kestrane::is_relay() {
  auto inner = lock_inner();
  // The order matters: the relay is looked up only once the lock is held, and asked only if it
  // exists.
  return inner && relay() != nullptr && relay()->is_relay();
}

bool Kestrane::should_escalate_to_wifi() {
  auto inner = lock_inner_recovering();
  return inner->owners().transports.should_escalate_to_wifi();
}

// A failed lock is the only error reported; nothing tells the host whether the transport was there
// to remove.
std::expected<void, FfiError> Kestrane::remove_transport(TransportType transport_type) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  (*inner)->owners().transports.remove_transport(core_kind(transport_type));
  return {};
}

// The names are copied into owned strings under the lock, so the list stays valid after it is
// released.
std::vector<std::string> Kestrane::get_active_transports() {
  auto inner = lock_inner_recovering();
  std::vector<std::string> names;
  for (core::TransportType kind : inner->owners().transports.active_transports())
    names.emplace_back(protocol::transport_display_name(kind));
  return names;
}

std::expected<void, FfiError> Kestrane::erase_custody() {
  auto inner = lock_inner_recovering();
  // Without a relay module there is nothing to erase, which counts as success.
  if (relay() == nullptr) return {};
  return lowered(relay()->erase_custody());
}

// Without a relay the host gets the values of a default-constructed record and no error.
MeshRelayStats Kestrane::get_mesh_relay_stats() {
  auto inner = lock_inner_recovering();
  const router::MeshRelayStats s = relay() != nullptr ? relay()->mesh_relay_stats() : router::MeshRelayStats{};
  // Filled by position, so the order must match the host record's declaration; swapping two
  // counters of the same type would still compile and report them under each other's names.
  return MeshRelayStats{s.frames_relayed,         s.forward_attempts,     s.frames_queued,
                        s.queue_length,           s.dropped_already_seen, s.retired_all_holders,
                        s.dropped_peer_rate_limited, s.dropped_queue_full, s.forwarding_limit_hits,
                        s.abandoned_overdue,      s.dropped_hop_limit,    s.ttl_clamped,
                        s.seen_cache_evictions};
}

CustodyStats Kestrane::get_custody_stats() {
  auto inner = lock_inner_recovering();
  const relay::CustodyStats s = relay() != nullptr ? relay()->custody_stats() : relay::CustodyStats{};
  // Refers into the local copy s, so it remains valid while the host record is built. That record
  // flattens the two held totals and the counters into one positional list.
  const relay::CustodyCounters& c = s.counters;
  return CustodyStats{s.held_entries,          s.held_bytes,           c.accepted,
                      c.delivered,             c.handed_on,            c.expired,
                      c.absorbed,              c.evicted,              c.receipts_sent,
                      c.receipts_not_sent,     c.receipts_recorded,    c.receipts_refused,
                      c.refused_disabled,      c.refused_no_request,   c.refused_unknown_class,
                      c.refused_not_sealed,    c.refused_unproven_peer, c.refused_not_depositor,
                      c.refused_stranger,      c.refused_depositor_full, c.refused_store_full,
                      c.refused_battery};
}

DedupStats Kestrane::get_dedup_stats() {
  auto inner = lock_inner_recovering();
  const protocol::DedupStats s = inner->owners().seen.stats();
  // Any strategy other than BloomFilter is reported as "HashMap".
  return DedupStats{s.tracked_count, s.recent_count, s.fill_percent,
                    s.strategy == protocol::DedupStrategy::BloomFilter ? "BloomFilter" : "HashMap"};
}

// The strict lock makes a poisoned visualizer an error here, while the statistics reads below
// recover and answer anyway. The inner lock is not taken.
std::expected<TopologySnapshot, FfiError> Kestrane::get_topology() {
  auto v = lock_strict(*visualizer_, kVisualizerSlot);
  if (!v) return std::unexpected(std::move(v.error()));
  const router::TopologyView view = (**v).topology();
  TopologySnapshot out;
  // The third field is sent empty for each node, and a role other than Relay reads "Normal".
  for (const auto& n : view.nodes)
    out.nodes.push_back(TopologyNode{n.id, n.role == router::NodeRole::Relay ? "Relay" : "Normal", std::nullopt,
                                     n.value_c, static_cast<std::uint32_t>(n.value_a), n.value_b});
  for (const auto& e : view.edges)
    out.links.push_back(TopologyLink{e.from, e.to, std::string(protocol::transport_display_name(e.transport)), e.quality});
  return out;
}

std::vector<MessageStat> Kestrane::get_message_stats() {
  // Held until the method returns, so the records cannot change while they are being converted.
  auto v = lock_recovering(*visualizer_, kVisualizerSlot);
  std::vector<MessageStat> out;
  for (const auto& r : (*v).message_stats()) out.push_back(host_stat(r));
  return out;
}

// The temporary lock lives to the end of the return expression, so the median is computed before
// it is released. The latency and success-rate reads rely on the same rule.
std::optional<std::uint8_t> Kestrane::get_median_hops() { return (*lock_recovering(*visualizer_, kVisualizerSlot)).median_hops(); }

std::optional<std::uint64_t> Kestrane::get_median_latency() {
  return (*lock_recovering(*visualizer_, kVisualizerSlot)).median_latency();
}

float Kestrane::get_delivery_success_rate() {
  return (*lock_recovering(*visualizer_, kVisualizerSlot)).delivery_success_rate();
}

// Works only on the slot it is given and takes no inner lock.
void Kestrane::feed_visualizer(VisualizerSlot& visualizer, const protocol::ProtocolEvent& event, std::int64_t now_ms) {
  lock_recovering(visualizer, kVisualizerSlot)->observe(event, now_ms);
}

// Copies the id under the inner lock, releases that lock at the end of the block, and only then
// locks the visualizer. Holding one at a time means this method imposes no order between the two
// locks.
void Kestrane::set_visualizer_local_id() {
  std::string id;
  {
    auto inner = lock_inner_recovering();
    id = inner->owners().installation.local_user_id();
  }
  lock_recovering(*visualizer_, kVisualizerSlot)->set_local_id(std::move(id));
}

DorsConfig Kestrane::get_dors_config() {
  auto inner = lock_inner_recovering();
  // Taken by value; the host record below is then filled by position and must follow its declared
  // field order.
  const protocol::DorsConfig c = inner->owners().transports.router().dors_config();
  return DorsConfig{c.prefer_online,         c.hysteresis_margin,     c.cooldown_secs,
                    c.max_consecutive_failures, c.min_delivery_ratio, c.min_delivery_samples,
                    c.poor_signal_rssi_dbm,  c.congestion_backlog,    c.stability_window_secs,
                    c.poor_signal_secs,      c.low_ttl_threshold,     c.congestion_secs,
                    c.low_ttl_window_secs,   c.history_window,        c.congestion_clear_ratio,
                    c.battery_reference_pct, c.escalation_min_battery_pct, c.link_capacity};
}

// Overwrites each setting listed here, so a host wanting to change one should start from
// get_dors_config. The values go straight to the router without passing through the tunables, and
// a failed lock is the only error returned.
std::expected<void, FfiError> Kestrane::update_dors_config(DorsConfig config) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  protocol::DorsConfig c;
  c.prefer_online = config.prefer_online;
  c.hysteresis_margin = config.hysteresis_margin;
  c.cooldown_secs = config.cooldown_secs;
  c.max_consecutive_failures = config.max_consecutive_failures;
  c.min_delivery_ratio = config.min_delivery_ratio;
  c.min_delivery_samples = config.min_delivery_samples;
  c.poor_signal_rssi_dbm = config.poor_signal_rssi_dbm;
  c.congestion_backlog = config.congestion_backlog;
  c.stability_window_secs = config.stability_window_secs;
  c.poor_signal_secs = config.poor_signal_secs;
  c.low_ttl_threshold = config.low_ttl_threshold;
  c.congestion_secs = config.congestion_secs;
  c.low_ttl_window_secs = config.low_ttl_window_secs;
  c.history_window = config.history_window;
  c.congestion_clear_ratio = config.congestion_clear_ratio;
  c.battery_reference_pct = config.battery_reference_pct;
  c.escalation_min_battery_pct = config.escalation_min_battery_pct;
  c.link_capacity = config.link_capacity;
  (*inner)->owners().transports.router().update_dors_config(c);
  return {};
}

// Durations are cut to whole milliseconds, so a jitter of 1.5 ms reads as 1. The cache capacity is
// capped to fit 32 bits: 5,000,000,000 reads as 4,294,967,295.
MeshRelayTunables Kestrane::get_mesh_relay_tunables() {
  auto inner = lock_inner_recovering();
  // A reference into the live configuration, valid here because the inner lock is held until the
  // record is built.
  const protocol::MeshRelayConfig& t = inner->owners().config.mesh_relay;
  return MeshRelayTunables{t.max_ttl,
                           t.dense_max_ttl,
                           t.fanout,
                           t.queue_capacity,
                           whole_ms(t.jitter_min),
                           whole_ms(t.jitter_max),
                           t.rate_per_sec,
                           t.burst,
                           t.peer_rate_per_sec,
                           t.peer_burst,
                           t.activity_min_forwards,
                           t.bias_min_scale,
                           whole_ms(t.bias_max_handicap),
                           whole_ms(t.activity_window),
                           t.activity_idle_windows,
                           static_cast<std::uint32_t>(std::min<std::uint64_t>(t.seen_cache_capacity, UINT32_MAX))};
}

// Empty when the lock fails or no link exists for the transport, so the host cannot tell the two
// apart.
std::optional<TransportMetricsReport> Kestrane::get_transport_metrics(TransportType transport_type) {
  auto inner = lock_inner();
  if (!inner) return std::nullopt;
  const std::shared_ptr<protocol::TransportLink> link = (*inner)->owners().transports.get_transport(core_kind(transport_type));
  if (!link) return std::nullopt;
  const protocol::TransportMetrics m = link->metrics();
  TransportMetricsReport r;
  // An unknown loss rate or latency becomes 0, the same as a measured zero. The link's own loss
  // figure goes out separately as reported_loss_rate.
  r.loss_rate = transport::loss_rate(m).value_or(0.0f);
  r.latency_ms = m.latency_ms.value_or(0);
  r.rssi = m.rssi_dbm;
  r.bandwidth = m.bandwidth_bps;
  r.utilization = m.utilization;
  // Capped at the 32-bit maximum, because a plain cast would make a very deep queue look short.
  r.queue_length = static_cast<std::uint32_t>(std::min<std::uint64_t>(m.queue_depth, UINT32_MAX));
  r.battery_level = m.battery_level;
  r.charging = m.is_charging;
  r.load = m.active_links;
  r.link_active = m.link_active;
  r.delivery_rate = m.delivery_ratio;
  r.reported_loss_rate = m.loss_rate;
  r.energy_cost = m.energy_cost;
  r.link_quality = m.link_quality;
  return r;
}

// The forced transport has its own lock, so setting it does not wait for the inner one. The choice
// stays in the slot until it is replaced or release_transport_lock empties it.
std::expected<void, FfiError> Kestrane::force_transport(TransportType transport_type) {
  auto slot = write_strict(forced_transport_, kForcedTransportSlot);
  if (!slot) return std::unexpected(std::move(slot.error()));
  **slot = core_kind(transport_type);
  return {};
}

void Kestrane::release_transport_lock() { *write_recovering(forced_transport_, kForcedTransportSlot) = std::nullopt; }

// Returns a copy made under the read lock; empty means no transport is forced.
std::optional<core::TransportType> Kestrane::read_forced_transport() const {
  return *read_recovering(forced_transport_, kForcedTransportSlot);
}

// The unnamed lock lasts until the count has been read, and the number may be out of date once the
// host gets it. The retry queue size below is read the same way.
std::uint64_t Kestrane::get_pending_ack_count() {
  return lock_inner_recovering()->owners().send_road.acks().pending_count();
}

std::uint64_t Kestrane::get_retry_queue_size() { return lock_inner_recovering()->owners().send_road.retries().size(); }

}  // namespace kestrane::ffi
