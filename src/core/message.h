#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/boxed.h"
#include "base/bytes.h"
#include "base/json_record.h"
#include "core/content_type.h"
#include "core/core_error.h"
#include "core/forward_info.h"
#include "core/identifier.h"
#include "core/media_metadata.h"
#include "core/message_id.h"
#include "core/message_priority.h"
#include "core/reply_context.h"

namespace kestrane::core {

// One message as the protocol carries it. The first 18 fields travel (JSON
// and wire frame, in this order); the last two live only in memory.
struct Message {
  MessageId id;
  UserId sender;
  UserId recipient;
  AppId app_id;
  MessagePriority priority = MessagePriority::Medium;
  std::uint8_t ttl = 0;
  std::uint8_t hop_count = 0;
  std::int64_t timestamp = 0;  // ms since the Unix epoch
  std::uint64_t lamport_clock = 0;
  ContentType content_type = ContentType::Text;
  std::string content;
  std::optional<base::Bytes> binary_content;  // absent and empty differ
  // Boxed: most messages carry none, and inline they would be half the message.
  base::Boxed<MediaMetadata> media_metadata;
  std::map<std::string, std::string> metadata;
  bool requires_ack = true;
  std::optional<MessageId> reply_to_msg;
  base::Boxed<ForwardInfo> forwarded_from;
  base::Boxed<ReplyContext> reply_context;

  // The link-level identity of the peer a received message came from.
  std::optional<std::string> transport_peer_id;
  // Write this message as a wire frame instead of JSON (set per peer by the transports).
  bool use_wire_frame = false;
  // A sealed content as a received frame carried it, decoded once: `content`
  // is then the sealed marker alone, and these are the bytes the base64 after
  // it stands for. Set only by the decoders of received frames, for the
  // session that opens it; everything else reads the text back
  // (`spell_out_content`).
  std::optional<base::Bytes> sealed_bytes;

  bool operator==(const Message&) const = default;

  // Records the link peer a received message came from; the empty text is
  // refused and leaves the message unchanged.
  std::expected<void, CoreError> with_transport_peer_id(std::string peer_id);

  // Puts the text of a content kept as sealed bytes back into `content`.
  void spell_out_content();

  // One more hop; at 255 it fails with InvalidHopCount(255) and changes nothing.
  std::expected<void, CoreError> increment_hop_count();

  // JSON form: compact, members in declared order; binary_content,
  // media_metadata, forwarded_from and reply_context left out when absent,
  // reply_to_msg written as null when absent.
  void serialize(base::json::Writer& w) const;
  std::string to_json() const;

  // The object or array form at the reader's position. With a `sealed_marker`,
  // a content of that marker and canonical base64 after it is decoded
  // straight from the text into `sealed_bytes`.
  static base::json::Result<Message> deserialize(base::json::Reader& r, std::string_view sealed_marker = {});
  // A whole text; only white space may follow the message.
  static base::json::Result<Message> from_json(std::string_view text, std::string_view sealed_marker = {});
};

// The member `name` of an enclosing object holding a message.
void write_stored_message(base::json::Writer& w, std::string_view name, const Message& m);
inline base::json::Result<Message> read_stored_message(base::json::Reader& r) { return Message::deserialize(r); }

}  // namespace kestrane::core
