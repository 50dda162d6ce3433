#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "core/content_type.h"
#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/reply_context.h"
#include "core/rich_send_extras.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::delivery {

using protocol::ProtocolError;

// A rich message carries its text and extras sealed together: the marker
// kRichPayloadMarker, then one JSON record.
// The largest JSON text of the rich extras of one send.
inline constexpr std::size_t kRichExtrasMaxBytes = 32'768;

struct RichPayloadV1 {
  std::string text;
  std::optional<core::ReplyContext> reply_context;
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<core::ForwardInfo> forward_info;
  std::optional<core::ContentType> content_type;
};

// The record of a decrypted rich payload, or nothing when the content is not
// one or cannot be read: the caller then shows the whole plaintext. The
// sender id is used only in the log line of an unreadable payload.
std::optional<RichPayloadV1> parse_rich_payload(base::ByteView content, std::string_view sender);

// The marker and the record: the text first, present extras, then the
// content type's name.
std::expected<std::string, ProtocolError> build_rich_payload(std::string_view plaintext,
                                                             const core::RichSendExtras& extras,
                                                             core::ContentType content_type);

// Refuses rich extras whose JSON text is longer than 32,768 bytes.
std::expected<void, ProtocolError> check_rich_extras_size(const core::RichSendExtras& extras);

}  // namespace kestrane::delivery
