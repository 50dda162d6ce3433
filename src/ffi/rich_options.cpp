/*
 * Converts the boundary's message records into core and protocol types, taking records by value so
 * that their members can be moved on. Enumerations and media metadata map directly and cannot
 * fail. The reply quote and the forwarding record carry identifiers that have to parse first, and
 * a parse failure comes back as an invalid-argument error naming the field.
 * check_rich_message_options joins these helpers into one SendOptions, with the fallible checks
 * ahead of the plain conversions.
 */
#include "ffi/rich_options.h"

#include <utility>

#include "core/identifier.h"
#include "core/message_id.h"

namespace kestrane::ffi {

core::MessagePriority core_priority(MessagePriority p) {
  switch (p) {
    case MessagePriority::Low: return core::MessagePriority::Low;
    case MessagePriority::Medium: return core::MessagePriority::Medium;
    case MessagePriority::High: return core::MessagePriority::High;
    case MessagePriority::Critical: return core::MessagePriority::Critical;
  }
  // Reached only when p holds a value that no case names, such as an integer cast to the type; it
  // then counts as Medium.
  return core::MessagePriority::Medium;
}

core::ContentType core_content_type(ContentType t) {
  // Both enumerations keep the message model's order.
  static_assert(kContentTypeCount == core::kContentTypeCount);
  // The cast keeps the number, and the count check notices an enumerator added on one side only,
  // not a changed order. Both lists have to be edited together.
  return static_cast<core::ContentType>(static_cast<std::uint8_t>(t));
}

core::PresenceStatus core_presence(PresenceStatus s) {
  switch (s) {
    case PresenceStatus::Online: return core::PresenceStatus::Online;
    case PresenceStatus::Away: return core::PresenceStatus::Away;
    case PresenceStatus::Offline: return core::PresenceStatus::Offline;
  }
  // A value outside the three cases counts as Online.
  return core::PresenceStatus::Online;
}

core::MediaMetadata core_media_metadata(MediaMetadata m) {
  // Initialisation is by position, so this order must follow the members of core::MediaMetadata;
  // two swapped neighbours of the same type would still compile.
  return core::MediaMetadata{std::move(m.mime_type),        std::move(m.file_name),        m.file_size,
                             m.duration_ms,                 m.width,                       m.height,
                             std::move(m.thumbnail_base64), std::move(m.media_id),         std::move(m.download_url),
                             std::move(m.thumbnail_url),    std::move(m.encryption_key),   std::move(m.iv),
                             std::move(m.ciphertext_hash),  std::move(m.sticker_provider), std::move(m.sticker_remote_id),
                             std::move(m.sticker_kind)};
}

std::expected<core::ReplyContext, FfiError> validate_reply_context(ReplyContext r) {
  auto sender = core::UserId::parse(r.sender);
  if (!sender) return std::unexpected(FfiError::invalid_argument("Invalid reply_context.sender: " + sender.error().display()));
  return core::ReplyContext{std::move(*sender), std::move(r.text), r.timestamp, std::move(r.reply_media_label),
                            std::move(r.reply_content_type)};
}

std::expected<core::ForwardInfo, FfiError> validate_forward_info(ForwardInfo f) {
  auto sender = core::UserId::parse(f.original_sender);
  if (!sender)
    return std::unexpected(
        FfiError::invalid_argument("Invalid forward_info.original_sender: " + sender.error().display()));
  // Parsed after the sender, so a record with both identifiers bad reports only original_sender.
  auto id = core::parse_message_id(f.original_message_id);
  if (!id)
    return std::unexpected(
        FfiError::invalid_argument("Invalid forward_info.original_message_id: " + id.error().display()));
  return core::ForwardInfo{std::move(*sender), *id, f.original_timestamp, f.forward_count};
}

std::expected<protocol::SendOptions, FfiError> check_rich_message_options(RichMessageOptions options) {
  protocol::SendOptions out;
  // On failure the partly filled out is dropped, so a valid reply quote never reaches the caller
  // beside a rejected forwarding record.
  if (auto checked = check_reply_and_forward(options, out); !checked) return std::unexpected(std::move(checked.error()));
  // An absent priority leaves the member as SendOptions initialises it; no Medium is filled in
  // here.
  if (options.priority) out.priority = core_priority(*options.priority);
  out.reply_to_msg = std::move(options.reply_to_msg);
  if (options.content_type) out.content_type = core_content_type(*options.content_type);
  if (options.media_metadata) out.media_metadata = core_media_metadata(std::move(*options.media_metadata));
  out.app_id = std::move(options.app_id);
  return out;
}

}  // namespace kestrane::ffi
