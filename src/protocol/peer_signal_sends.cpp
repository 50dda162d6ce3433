/*
 * Builds small peer signals as a text marker followed by a JSON object and hands them to the
 * core's internal send at low priority. The recipient is checked first, so a malformed id or a
 * blocked user fails before the content is built. Presence and typing ask for transient delivery,
 * while a read receipt leaves the delivery argument out. A failed send goes back to the caller
 * unchanged, and the debug line is written only after a successful one.
 */
#include "protocol/peer_signal_sends.h"

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/log.h"
#include "protocol/protocol_core.h"
#include "protocol/transport_handoff.h"
#include "protocol/user_message_send.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kPeerSignalSendsSendTarget = "kestrane::protocol::send";

// The id's form is tested before the block list, so a malformed id gives the parse error and not
// UserBlocked. The parsed value is not kept; the callers go on with the string they were given.
std::expected<void, ProtocolError> check_recipient(ProtocolCore& core, const std::string& recipient) {
  if (auto r = parse_recipient_id(recipient); !r) return std::unexpected(std::move(r.error()));
  if (core.is_blocked(recipient))
    return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::UserBlocked, recipient));
  return {};
}

}  // namespace

std::expected<core::MessageId, ProtocolError> send_read_receipt(ProtocolCore& core, const std::string& recipient,
                                                                const std::vector<std::string>& message_ids) {
  if (auto r = check_recipient(core, recipient); !r) return std::unexpected(std::move(r.error()));
  if (message_ids.empty()) return std::unexpected(ProtocolError::invalid_argument("message_ids must not be empty"));
  // Exactly kMaxReadReceiptIds ids are still accepted. The ids themselves are not examined, so
  // duplicates and empty strings go out as given.
  if (message_ids.size() > kMaxReadReceiptIds)
    return std::unexpected(
        ProtocolError::invalid_argument(fmt::format("message_ids exceeds maximum of {}", kMaxReadReceiptIds)));
  // The JSON is written behind the marker in the same string: ids a and b at time 5 give
  // __READ_RECEIPT__{"message_ids":["a","b"],"timestamp_ms":5}.
  std::string content = "__READ_RECEIPT__";
  base::json::Writer w(content);
  w.begin_object();
  w.key("message_ids");
  w.begin_array();
  for (const std::string& id : message_ids) w.string(id);
  w.end_array();
  w.key("timestamp_ms");
  w.signed_int(core.env().wall_clock_ms());
  w.end_object();
  // The writer works on content itself, so the object must be closed before the string is moved
  // into the send.
  auto sent = core.send_internal_message(recipient, std::move(content), core::MessagePriority::Low);
  if (!sent) return sent;
  KLOG_DEBUG(kPeerSignalSendsSendTarget, "Sent read receipt", {"recipient", recipient});
  return sent;
}

std::expected<core::MessageId, ProtocolError> send_presence_update(ProtocolCore& core, const std::string& recipient,
                                                                   core::PresenceStatus status) {
  if (auto r = check_recipient(core, recipient); !r) return std::unexpected(std::move(r.error()));
  // The status's numeric value is the index into the name table, so the names must stand in
  // enumerator order and status must be a declared value.
  const std::string_view name = base::json::NamedEnum<core::PresenceStatus>::kNames[static_cast<std::size_t>(status)];
  std::string content = "__PRESENCE__";
  base::json::Writer w(content);
  w.begin_object();
  w.key("status");
  w.string(name);
  w.key("timestamp_ms");
  w.signed_int(core.env().wall_clock_ms());
  w.end_object();
  auto sent = core.send_internal_message(recipient, std::move(content), core::MessagePriority::Low,
                                    InternalDelivery::Transient);
  if (!sent) return sent;
  KLOG_DEBUG(kPeerSignalSendsSendTarget, "Sent presence update", {"recipient", recipient}, {"status", std::string(name)});
  return sent;
}

std::expected<core::MessageId, ProtocolError> send_typing_indicator(ProtocolCore& core, const std::string& recipient,
                                                                    const std::string& conversation_id,
                                                                    bool is_typing) {
  if (auto r = check_recipient(core, recipient); !r) return std::unexpected(std::move(r.error()));
  // Tested after the recipient, so a call with both wrong reports the recipient's error.
  if (conversation_id.empty())
    return std::unexpected(ProtocolError::invalid_argument("conversation_id must not be empty"));
  std::string content = "__TYPING__";
  base::json::Writer w(content);
  w.begin_object();
  w.key("conversation_id");
  w.string(conversation_id);
  w.key("is_typing");
  w.boolean(is_typing);
  w.key("timestamp_ms");
  w.signed_int(core.env().wall_clock_ms());
  w.end_object();
  auto sent = core.send_internal_message(recipient, std::move(content), core::MessagePriority::Low,
                                    InternalDelivery::Transient);
  if (!sent) return sent;
  KLOG_DEBUG(kPeerSignalSendsSendTarget, "Sent typing indicator", {"recipient", recipient}, {"is_typing", is_typing ? "true" : "false"});
  return sent;
}

}  // namespace kestrane::protocol
