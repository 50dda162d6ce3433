#include "protocol/receive_message.h"

#include <string>

#include "base/log.h"
#include "protocol/ack_intake.h"
#include "protocol/ack_routing.h"
#include "protocol/control_dispatch.h"
#include "protocol/decrypted_content.h"
#include "protocol/plaintext_policy.h"
#include "protocol/protocol_core.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/receive_event_builders.h"
#include "protocol_api/ports/mesh_carrier.h"

namespace kestrane::protocol {
namespace {

std::string receive_transport_name(TransportType kind) {
  return std::string(base::json::NamedEnum<TransportType>::kNames[static_cast<std::size_t>(kind)]);
}

event::MessageReceived received_event(const core::Message& m, TransportType kind, bool encrypted) {
  return event::message_received_from(m, receive_transport_name(kind), m.timestamp, encrypted);
}

}  // namespace

void ProtocolCore::acknowledge_or_log(const core::Message& m, std::optional<TransportType> kind, const char* target,
                                      const char* failure) {
  if (!kind || !m.requires_ack) return;
  if (auto r = send_delivery_ack(m, *kind); !r)
    KLOG_ERROR(target, failure, {"message_id", core::display_message_id(m.id)}, {"error", r.error().display()});
}

std::optional<core::Message> ProtocolCore::receive_message() {
  auto forget_seen = [this](const std::string& id) {
    if (dedup_->forget(id)) note_dedup_change();
  };
  RunState state;
  {
    auto g = lock_shared_state();
    if (!g) {
      KLOG_ERROR(kReceiveTarget, "Failed to lock shared state in receive_message");
      return std::nullopt;
    }
    if (!(*g)->ready_messages.empty()) {
      core::Message ready = std::move((*g)->ready_messages.front());
      (*g)->ready_messages.pop_front();
      return ready;
    }
    state = (*g)->run_state;
  }
  if (state == RunState::Running)
    if (Sealer* sessions = sealer()) sessions->process_confirmation_retries("receive_message_poll");

  const std::string& local = local_user_id_;
  for (;;) {
    auto next = sender_->receive_next();
    if (!next) return std::nullopt;
    const TransportType kind = next->first;
    core::Message m = std::move(next->second);
    const std::optional<std::string> transport_peer = m.transport_peer_id;
    const std::string id = core::display_message_id(m.id);
    const std::string sender = m.sender.as_str();
    auto admitted = [&] {
      if (transport_peer && !transport_peer->empty()) admitted_link_peers_.insert(*transport_peer);
    };

    if (m.recipient.as_str() != local) {
      if (sender == local) {
        KLOG_DEBUG(kReceiveTarget, "Dropping inbound frame forging our own origin", {"message_id", id},
                   {"recipient", m.recipient.as_str()});
      } else {
        if (MeshCarrier* carrier = modules_.mesh_carrier()) carrier->admit(m, kind, transport_peer, module_context_);
      }
      continue;
    }

    const bool blocked = is_blocked(sender);
    if (!blocked && m.lamport_clock != 0) messages_.observe_lamport(m.lamport_clock);

    if (m.metadata.contains(kAckFor)) {
      if (!blocked) receive_delivery_ack(m);
      continue;
    }

    if (dedup_->refresh_if_seen(id)) {
      // The first acknowledgement may have been lost: answer again.
      if (!blocked) {
        admitted();
        acknowledge_or_log(m, kind, kReceiveTarget, "Failed to send delivery ACK for duplicate message");
      }
      continue;
    }
    if (blocked) {
      KLOG_DEBUG(kReceiveTarget, "Dropping message from blocked user", {"sender", sender}, {"message_id", id});
      continue;
    }
    if (dedup_->check_and_record_inbound(id)) note_dedup_change();

    bool encrypted = false;
    DispatchOutcome outcome = dispatch_control_message(m, static_cast<std::uint8_t>(kind));
    switch (outcome.kind) {
      case DispatchOutcome::Kind::Consumed:
        admitted();
        acknowledge_or_log(m, kind, kReceiveTarget, "Failed to send delivery ACK for internal message");
        continue;
      case DispatchOutcome::Kind::Rejected:
      case DispatchOutcome::Kind::Undecryptable:
        forget_seen(id);
        continue;
      case DispatchOutcome::Kind::Decrypted:
        apply_decrypted_content(m, outcome.plaintext);
        encrypted = true;
        break;
      case DispatchOutcome::Kind::NotControl:
        if (modules_.owner_of(m.content_type) || m.content_type == core::ContentType::FileChunk) break;
        if (!plaintext_receive_allowed(sender)) {
          KLOG_WARN(kReceiveTarget, "Rejecting unencrypted inbound message (encryption policy)", {"message_id", id},
                    {"sender", sender});
          warn_plaintext_rejected_once(sender, kPlaintextMessageRejected);
          forget_seen(id);
          continue;
        }
        break;
    }

    if (modules_.owner_of(m.content_type) || m.content_type == core::ContentType::FileChunk) {
      const DispatchOutcome taken = receive_by_content_type(m, kind);
      if (taken.kind == DispatchOutcome::Kind::Consumed) {
        admitted();
        acknowledge_or_log(m, kind, kReceiveTarget, "Failed to send delivery ACK for media chunk");
      } else
        forget_seen(id);
      continue;
    }

    admitted();
    // Durable before its acknowledgement leaves: a receiver that ends before
    // its host has the message raises it again on restart. One that cannot
    // be kept is not acknowledged; the sender's resend finds it seen.
    if (m.requires_ack && handover_->attached() &&
        !handover_->hold_received(m, receive_transport_name(kind), encrypted))
      KLOG_WARN(kReceiveTarget, "Not acknowledging a message that could not be kept until its host has it",
                {"message_id", id});
    else
      acknowledge_or_log(m, kind, kReceiveTarget, "Failed to send delivery ACK");
    // The message is acknowledged now, so it must reach the host: a poisoned
    // lock is taken over rather than the message dropped.
    auto g = shared_->lock_or_recover();
    g.deliver_event(received_event(m, kind, encrypted));
    return m;
  }
}

}  // namespace kestrane::protocol
