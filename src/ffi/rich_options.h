#pragma once

// The boundary's rich-message records turned into the send road's options:
// the quoted sender and the forwarding record are checked here, before any
// lock; every other member passes on unchanged.

#include <expected>

#include "core/content_type.h"
#include "core/media_metadata.h"
#include "core/message_priority.h"
#include "core/presence_status.h"
#include "core/reply_context.h"
#include "core/forward_info.h"
#include "ffi/ffi_error.h"
#include "ffi/generated/kestrane_types.h"
#include "protocol/user_message_send.h"

namespace kestrane::ffi {

core::MessagePriority core_priority(MessagePriority p);
core::ContentType core_content_type(ContentType t);
core::PresenceStatus core_presence(PresenceStatus s);
core::MediaMetadata core_media_metadata(MediaMetadata m);

// "Invalid reply_context.sender: " and the user-id error.
std::expected<core::ReplyContext, FfiError> validate_reply_context(ReplyContext r);
// "Invalid forward_info.original_sender: " or "Invalid forward_info.original_message_id: ".
std::expected<core::ForwardInfo, FfiError> validate_forward_info(ForwardInfo f);
// The reply quote and forwarding record a rich message and rich media both
// carry, checked into `out`'s members of the same names: the reply quote
// first, then the forwarding record; the first failure is the one reported.
template <typename Options, typename Out>
std::expected<void, FfiError> check_reply_and_forward(Options& options, Out& out) {
  if (options.reply_context) {
    auto r = validate_reply_context(std::move(*options.reply_context));
    if (!r) return std::unexpected(std::move(r.error()));
    out.reply_context = std::move(*r);
  }
  if (options.forward_info) {
    auto f = validate_forward_info(std::move(*options.forward_info));
    if (!f) return std::unexpected(std::move(f.error()));
    out.forward_info = std::move(*f);
  }
  return {};
}

// The reply quote first, then the forwarding record; the first failure is the one reported.
std::expected<protocol::SendOptions, FfiError> check_rich_message_options(RichMessageOptions options);

}  // namespace kestrane::ffi
