#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "core/identifier.h"

namespace kestrane::core {

// The quote of the message replied to, shown above a reply.
struct ReplyContext {
  UserId sender;
  std::string text;
  std::optional<std::int64_t> timestamp;
  std::optional<std::string> reply_media_label;
  std::optional<std::string> reply_content_type;  // free text, not a ContentType

  bool operator==(const ReplyContext&) const = default;

  void serialize(base::json::Writer& w) const;
  static base::json::Result<ReplyContext> deserialize(base::json::Reader& r);
  static base::json::Result<ReplyContext> from_json(std::string_view text);
  std::string to_json() const { return base::json::to_json(*this); }
};

}  // namespace kestrane::core
