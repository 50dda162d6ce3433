#include "protocol/forward_message.h"

#include <fmt/format.h>

#include "core/forward_info.h"
#include "core/rich_send_extras.h"
#include "protocol/prepared_content.h"
#include "protocol/protocol_core.h"
#include "protocol/transport_handoff.h"
#include "protocol/user_message_send.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::protocol {

std::expected<MessageId, ProtocolError> forward_message(ProtocolCore& core, const core::Message& source,
                                                        const std::string& recipient,
                                                        std::optional<core::MessagePriority> priority_in) {
  auto state = core.run_state();
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state != RunState::Running) return std::unexpected(ProtocolError::not_started());
  const core::MessagePriority priority = priority_in.value_or(core::MessagePriority::Medium);
  if (auto r = parse_recipient_id(recipient); !r) return std::unexpected(std::move(r.error()));
  if (core.is_blocked(recipient))
    return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::UserBlocked, recipient));
  if (has_reserved_prefix(source.content))
    return std::unexpected(
        ProtocolError::invalid_argument("Cannot forward a message with reserved internal prefix content"));
  if (source.content_type == core::ContentType::FileChunk)
    return std::unexpected(
        ProtocolError::invalid_argument("FileChunk is an internal content type and cannot be forwarded"));

  const core::ForwardInfo info = core::ForwardInfo::for_forward(source);
  if (info.forward_count > kMaxForwardCount)
    return std::unexpected(ProtocolError::invalid_argument(
        fmt::format("Forward count {} exceeds maximum of {}", info.forward_count, kMaxForwardCount)));
  const core::RichSendExtras extras{std::nullopt, source.media_metadata, info};
  if (auto r = check_content_size(source.content); !r) return std::unexpected(std::move(r.error()));
  if (const std::size_t size = extras.to_json().size(); size > kMaxRichExtrasBytes)
    return std::unexpected(ProtocolError::invalid_argument(
        fmt::format("Rich extras too large: {} bytes serialized (max {})", size, kMaxRichExtrasBytes)));

  const PreparedRequest request{recipient,    source.content, priority,     std::nullopt,
                                info,         source.content_type, source.media_metadata, extras,
                                std::nullopt, std::nullopt,   "forward_message_session_pending"};
  auto prepared = core.send_prepared_message(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (const auto* queued = std::get_if<PreparedContent::Queued>(&prepared->value)) return queued->id;

  auto message = core.build_outgoing_message(recipient, std::get<PreparedContent::Content>(prepared->value).text,
                                             priority, std::nullopt, std::nullopt);
  if (!message) return std::unexpected(std::move(message.error()));
  message->forwarded_from = info;
  message->content_type = source.content_type;
  message->media_metadata = source.media_metadata;
  return send_keeping_origin(core, *message, request,
                             [&] { return core.send_via_direct_link(*message, source.content); });
}

}  // namespace kestrane::protocol
