/*
 * Pulls frames from the transport until one is an application message for the local user, then
 * raises it as an event and returns it. A message already waiting as ready goes out first, without
 * touching the transport. Each frame meets the recipient check, acknowledgement handling, the
 * duplicate filter, the block check, control dispatch and the routing by content type, in that
 * order, and a frame settled by one of them ends its turn of the loop. The seen set and the
 * admitted link peers are updated along the way.
 */
#include "protocol/receive_message.h"

#include <string>

#include "base/log.h"
#include "protocol_api/sealer.h"
#include "delivery/ack_routing.h"
#include "protocol/control_dispatch.h"
#include "protocol/decrypted_content.h"
#include "protocol/plaintext_policy.h"
#include "protocol/protocol_core.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/receive_event_builders.h"
#include "protocol_api/ports/mesh_carrier.h"

namespace kestrane::protocol {
namespace {

// The enum value is the index into kNames, so the names must stand in the enum's order.
std::string receive_transport_name(TransportType kind) {
  return std::string(base::json::NamedEnum<TransportType>::kNames[static_cast<std::size_t>(kind)]);
}

event::MessageReceived received_event(const core::Message& m, TransportType kind, bool encrypted) {
  return event::message_received_from(m, receive_transport_name(kind), m.timestamp, encrypted);
}

event::MessageReceived received_event(core::Message&& m, TransportType kind, bool encrypted) {
  // Read before m is moved from; inside the call, the order in which the arguments are evaluated
  // would not guarantee that.
  const std::int64_t timestamp = m.timestamp;
  return event::message_received_from(std::move(m), receive_transport_name(kind), timestamp, encrypted);
}

}  // namespace

std::optional<core::Message> ProtocolCore::receive_message() { return receive_next_message(true); }

bool ProtocolCore::receive_into_event() { return receive_next_message(false).has_value(); }

std::optional<core::Message> ProtocolCore::receive_next_message(bool keep) {
  // Takes back record_inbound for a frame that was not taken in; otherwise a resend under the same
  // id would be treated as a duplicate.
  auto forget_seen = [this](std::string_view id) { parts_.seen.forget(id); };
  RunState state;
  {
    auto g = parts_.shared->lock();
    if (!g) {
      KLOG_ERROR(kReceiveTarget, "Failed to lock shared state in receive_message");
      return std::nullopt;
    }
    if (!(*g)->ready_messages.empty()) {
      core::Message ready = std::move((*g)->ready_messages.front());
      (*g)->ready_messages.pop_front();
      return ready;
    }
    // Copied out so that the confirmation retries below run after the guard is released.
    state = (*g)->run_state;
  }
  if (state == RunState::Running)
    if (Sealer* sessions = parts_.modules.sealer()) sessions->process_confirmation_retries("receive_message_poll");

  const std::string& local = parts_.installation.local_user_id();
  for (;;) {
    auto next = parts_.sender->receive_next();
    if (!next) return std::nullopt;
    const TransportType kind = next->first;
    core::Message& m = next->second;
    // Only the claim of sealed content reads a content kept as its bytes;
    // what is carried for others or read as an acknowledgement gets its text.
    if (m.sealed_bytes && (m.recipient.as_str() != local || m.metadata.contains(delivery::kAckFor)))
      m.spell_out_content();
    const std::optional<std::string> transport_peer = m.transport_peer_id;
    // The id's text on the stack: it is looked up and recorded, and only a
    // log line needs it as a string.
    char id_text[base::Uuid::kTextLength];
    m.id.write_text(id_text);
    const std::string_view id(id_text, sizeof id_text);
    const std::string sender = m.sender.as_str();
    // Called for frames that are taken in and for duplicates that get an answer; relayed, refused
    // and blocked frames add no link peer.
    auto admitted = [&] {
      if (transport_peer && !transport_peer->empty()) admitted_link_peers_.insert(*transport_peer);
    };

    if (m.recipient.as_str() != local) {
      if (sender == local) {
        KLOG_DEBUG(kReceiveTarget, "Dropping inbound frame forging our own origin",
                   {"message_id", std::string(id)}, {"recipient", m.recipient.as_str()});
      } else {
        // Without a mesh carrier a frame for someone else is simply dropped.
        if (MeshCarrier* carrier = parts_.modules.mesh_carrier()) carrier->admit(m, kind, transport_peer);
      }
      continue;
    }

    const bool blocked = parts_.peers.is_blocked(sender);
    // A blocked sender cannot move the local clock, and a clock of 0 is ignored.
    if (!blocked && m.lamport_clock != 0) parts_.messages.observe_lamport(m.lamport_clock);

    // Acknowledgements leave before the seen filter, so this loop does not record their ids.
    if (m.metadata.contains(delivery::kAckFor)) {
      if (!blocked) parts_.send_road.receive_delivery_ack(m);
      continue;
    }

    if (parts_.seen.filter().refresh_if_seen(id)) {
      // The first acknowledgement may have been lost: answer again.
      if (!blocked) {
        admitted();
        parts_.inbound.acknowledge_or_log(m, kind, kReceiveTarget, "Failed to send delivery ACK for duplicate message");
      }
      continue;
    }
    if (blocked) {
      KLOG_DEBUG(kReceiveTarget, "Dropping message from blocked user", {"sender", sender},
                 {"message_id", std::string(id)});
      continue;
    }
    // Blocked senders have already left the loop, so their new ids are not recorded and a resend
    // after unblocking can still be taken in. Recording comes before dispatch, and the refusals
    // below undo it.
    parts_.seen.record_inbound(id);

    bool encrypted = false;
    DispatchOutcome outcome = parts_.inbound.dispatch_control_message(m, static_cast<std::uint8_t>(kind));
    switch (outcome.kind) {
      case DispatchOutcome::Kind::Consumed:
        admitted();
        parts_.inbound.acknowledge_taken_in(m, kind, kReceiveTarget, "Failed to send delivery ACK for internal message");
        continue;
      case DispatchOutcome::Kind::Rejected:
      // No acknowledgement goes out, and a later copy gets a fresh attempt.
      case DispatchOutcome::Kind::Undecryptable:
        forget_seen(id);
        continue;
      case DispatchOutcome::Kind::Decrypted:
        // The opened content goes into m before the routing below, which therefore judges the type
        // of the message as opened.
        apply_decrypted_content(m, std::move(outcome.plaintext));
        encrypted = true;
        break;
      case DispatchOutcome::Kind::NotControl:
        m.spell_out_content();
        // Types owned by a module and file chunks go on to receive_by_content_type, whose outcome
        // decides about them.
        if (parts_.modules.owner_of(m.content_type) || m.content_type == core::ContentType::FileChunk) break;
        if (!parts_.inbound.plaintext_receive_allowed(sender)) {
          KLOG_WARN(kReceiveTarget, "Rejecting unencrypted inbound message (encryption policy)",
                    {"message_id", std::string(id)}, {"sender", sender});
          parts_.inbound.warn_plaintext_rejected_once(sender, kPlaintextMessageRejected);
          forget_seen(id);
          continue;
        }
        break;
    }

    // Tested for both ways out of the switch, since an opened message can have such a type just as
    // an unsealed one can.
    if (parts_.modules.owner_of(m.content_type) || m.content_type == core::ContentType::FileChunk) {
      const DispatchOutcome taken = parts_.inbound.receive_by_content_type(m, kind);
      // Only Consumed is acknowledged and keeps its id in the seen set.
      if (taken.kind == DispatchOutcome::Kind::Consumed) {
        admitted();
        parts_.inbound.acknowledge_or_log(m, kind, kReceiveTarget, "Failed to send delivery ACK for media chunk");
      } else
        forget_seen(id);
      continue;
    }

    admitted();
    // Durable before its acknowledgement leaves: a receiver that ends before
    // its host has the message raises it again on restart.
    if (parts_.handover->kept_for_acknowledgement(m, receive_transport_name(kind), encrypted))
      parts_.inbound.acknowledge_or_log(m, kind, kReceiveTarget, "Failed to send delivery ACK");
    // The message is acknowledged now, so it must reach the host: a poisoned
    // lock is taken over rather than the message dropped.
    auto g = parts_.shared->lock_or_recover();
    // With keep set the event gets a copy. Otherwise the message is moved into it and the caller
    // receives a moved-from message, which is enough for receive_into_event because it only tests
    // has_value.
    if (keep) {
      g.deliver_event(received_event(m, kind, encrypted));
    } else {
      g.deliver_event(received_event(std::move(m), kind, encrypted));
    }
    // m is a reference into next, so without the explicit move the return would copy the message.
    return std::move(m);
  }
}

}  // namespace kestrane::protocol
