#include "delivery/ack_intake.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/log.h"
#include "delivery/ack_routing.h"
#include "delivery/host_outcomes.h"
#include "delivery/send_road.h"
#include "protocol_api/module_registry.h"
#include "delivery/outbox_persistence.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/message/reserved_markers.h"
#include "protocol_api/ports/chunk_message_owner.h"
#include "protocol_api/ports/connection_request_owner.h"
#include "protocol_api/ports/group_control_owner.h"
#include "protocol_api/sealer.h"
#include "transport/link_metrics.h"

namespace kestrane::delivery {
namespace {

constexpr const char* kAckIntakeSendTarget = "kestrane::protocol::send";

// The acknowledgement's keys in the map's own key type: a lookup builds no text.
const std::string kAckForKey(kAckFor);
const std::string kAckHopCountKey(kAckHopCount);
const std::string kAckTransportKey(kAckTransport);

std::optional<std::string_view> metadata_value(const core::Message& m, const std::string& key) {
  auto it = m.metadata.find(key);
  if (it == m.metadata.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string transport_name(TransportType kind) {
  return std::string(base::json::NamedEnum<TransportType>::kNames[static_cast<std::size_t>(kind)]);
}

std::uint64_t latency_since(std::int64_t now_ms, std::int64_t then_ms) {
  return now_ms > then_ms ? static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(then_ms) : 0;
}

// Whether the acknowledgement is its sender's own: signed by the key the
// sender's address derives from or tagged under our session with it, or
// unsigned from a sender whose key package never said it signs them (a
// device without an identity, or an older one), which is taken on its word
// as it always was.
bool from_its_sender(const core::Message& ack, AckSignature signature, protocol::Sealer* sealer,
                     const std::string& acknowledged) {
  if (signature == AckSignature::Verified) return true;
  const std::string sender = ack.sender.as_str();
  if (signature == AckSignature::Invalid) {
    KLOG_DEBUG(kAckIntakeSendTarget, "Ignoring an acknowledgement whose signature is not its sender's",
               {"message_id", acknowledged}, {"claimed_sender", sender});
    return false;
  }
  if (!sealer || !sealer->signs_acknowledgements(sender)) return true;
  KLOG_DEBUG(kAckIntakeSendTarget, "Ignoring an unsigned acknowledgement in the name of a peer that signs its own",
             {"message_id", acknowledged}, {"claimed_sender", sender});
  return false;
}

protocol::event::MessageDelivered delivered_event(const MessageId& id, TransportType t, std::uint64_t latency,
                                                  std::uint8_t hops) {
  return protocol::event::MessageDelivered{core::display_message_id(id), latency, hops, transport_name(t)};
}

}  // namespace

std::uint8_t read_ack_hop_count(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view s = *text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 3) return 0;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value > 255 ? 0 : static_cast<std::uint8_t>(value);
}

TransportType parse_transport_lenient(std::optional<std::string_view> text) {
  return text ? transport::parse_ack_transport_name(*text) : TransportType::Ble;
}

void SendRoad::receive_delivery_ack(const core::Message& ack) {
  const std::optional<std::string_view> ack_for = metadata_value(ack, kAckForKey);
  if (!ack_for) return;
  auto parsed = core::parse_message_id(*ack_for);
  if (!parsed) return;
  const MessageId a = *parsed;
  const std::string a_text = core::display_message_id(a);
  const std::string sender = ack.sender.as_str();

  // Only the recipient of a message may settle it, with an acknowledgement
  // that is its own.
  if (const delivery::OutboxEntry* e = outbox_.find(a); e && e->message.recipient.as_str() != sender) {
    KLOG_DEBUG(kAckIntakeSendTarget, "Ignoring an acknowledgement from someone this message was not sent to",
               {"message_id", a_text}, {"claimed_sender", sender});
    return;
  }
  const AckSignature signature =
      surroundings_.ack_signature ? surroundings_.ack_signature(ack) : AckSignature::Unsigned;
  if (!from_its_sender(ack, signature, modules_ ? modules_->sealer() : nullptr, a_text)) return;
  // Only a signed stamp is the recipient's word on when it took the message
  // in: the owner of group controls reads from it whether one was refused.
  if (protocol::GroupControlOwner* controls = modules_ ? modules_->group_control_owner() : nullptr;
      controls && signature == AckSignature::Verified)
    if (const delivery::OutboxEntry* e = outbox_.find(a)) controls->signed_acknowledgement(e->message, ack.timestamp);
  if (protocol::ConnectionRequestOwner* requests = modules_ ? modules_->connection_request_owner() : nullptr)
    requests->request_acknowledged(a);

  const std::uint8_t hops = read_ack_hop_count(metadata_value(ack, kAckHopCountKey));
  const TransportType t = parse_transport_lenient(metadata_value(ack, kAckTransportKey));
  // The acknowledgement table's times are the monotonic clock's, the outbox's the run clock's.
  const std::int64_t now_ms = static_cast<std::int64_t>(env_.monotonic_ms());

  // A chunk's acknowledgement is its transfer's progress, not a delivery of its own.
  protocol::ChunkMessageOwner* chunk_owner = modules_ ? modules_->chunk_message_owner() : nullptr;
  const bool chunk = chunk_owner && chunk_owner->chunk_transport(a).has_value();
  // The library's own control traffic settles without a word to the host.
  const bool announce = !chunk && host_was_handed_id(outbox_.find(a));
  if (const std::optional<std::int64_t> sent_at = acks_->acknowledge_sent_at(a)) {
    const std::uint64_t latency = latency_since(now_ms, *sent_at);
    if (announce)
      if (!surroundings_.emit_checked(delivered_event(a, t, latency, hops)))
        KLOG_ERROR(kAckIntakeSendTarget, "Failed to lock shared state for ACK event, skipping event emission");
    links_.transports.router().record_success(t);
    links_.transports.record_link_success(
        t, static_cast<std::uint32_t>(std::min<std::uint64_t>(latency, std::numeric_limits<std::uint32_t>::max())),
        hops, env_.monotonic_ns());
    retries_->remove(a_text);
    const std::optional<delivery::OutboxEntry> settled = settle_message(a);
    if (chunk) chunk_owner->chunk_acknowledged(a);
    if (settled) {
      const std::string r = settled->message.recipient.as_str();
      if (outbox_.parked_count(r))
        flush_outbox_for_peer(r, links_.sender.available_hint(settled->last_transport));
    }
    return;
  }

  // Parked branch: the message was given up on as unreachable, yet arrived.
  // A deferred one that neighbours carried has no pending acknowledgement
  // either; left unsettled, its retries would go on until it is reported
  // failed although it was delivered.
  if (!has_outbox_entry(a)) return;
  const delivery::OutboxEntry* e = outbox_.find(a);
  if (!e) return;
  const std::string r = e->message.recipient.as_str();
  const bool parked = outbox_.parked_count(r) > 0;
  // One waiting for the next session awaits nothing either, yet an older copy arrived.
  if (!parked && !e->waits_for_session && !retries_->remove(a_text)) return;
  const std::uint64_t latency = latency_since(run_clock_.now_ms(), e->first_sent_at_ms);
  KLOG_DEBUG(kAckIntakeSendTarget,
             parked ? "Parked DM was delivered after all; settling from its acknowledgement"
                    : "Deferred message was delivered through the mesh; settling from its acknowledgement",
             {"message_id", a_text}, {"recipient", r}, {"latency_ms", std::to_string(latency)});
  retries_->remove(a_text);
  // Raised (and so kept for the host) before the outbox record goes.
  if (announce)
    if (!surroundings_.emit_checked(delivered_event(a, t, latency, hops)))
      KLOG_ERROR(kAckIntakeSendTarget, "Failed to lock shared state for parked-ACK event, skipping event emission");
  const std::optional<delivery::OutboxEntry> settled = settle_message(a);
  std::optional<TransportType> hint;
  if (settled) hint = links_.sender.available_hint(settled->last_transport);
  if (chunk) chunk_owner->chunk_acknowledged(a);
  if (parked) flush_outbox_for_peer(r, hint);
}

}  // namespace kestrane::delivery
