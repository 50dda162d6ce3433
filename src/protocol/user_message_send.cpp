/*
 * Checks a host's request to send a message and passes it on as a prepared request. The checks run
 * from the core's running state through recipient, app id, block list and content to the reply id
 * and rich extras, and the first failure is returned. Nothing is built or queued here; that
 * happens behind send_application_message, which receives the request only when all checks have
 * passed.
 */
#include "protocol/user_message_send.h"

#include <fmt/format.h>

#include "protocol/module_context.h"
#include "delivery/prepared_content.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::protocol {
namespace {

ProtocolError invalid_request(std::string text) { return ProtocolError::invalid_argument(std::move(text)); }

}  // namespace

std::expected<core::UserId, ProtocolError> parse_recipient_id(std::string_view recipient) {
  auto id = core::UserId::parse(recipient);
  if (!id) return std::unexpected(invalid_request(fmt::format("Invalid recipient user ID: {}", id.error().display())));
  return std::move(*id);
}

std::expected<void, ProtocolError> check_content_size(std::string_view content) {
  // Counts bytes, not characters, so a two-byte UTF-8 letter counts twice. Content of exactly the
  // maximum passes.
  if (content.size() > kMaxMessageContentBytes)
    return std::unexpected(invalid_request(
        fmt::format("Message content too large: {} bytes (max {}); use send_media for large payloads",
                    content.size(), kMaxMessageContentBytes)));
  return {};
}

ProtocolError invalid_reply_to_msg_error(const core::CoreError& error) {
  return invalid_request(fmt::format("Invalid reply_to_msg: {}", error.display()));
}

std::expected<MessageId, ProtocolError> send_user_message(ModuleContext& ctx, const std::string& recipient,
                                                          const std::string& content, const SendOptions& options) {
  // A refusal anywhere before the hand-off changes no state.
  if (auto running = ctx.sending().require_running(); !running) return std::unexpected(std::move(running.error()));

  // Parsed only to validate it; the block check and the request use the string as given.
  if (auto r = parse_recipient_id(recipient); !r) return std::unexpected(std::move(r.error()));
  const core::MessagePriority priority = options.priority.value_or(core::MessagePriority::Medium);
  auto app_id = delivery::parse_optional_app_id(options.app_id);
  if (!app_id) return std::unexpected(std::move(app_id.error()));
  if (ctx.peer_facts().is_blocked(recipient))
    return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::UserBlocked, recipient));
  if (auto r = check_content_size(content); !r) return std::unexpected(std::move(r.error()));
  // Reserved markers at the start of a content are not open to user text, so it is refused here
  // rather than altered.
  if (has_reserved_prefix(content)) return std::unexpected(invalid_request(kReservedPrefixRefusal));
  if (options.content_type == core::ContentType::FileChunk) return std::unexpected(invalid_request(kFileChunkRefusal));

  std::optional<MessageId> reply_to;
  // Checks only the form of the id, not whether such a message is known.
  if (options.reply_to_msg) {
    auto parsed = core::parse_message_id(*options.reply_to_msg);
    if (!parsed) return std::unexpected(invalid_reply_to_msg_error(parsed.error()));
    reply_to = *parsed;
  }

  std::optional<core::RichSendExtras> extras;
  // With none of the three set, extras stays empty and the size limit does not come into play.
  if (options.reply_context || options.media_metadata || options.forward_info) {
    extras = core::RichSendExtras{options.reply_context, options.media_metadata, options.forward_info};
    // Measured on the serialized JSON, since field names and escaping add to the size of the
    // values.
    const std::size_t size = extras->to_json().size();
    if (size > kMaxRichExtrasBytes)
      return std::unexpected(invalid_request(
          fmt::format("Rich extras too large: {} bytes serialized (max {})", size, kMaxRichExtrasBytes)));
  }

  // The request needs a definite type and falls back to Text. The callback below sets the type on
  // the message only when the caller chose one, so otherwise the message keeps the type it was
  // built with.
  const core::ContentType content_type = options.content_type.value_or(core::ContentType::Text);
  const delivery::PreparedRequest request{recipient, content,      priority, reply_to, std::nullopt, content_type,
                                std::nullopt, extras, *app_id, std::nullopt, "send_message_session_pending"};
  return ctx.sending().send_application_message(request, content, options.forced_transport, [&](core::Message& message) {
    if (options.content_type) message.content_type = *options.content_type;
  });
}

}  // namespace kestrane::protocol
