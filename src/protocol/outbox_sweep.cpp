#include <limits>
#include <unordered_set>

#include "base/log.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {
namespace {

constexpr std::int64_t kRelayRedeliveryWindowMs = 604'800'000;
constexpr const char* kSendTarget = "kestrane::protocol::send";
constexpr const char* kAbortReason = "outbox lifetime exceeded";

// now − window, or nothing when the subtraction leaves the representable range.
std::optional<std::int64_t> cutoff(std::int64_t now_ms, std::int64_t window_ms) {
  std::int64_t c;
  if (__builtin_sub_overflow(now_ms, window_ms, &c)) return std::nullopt;
  return c;
}

bool at_or_before(std::int64_t t, std::optional<std::int64_t> c) { return c && t <= *c; }

}  // namespace

void ProtocolCore::sweep_outbox_lifetimes() {
  const std::int64_t now_ms = env_->wall_clock_ms();
  const std::int64_t lifetime = config_.retry.outbox_max_lifetime_ms;
  const auto lifetime_cut = cutoff(now_ms, lifetime);
  // The cap of 4 × L applies only while it fits the signed range.
  std::optional<std::int64_t> cap_cut;
  if (lifetime <= std::numeric_limits<std::int64_t>::max() / 4) cap_cut = cutoff(now_ms, 4 * lifetime);
  const auto relay_cut = cutoff(now_ms, kRelayRedeliveryWindowMs);

  struct Expiring {
    MessageId id;
    std::uint32_t attempts;
    bool relay_pushed;
  };
  std::vector<Expiring> expiring;
  for (const auto& [id, e] : tables_.outbox) {
    bool expires = false;
    if (e.relay_pushed && at_or_before(e.first_sent_at_ms, relay_cut)) {
      expires = true;
    } else if (at_or_before(e.last_sent_at_ms, lifetime_cut) || at_or_before(e.first_sent_at_ms, cap_cut)) {
      expires = !(e.message.requires_ack && acks_->is_pending(id));
    }
    if (expires) expiring.push_back({id, e.attempt_count, e.relay_pushed});
  }

  for (const Expiring& x : expiring) {
    services_.send->abort_media_transfer_for_message(*this, x.id, kAbortReason);
    const std::string id_text = core::display_message_id(x.id);
    if (x.relay_pushed) {
      KLOG_DEBUG(kSendTarget, "Relay-pushed DM reached its redelivery window; dropping it silently",
                 {"message_id", id_text});
      continue;
    }
    emit_event(event::MessageFailed{id_text, "Outbox lifetime exceeded", x.attempts});
    if (auto recipient = take_connection_request(x.id)) {
      KLOG_WARN(kSendTarget, "Connection request undeliverable: outbox lifetime exceeded", {"recipient", *recipient},
                {"message_id", id_text});
      emit_event(event::ConnectionRequestUndeliverable{std::move(*recipient), id_text, "outbox_lifetime_exceeded"});
    }
  }

  if (!tables_.parked_recipients.empty()) {
    std::unordered_set<std::string> waiting;
    for (const auto& [id, e] : tables_.outbox) waiting.insert(e.message.recipient.as_str());
    std::erase_if(tables_.parked_recipients, [&](const auto& p) { return !waiting.contains(p.first); });
  }

  std::vector<MessageId> stale_chunks;
  for (const auto& [id, e] : tables_.chunk_outbox)
    if (at_or_before(e.last_sent_at_ms, lifetime_cut) && !(e.message.requires_ack && acks_->is_pending(id)))
      stale_chunks.push_back(id);
  for (const MessageId& id : stale_chunks) services_.send->abort_media_transfer_for_message(*this, id, kAbortReason);
}

}  // namespace kestrane::protocol
