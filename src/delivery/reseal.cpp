// Sealed messages in the outbox and the session they were sealed under: a
// resend seals again only after that session changed, a message whose
// session is gone waits for the next one within its retries, and the next
// one's confirmation sends what waited.

#include <algorithm>

#include "base/log.h"
#include "delivery/host_outcomes.h"
#include "delivery/send_road.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/ports/connection_request_owner.h"
#include "protocol_api/message/reserved_markers.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/sealer.h"

namespace kestrane::delivery {

std::uint64_t SendRoad::sealing_session_of(const core::Message& message) const {
  protocol::Sealer* sessions = sealer();
  if (!sessions || !message.content.starts_with(protocol::kMlsEncMarker)) return 0;
  return sessions->sealing_session(message.recipient.as_str());
}

bool SendRoad::still_waits_for_session(const OutboxEntry& entry) const {
  // The sealer's number is read from memory: no store is touched per entry.
  return entry.waits_for_session && sealing_session_of(entry.message) == 0;
}

bool SendRoad::resend_resealed_messages(core::Message& message) {
  if (!message.content.starts_with(protocol::kMlsEncMarker)) return true;
  OutboxEntry* entry = outbox_.contains(message.id) ? outbox_.find(message.id) : nullptr;
  // Without the entry it came from, a restored copy has nothing to be sealed
  // again from, nor to send.
  if (!entry || !sealed_with_origin(*entry)) return !restored_without_ciphertext(message);
  const std::string recipient = message.recipient.as_str();
  protocol::Sealer* sessions = sealer();
  // Under no session the peer holds, the old content is unreadable and
  // nothing can seal it anew: it waits for the next session.
  if (!sessions || !sessions->session_confirmed(recipient)) {
    hold_entry_for_session(*entry);
    return false;
  }
  entry->waits_for_session = false;
  const std::uint64_t current = sessions->sealing_session(recipient);
  // Under the same session, a copy that never left goes as it is: sealing
  // for every attempt no link took would move the sender's ratchet past
  // what the peer can follow while it is away.
  if (current != 0 && entry->sealed_under == current && !entry->sealed_copy_sent) return true;
  const core::PendingMessage& o = *entry->origin;
  PreparedRequest request{recipient,        o.content,      o.priority,       o.reply_to_msg,
                          o.forwarded_from, o.content_type, o.media_metadata, o.rich,
                          message.app_id,   message.id,     "resend_reseal"};
  auto prepared = prepare(request);
  const auto* content = prepared ? std::get_if<PreparedContent::Content>(&prepared->value) : nullptr;
  if (!content) {
    if (!restored_without_ciphertext(message)) return true;
    hold_entry_for_session(*entry);
    return false;
  }
  message.content = content->text;
  // The entry may be sent from its own copy before the next verdict.
  entry = outbox_.find(message.id);
  if (entry) {
    entry->message.content = content->text;
    entry->sealed_under = current;
    entry->sealed_copy_sent = false;
  }
  return true;
}

void SendRoad::hold_entry_for_session(OutboxEntry& entry) {
  const MessageId id = entry.message.id;
  entry.waits_for_session = true;
  held_recipients_.insert(entry.message.recipient.as_str());
  acks_->remove(id);
  // Its retries go on meanwhile, each counted as a try no link took: it
  // ends within them, as a message to a recipient who is away does,
  // whatever else would bring (or fail to bring) the next session.
  (void)retries_->schedule_with_backoff(entry.message, entry.attempt_count);
  KLOG_DEBUG(kSendTarget, "Sealed message waits for its recipient's next session", {"message_id", core::display_message_id(id)},
             {"recipient", entry.message.recipient.as_str()});
}

std::size_t SendRoad::hold_for_session(const std::string& peer) {
  std::size_t held = 0;
  for (auto& [id, entry] : outbox_.outbox()) {
    if (entry.message.recipient.as_str() != peer || !sealed_with_origin(entry)) continue;
    if (OutboxEntry* e = outbox_.find(id); e && !e->waits_for_session) hold_entry_for_session(*e);
    ++held;
  }
  return held;
}

std::vector<MessageId> SendRoad::held_for_session(const std::string& peer) const {
  std::vector<MessageId> held;
  for (const auto& [id, entry] : outbox_.outbox())
    if (entry.waits_for_session && entry.message.recipient.as_str() == peer) held.push_back(id);
  return held;
}

std::vector<std::string> SendRoad::recipients_held_for_session() {
  if (held_recipients_.empty()) return {};
  std::vector<std::string> peers;
  for (const auto& [id, entry] : outbox_.outbox()) {
    if (!entry.waits_for_session) continue;
    std::string peer = entry.message.recipient.as_str();
    if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(std::move(peer));
  }
  held_recipients_ = std::set<std::string, std::less<>>(peers.begin(), peers.end());
  return peers;
}

void SendRoad::fail_held_for_session(const std::string& peer, std::string_view reason) {
  for (const MessageId& id : held_for_session(peer))
    give_up_message(id, reason, "session_setup_failed", "session set-up failed");
}

void SendRoad::release_held_for_session(const std::string& peer) {
  const std::vector<MessageId> held = held_for_session(peer);
  if (held.empty()) return;
  for (const MessageId& id : held) outbox_.find(id)->waits_for_session = false;
  KLOG_DEBUG(kSendTarget, "Sending what waited for the recipient's session", {"recipient", peer},
             {"count", std::to_string(held.size())});
  flush_outbox_for_peer(peer, std::nullopt);
}

}  // namespace kestrane::delivery
