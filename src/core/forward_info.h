#pragma once

#include <cstdint>
#include <string_view>

#include "base/json_record.h"
#include "core/identifier.h"
#include "core/message_id.h"

namespace kestrane::core {

struct Message;

// Where forwarded content first came from, and how many forwards it has passed.
struct ForwardInfo {
  UserId original_sender;
  MessageId original_message_id;
  std::int64_t original_timestamp = 0;
  std::uint32_t forward_count = 0;

  bool operator==(const ForwardInfo&) const = default;

  // The record for a forwarded copy of `source`: a first forward names the
  // source itself with count 1; forwarding a forward keeps the first author
  // and message and adds one to the count (saturating).
  static ForwardInfo for_forward(const Message& source);

  void serialize(base::json::Writer& w) const;
  static base::json::Result<ForwardInfo> deserialize(base::json::Reader& r);
  static base::json::Result<ForwardInfo> from_json(std::string_view text);
  std::string to_json() const { return base::json::to_json(*this); }
};

}  // namespace kestrane::core
