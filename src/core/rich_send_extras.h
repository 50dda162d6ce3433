#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/reply_context.h"

namespace kestrane::core {

// The rich extras of a send. A value with nothing present is still a value
// (written "{}"), unlike an absent `rich` member.
struct RichSendExtras {
  std::optional<ReplyContext> reply_context;
  std::optional<MediaMetadata> media_metadata;
  std::optional<ForwardInfo> forward_info;

  bool operator==(const RichSendExtras&) const = default;

  void serialize(base::json::Writer& w) const;
  // Object or array form; as an optional member, null reads as absent.
  static base::json::Result<RichSendExtras> deserialize(base::json::Reader& r);
  std::string to_json() const { return base::json::to_json(*this); }
};

// The extras of a media send, carried with the transfer as their own JSON text.
struct MediaRichExtras {
  std::optional<std::string> caption;
  std::optional<std::string> reply_to_msg;  // any text; not read as a UUID
  std::optional<ReplyContext> reply_context;
  std::optional<ForwardInfo> forward_info;

  bool operator==(const MediaRichExtras&) const = default;

  void serialize(base::json::Writer& w) const;
  static base::json::Result<MediaRichExtras> deserialize(base::json::Reader& r);
  std::string to_json() const { return base::json::to_json(*this); }
  // A whole text (null is refused); only white space may follow the value.
  static base::json::Result<MediaRichExtras> from_json(std::string_view text);
};

}  // namespace kestrane::core
