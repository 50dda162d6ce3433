/*
 * Changes configuration sections at run time. Each update goes through update_config first, and
 * only after it succeeds are the running acknowledgement table, seen set, retry queue or pending
 * sessions adjusted, so a rejected value reaches none of them.
 */
#include "protocol/tunable_updates.h"


namespace kestrane::protocol {

std::expected<void, ProtocolError> Tunables::update_config(const std::function<void(ProtocolConfig&)>& change) {
  // The change works on a copy, so a failed validation leaves the live configuration as it was.
  // Validating the whole copy also catches a new value that clashes with an unchanged section.
  ProtocolConfig candidate = config_;
  change(candidate);
  if (auto r = candidate.validate(); !r) return r;
  config_ = std::move(candidate);
  return {};
}

std::expected<void, ProtocolError> Tunables::update_ack_config(std::uint64_t default_timeout_ms,
                                                                   std::uint64_t max_pending_acks) {
  auto r = update_config([&](ProtocolConfig& c) {
    c.ack.default_timeout_ms = default_timeout_ms;
    c.ack.max_pending_acks = max_pending_acks;
  });
  if (!r) return r;
  // A fresh table would drop the acknowledgements of messages in flight,
  // which then stall until their outbox lifetime ends.
  send_road_.acks().reconfigure(default_timeout_ms, max_pending_acks);
  return {};
}

std::expected<void, ProtocolError> Tunables::update_dedup_config(std::uint64_t max_tracked_messages,
                                                                     std::uint64_t retention_time_secs) {
  // Built from scratch rather than from the current section, so earlier Bloom settings do not
  // carry over.
  DedupConfig next;
  next.max_tracked_messages = max_tracked_messages;
  next.retention_time_secs = retention_time_secs;
  next.bloom_filter_bits = kUpdateBloomFilterBits;
  next.bloom_hash_count = kUpdateBloomHashCount;
  next.bloom_filter_count = kUpdateBloomFilterCount;
  next.bloom_rotation_secs = kUpdateBloomRotationSecs;
  next.use_bloom_filter = false;
  auto r = update_config([&](ProtocolConfig& c) { c.reliability.dedup = next; });
  if (!r) return r;
  seen_.filter().reconfigure(next);
  seen_.note_change();
  return {};
}

std::expected<void, ProtocolError> Tunables::update_retry_config(const RetryConfig& retry) {
  auto r = update_config([&](ProtocolConfig& c) { c.retry = retry; });
  if (!r) return r;
  // Scheduled retries stay where they are, as dropping them would stall
  // their messages until the outbox lifetime ends.
  send_road_.retries().reconfigure(retry);
  send_road_.set_resend_throttled(retry.pacing_enabled);
  // The lifetime has to be set before the sweep below, which then applies the new one: lowered
  // from 60 to 10 seconds, a message that has waited 20 goes now.
  send_road_.pending_sessions().set_lifetime_ms(retry.pending_message_max_lifetime_ms);
  send_road_.expire_pending_sessions(env_.wall_clock_ms());
  return {};
}

std::expected<void, ProtocolError> Tunables::apply_relay_config(const RelayConfig& relay) {
  return update_config([&](ProtocolConfig& c) { c.relay = relay; });
}

}  // namespace kestrane::protocol
