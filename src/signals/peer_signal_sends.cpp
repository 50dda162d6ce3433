/*
 * Holds the recipient check used by outgoing signals, and sends read receipts, presence updates
 * and typing indicators at low priority. Each send checks the recipient, then its own arguments
 * where they have rules, builds a marker followed by a JSON object, and returns what the sending
 * view gives back. Presence and typing ask for transient delivery; receipts take the default. None
 * of these sends leaves a record in the module.
 */
#include "signals/peer_signal_sends.h"

#include <fmt/format.h>

#include "base/log.h"
#include "protocol/user_message_send.h"
#include "signals/signals_module.h"

namespace kestrane::signals {
namespace {

constexpr const char* kPeerSignalSendsSendTarget = "kestrane::protocol::send";

}  // namespace

std::expected<void, protocol::ProtocolError> check_signal_recipient(protocol::PeerFactsView& peer_facts,
                                                                    const std::string& recipient) {
  // The id is parsed before the block check, so is_blocked is asked only about well-formed ids.
  // For a blocked peer the error's text is the id itself.
  if (auto r = protocol::parse_recipient_id(recipient); !r) return std::unexpected(std::move(r.error()));
  if (peer_facts.is_blocked(recipient))
    return std::unexpected(protocol::ProtocolError::with_text(protocol::ProtocolError::Kind::UserBlocked, recipient));
  return {};
}

std::expected<core::MessageId, protocol::ProtocolError> SignalsModule::send_read_receipt(
    const std::string& recipient, const std::vector<std::string>& message_ids) {
  if (auto r = check_signal_recipient(views_.peer_facts, recipient); !r) return std::unexpected(std::move(r.error()));
  // An empty list and one of more than 256 ids are both refused: 256 pass, 257 fail. The receiving
  // handler drops the same two cases, so here the caller gets an error instead of a receipt lost
  // at the peer.
  if (message_ids.empty())
    return std::unexpected(protocol::ProtocolError::invalid_argument("message_ids must not be empty"));
  if (message_ids.size() > kMaxReadReceiptIds)
    return std::unexpected(protocol::ProtocolError::invalid_argument(
        fmt::format("message_ids exceeds maximum of {}", kMaxReadReceiptIds)));
  std::string content =
      signal_content("__READ_RECEIPT__", env_.wall_clock_ms(), [&](base::json::Writer& w) {
        w.key("message_ids");
        w.begin_array();
        // The ids go out as given, in the caller's order and with any duplicates; their form is
        // not checked here.
        for (const std::string& id : message_ids) w.string(id);
        w.end_array();
      });
  auto sent = views_.sending.send_internal(recipient, std::move(content), core::MessagePriority::Low);
  if (!sent) return sent;
  KLOG_DEBUG(kPeerSignalSendsSendTarget, "Sent read receipt", {"recipient", recipient});
  return sent;
}

std::expected<core::MessageId, protocol::ProtocolError> SignalsModule::send_presence_update(
    const std::string& recipient, core::PresenceStatus status) {
  if (auto r = check_signal_recipient(views_.peer_facts, recipient); !r) return std::unexpected(std::move(r.error()));
  // The enum's value is the index into the name table, so the table must list its names in the
  // order of the enumerators. Adding or moving a status means changing both together.
  const std::string_view name = base::json::NamedEnum<core::PresenceStatus>::kNames[static_cast<std::size_t>(status)];
  std::string content = signal_content("__PRESENCE__", env_.wall_clock_ms(), [&](base::json::Writer& w) {
    w.key("status");
    w.string(name);
  });
  // Transient delivery means one attempt: a lost update is not sent again.
  auto sent = views_.sending.send_internal(recipient, std::move(content), core::MessagePriority::Low,
                                    protocol::InternalDelivery::Transient);
  if (!sent) return sent;
  KLOG_DEBUG(kPeerSignalSendsSendTarget, "Sent presence update", {"recipient", recipient},
             {"status", std::string(name)});
  return sent;
}

std::expected<core::MessageId, protocol::ProtocolError> SignalsModule::send_typing_indicator(
    const std::string& recipient, const std::string& conversation_id,
    bool is_typing) {
  if (auto r = check_signal_recipient(views_.peer_facts, recipient); !r) return std::unexpected(std::move(r.error()));
  // The receiver drops an indicator with an empty conversation_id, so it is refused here, where
  // the caller can still be told.
  if (conversation_id.empty())
    return std::unexpected(protocol::ProtocolError::invalid_argument("conversation_id must not be empty"));
  std::string content = signal_content("__TYPING__", env_.wall_clock_ms(), [&](base::json::Writer& w) {
    w.key("conversation_id");
    w.string(conversation_id);
    // False is sent as well as true, so the end of typing is a signal of its own.
    w.key("is_typing");
    w.boolean(is_typing);
  });
  // Sent once like presence, so a lost stop signal is not repeated.
  auto sent = views_.sending.send_internal(recipient, std::move(content), core::MessagePriority::Low,
                                    protocol::InternalDelivery::Transient);
  if (!sent) return sent;
  KLOG_DEBUG(kPeerSignalSendsSendTarget, "Sent typing indicator", {"recipient", recipient},
             {"is_typing", is_typing ? "true" : "false"});
  return sent;
}

}  // namespace kestrane::signals
