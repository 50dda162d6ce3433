/*
 * Declares the send path for one user message: a recipient, a content string and SendOptions go
 * in, and a MessageId or a ProtocolError comes out as a value. The recipient and size checks can
 * be called on their own and report through the same error type.
 */
#pragma once

// The host's send_message road: the request validated in a fixed order, its
// content prepared, the Message built and handed to a transport.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/content_type.h"
#include "core/message.h"
#include "core/rich_send_extras.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/reliability.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::protocol {

class ModuleContext;

// 256 KiB, eight times the 32 KiB of kMaxRichExtrasBytes.
inline constexpr std::size_t kMaxMessageContentBytes = 262'144;
inline constexpr std::size_t kMaxRichExtrasBytes = 32'768;
inline constexpr const char* kReservedPrefixRefusal = "Message content must not start with a reserved internal prefix";
inline constexpr const char* kFileChunkRefusal = "FileChunk is an internal content type and cannot be sent directly";

// An empty optional means the host gave nothing, which stays distinct from a given value such as
// an empty string.
struct SendOptions {
  std::optional<core::ReplyContext> reply_context;
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<core::ForwardInfo> forward_info;
  std::optional<std::string> reply_to_msg;
  std::optional<std::string> app_id;
  std::optional<core::MessagePriority> priority;
  std::optional<TransportType> forced_transport;
  std::optional<core::ContentType> content_type;
};

std::expected<MessageId, ProtocolError> send_user_message(ModuleContext& ctx, const std::string& recipient,
                                                          const std::string& content, const SendOptions& options);

std::expected<core::UserId, ProtocolError> parse_recipient_id(std::string_view recipient);
std::expected<void, ProtocolError> check_content_size(std::string_view content);
// Returns a bare error, so a caller that itself returns std::expected must wrap it in
// std::unexpected.
ProtocolError invalid_reply_to_msg_error(const core::CoreError& error);

}  // namespace kestrane::protocol
