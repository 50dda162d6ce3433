#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/rfc3339.h"
#include "core/content_type.h"
#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/message_id.h"
#include "core/message_priority.h"
#include "core/rich_send_extras.h"

namespace kestrane::core {

// An outgoing user message queued until the recipient's session is ready.
struct PendingMessage {
  std::string content;
  MessagePriority priority = MessagePriority::Medium;
  MessageId message_id;
  std::optional<MessageId> reply_to_msg;
  std::optional<ForwardInfo> forwarded_from;
  ContentType content_type = ContentType::Text;
  std::optional<MediaMetadata> media_metadata;
  std::optional<RichSendExtras> rich;
  std::optional<std::string> app_id;  // as the sender gave it; not checked here
  base::UtcDateTime queued_at;

  // Bytes of the record's own JSON text, counted by the pending queue; not
  // part of the JSON form, and 0 in a record just read.
  std::uint64_t encoded_size = 0;

  bool operator==(const PendingMessage&) const = default;

  void serialize(base::json::Writer& w) const;
  std::string to_json() const { return base::json::to_json(*this); }
  // The object or the array form at the reader's position.
  static base::json::Result<PendingMessage> deserialize(base::json::Reader& r);
  static base::json::Result<PendingMessage> from_json(std::string_view text);
};

}  // namespace kestrane::core
