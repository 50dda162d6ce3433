/*
 * Checks a message against the rules for forwarding and hands a new one with the same content to
 * the sending side. The checks run in order and the first that fails is returned, so nothing is
 * sent unless they have all passed.
 */
#include "protocol/forward_message.h"

#include <fmt/format.h>

#include "core/forward_info.h"
#include "core/rich_send_extras.h"
#include "protocol/module_context.h"
#include "delivery/prepared_content.h"
#include "protocol/user_message_send.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::protocol {

std::expected<MessageId, ProtocolError> forward_message(ModuleContext& ctx, const core::Message& source,
                                                        const std::string& recipient,
                                                        std::optional<core::MessagePriority> priority_in) {
  if (auto running = ctx.sending().require_running(); !running) return std::unexpected(std::move(running.error()));
  const core::MessagePriority priority = priority_in.value_or(core::MessagePriority::Medium);
  if (auto r = parse_recipient_id(recipient); !r) return std::unexpected(std::move(r.error()));
  if (ctx.peer_facts().is_blocked(recipient))
    return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::UserBlocked, recipient));
  if (has_reserved_prefix(source.content))
    return std::unexpected(
        ProtocolError::invalid_argument("Cannot forward a message with reserved internal prefix content"));
  if (source.content_type == core::ContentType::FileChunk)
    return std::unexpected(
        ProtocolError::invalid_argument("FileChunk is an internal content type and cannot be forwarded"));

  // The limit is tested on the record the new message will carry, not on the source's: a count of
  // 100 still passes, 101 is refused.
  const core::ForwardInfo info = core::ForwardInfo::for_forward(source);
  if (info.forward_count > kMaxForwardCount)
    return std::unexpected(ProtocolError::invalid_argument(
        fmt::format("Forward count {} exceeds maximum of {}", info.forward_count, kMaxForwardCount)));
  const core::RichSendExtras extras{std::nullopt, source.media_metadata, info};
  if (auto r = check_content_size(source.content); !r) return std::unexpected(std::move(r.error()));
  // Measured on the serialized JSON, since that is what the limit counts; a size equal to the
  // limit passes.
  if (const std::size_t size = extras.to_json().size(); size > kMaxRichExtrasBytes)
    return std::unexpected(ProtocolError::invalid_argument(
        fmt::format("Rich extras too large: {} bytes serialized (max {})", size, kMaxRichExtrasBytes)));

  // The request carries the forwarding record, kind and media description, and the callback below
  // sets the same three on the message, so a change to one belongs in the other.
  const delivery::PreparedRequest request{recipient,    source.content, priority,     std::nullopt,
                                info,         source.content_type, source.media_metadata, extras,
                                std::nullopt, std::nullopt,   "forward_message_session_pending"};
  // The callback borrows `info` and `source` by reference, so it must not be kept past this call.
  return ctx.sending().send_application_message(request, source.content, std::nullopt, [&](core::Message& message) {
    message.forwarded_from = info;
    message.content_type = source.content_type;
    message.media_metadata = source.media_metadata;
  });
}

}  // namespace kestrane::protocol
