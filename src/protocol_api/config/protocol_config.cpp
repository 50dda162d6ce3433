/*
 * Checks a filled configuration and returns either success or an InvalidConfig error whose text
 * names the broken rule. ProtocolConfig::validate runs the identity, transport, ack, retry, dedup,
 * encryption and group rules itself, then hands over to validate_mesh_relay and lastly to
 * CustodyConfig::validate, which needs the outbox lifetime from the retry section. A failed check
 * returns at once, so later rules may rely on earlier ones and a call reports a single problem.
 * Nothing is clamped or corrected.
 */
#include "protocol_api/config/protocol_config.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/identifier.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {
namespace {

using Result = std::expected<void, ProtocolError>;

// Yields std::unexpected, which converts to Result, so a check can be a single return statement.
std::unexpected<ProtocolError> invalid(std::string text) {
  return std::unexpected(ProtocolError::invalid_config(std::move(text)));
}

// Truncates toward zero, so 1.9 ms prints as 1; used for message text only, while the comparisons
// keep full nanosecond resolution.
std::int64_t whole_ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Positive and finite; positive subnormals pass, NaN, infinities, zeros and negatives fail.
bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

Result validate_mesh_relay(const MeshRelayConfig& m) {
  if (m.fanout == 0) return invalid("mesh_relay.fanout must be greater than 0");
  if (m.max_ttl == 0) return invalid("mesh_relay.max_ttl must be greater than 0");
  if (m.dense_max_ttl == 0) return invalid("mesh_relay.dense_max_ttl must be greater than 0");
  if (m.queue_capacity == 0) return invalid("mesh_relay.queue_capacity must be greater than 0");
  const std::pair<const char*, float> rates[] = {
      {"rate_per_sec", m.rate_per_sec},
      {"burst", m.burst},
      {"peer_rate_per_sec", m.peer_rate_per_sec},
      {"peer_burst", m.peer_burst},
  };
  // The first bad entry in table order is reported, so rate_per_sec comes before burst when both
  // are wrong.
  for (const auto& [name, value] : rates)
    if (!finite_positive(value)) return invalid(fmt::format("mesh_relay.{} must be finite and greater than 0", name));
  // 0.25 passes and so does 1.0, while 0.0, 1.01 and NaN are refused.
  if (!(std::isfinite(m.bias_min_scale) && m.bias_min_scale > 0.0f && m.bias_min_scale <= 1.0f))
    return invalid("mesh_relay.bias_min_scale must be finite and in (0.0, 1.0]");
  if (m.jitter_min > m.jitter_max)
    return invalid(fmt::format("mesh_relay.jitter_min ({}ms) must not exceed mesh_relay.jitter_max ({}ms)",
                               whole_ms(m.jitter_min), whole_ms(m.jitter_max)));
  // The sum saturates at the largest duration rather than wrapping.
  const Duration sum = m.bias_max_handicap > Duration::zero() && m.jitter_max > Duration::max() - m.bias_max_handicap
                           ? Duration::max()
                           : m.jitter_max + m.bias_max_handicap;
  // Reaching the cut-off already fails: 200 + 400 = 600 ms passes, 4600 + 400 = 5000 ms does not.
  if (sum >= std::chrono::milliseconds(kRelayOverdueCutoffMs))
    return invalid(fmt::format(
        "mesh_relay.jitter_max + mesh_relay.bias_max_handicap ({}ms) must stay under the {}ms overdue cut-off, or "
        "every biased forward is abandoned instead of sent",
        whole_ms(sum), kRelayOverdueCutoffMs));
  if (m.activity_window <= Duration::zero()) return invalid("mesh_relay.activity_window must be greater than zero");
  if (m.activity_min_forwards == 0) return invalid("mesh_relay.activity_min_forwards must be greater than 0");
  if (m.activity_idle_windows == 0) return invalid("mesh_relay.activity_idle_windows must be greater than 0");
  return {};
}

}  // namespace

Result CustodyConfig::validate(std::int64_t outbox_max_lifetime_ms) const {
  if (hold_ms == 0) return invalid("custody.hold_ms must be greater than 0");
  // With custody off the quotas below are not looked at, but a zero hold_ms has already been
  // refused.
  if (!enabled) return {};
  // The sign test must come first: a negative lifetime cast to unsigned becomes huge and would let
  // nearly any hold through. Equality is refused, so with a lifetime of 604'800'000 the longest
  // hold is 604'799'999 ms.
  if (outbox_max_lifetime_ms <= 0 || hold_ms >= static_cast<std::uint64_t>(outbox_max_lifetime_ms))
    return invalid(fmt::format(
        "custody.hold_ms ({}ms) must be strictly shorter than retry.outbox_max_lifetime_ms ({}ms): a hold that "
        "outlives the outbox delivers frames whose sender has already reported them failed",
        hold_ms, outbox_max_lifetime_ms));
  if (max_entries_per_depositor == 0 || max_bytes_per_depositor == 0)
    return invalid(
        "custody.max_entries_per_depositor and custody.max_bytes_per_depositor must both be greater than 0 while "
        "custody is enabled: zero is not a smaller quota, it is a store that refuses every deposit");
  // Exactly 65'536 passes, 65'535 is refused.
  if (max_bytes_per_depositor < kReplicationFrameCeilingBytes)
    return invalid(fmt::format(
        "custody.max_bytes_per_depositor ({}) must admit one replication frame at its ceiling ({} bytes), or every "
        "deposit is refused as depositor_full",
        max_bytes_per_depositor, kReplicationFrameCeilingBytes));
  // Equality passes; 512 entries against 64 per depositor leaves room for eight full depositors.
  if (max_entries < max_entries_per_depositor || max_bytes < max_bytes_per_depositor)
    return invalid(
        "custody.max_entries and custody.max_bytes must each be at least their per-depositor sibling, or the "
        "per-depositor dial can never be reached");
  // Comparing the two zero tests catches exactly one being zero, such as 8 entries with 0 bytes.
  if ((stranger_max_entries == 0) != (stranger_max_bytes == 0))
    return invalid(
        "custody.stranger_max_entries and custody.stranger_max_bytes must be both zero (no stranger deposits) or "
        "both greater than 0");
  // Applies only to an open stranger tier; the check above has already ruled out a zero byte limit
  // here.
  if (stranger_max_entries != 0 && stranger_max_bytes < kReplicationFrameCeilingBytes)
    return invalid(fmt::format(
        "custody.stranger_max_bytes ({}) must admit one replication frame at its ceiling ({} bytes), or every "
        "stranger deposit is refused as depositor_full",
        stranger_max_bytes, kReplicationFrameCeilingBytes));
  if (max_entries < stranger_max_entries || max_bytes < stranger_max_bytes)
    return invalid(
        "custody.max_entries and custody.max_bytes must each be at least the stranger tier's dial, or that tier "
        "can never be reached");
  return {};
}

Result ProtocolConfig::validate() const {
  // Parsed only to test the format; the parsed value is dropped and the parser's own text becomes
  // the message.
  if (auto r = core::AppId::parse(app_id); !r) return invalid(r.error().display());
  if (auto r = core::UserId::parse(user_id); !r) return invalid(r.error().display());
  if (initial_ttl == 0) return invalid("initial_ttl must be greater than 0");
  if (!(ble_enabled || wifi_direct_enabled || internet_enabled || reticulum_enabled || nostr_enabled))
    return invalid("At least one transport must be enabled");

  if (ack.default_timeout_ms == 0) return invalid("ack.default_timeout_ms must be greater than 0");
  if (ack.max_pending_acks == 0) return invalid("ack.max_pending_acks must be greater than 0");

  if (retry.initial_delay_ms == 0) return invalid("retry.initial_delay_ms must be greater than 0");
  if (retry.max_delay_ms == 0) return invalid("retry.max_delay_ms must be greater than 0");
  if (retry.initial_delay_ms > retry.max_delay_ms)
    return invalid("retry.initial_delay_ms must be <= retry.max_delay_ms");
  // The field is signed, so this one test covers zero and negatives; its upper bound is the type's
  // own.
  if (retry.outbox_max_lifetime_ms < 1) return invalid("retry.outbox_max_lifetime_ms must be in 1..=i64::MAX");
  if (retry.pending_message_max_lifetime_ms == 0)
    return invalid("retry.pending_message_max_lifetime_ms must be greater than 0");
  // The field is unsigned 64-bit, so values above 9'223'372'036'854'775'807 fit in it but not in a
  // signed count.
  if (retry.pending_message_max_lifetime_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return invalid("retry.pending_message_max_lifetime_ms must be <= i64::MAX");
  // 1.0 passes; 0.9 and NaN do not.
  if (!std::isfinite(retry.backoff_multiplier) || !(retry.backoff_multiplier >= 1.0f))
    return invalid("retry.backoff_multiplier must be finite and >= 1.0");

  const DedupConfig& d = reliability.dedup;
  if (d.max_tracked_messages == 0) return invalid("reliability.dedup.max_tracked_messages must be greater than 0");
  if (d.retention_time_secs == 0) return invalid("reliability.dedup.retention_time_secs must be greater than 0");
  // A filter that is off may keep zero sizes, so these four are tested only when it is on.
  if (d.use_bloom_filter) {
    if (d.bloom_filter_bits == 0) return invalid("reliability.dedup.bloom_filter_bits must be greater than 0");
    if (d.bloom_hash_count == 0) return invalid("reliability.dedup.bloom_hash_count must be greater than 0");
    if (d.bloom_filter_count == 0) return invalid("reliability.dedup.bloom_filter_count must be greater than 0");
    if (d.bloom_rotation_secs == 0) return invalid("reliability.dedup.bloom_rotation_secs must be greater than 0");
  }

  // Refuses only a demand for encryption while it is off; enabled without being required passes.
  if (encryption.require_encryption && !encryption.enabled)
    return invalid("encryption.require_encryption requires encryption.enabled=true");
  const PendingQueueConfig& q = encryption.pending_queue;
  if (q.max_pending_per_peer == 0)
    return invalid("encryption.pending_queue.max_pending_per_peer must be greater than 0");
  if (q.max_pending_global == 0) return invalid("encryption.pending_queue.max_pending_global must be greater than 0");
  if (q.max_pending_global < q.max_pending_per_peer)
    return invalid("encryption.pending_queue.max_pending_global must be >= max_pending_per_peer");
  if (q.pending_ttl_ms == 0) return invalid("encryption.pending_queue.pending_ttl_ms must be greater than 0");

  if (group.max_group_members == 0) return invalid("group.max_group_members must be greater than 0");

  if (auto r = validate_mesh_relay(mesh_relay); !r) return r;
  // Runs last, when the lifetime is already known to be at least 1, so the sign test inside
  // matters only to direct callers.
  return custody.validate(retry.outbox_max_lifetime_ms);
}

}  // namespace kestrane::protocol
