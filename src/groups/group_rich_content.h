#pragma once

// Rich content on the group road. Media metadata, a forwarding record and a
// content type other than text are sealed together with the text, as one
// rich payload, only when every other member is known to read one; then no
// relay or carrier sees them. Otherwise the members get the text alone: the
// forwarding record rides beside it in the group frame, the media metadata
// and the content type are dropped (and the host is told), and members of
// unknown capability are sent our key package so that theirs, announcing
// what they read, comes back.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/content_type.h"
#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "groups/roster_cache.h"
#include "groups/groups_views.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::groups {

// What a group send carries beside its text.
struct GroupRichExtras {
  std::optional<core::ForwardInfo> forward_info;
  std::optional<core::MediaMetadata> media_metadata;
  core::ContentType content_type = core::ContentType::Text;
};

// What is sealed under the group, and the forwarding record that travels
// outside the ciphertext (none when it went inside).
struct GroupSendPlaintext {
  std::string plaintext;
  std::optional<core::ForwardInfo> frame_forward_info;
};

// The members other than the local user not known to take rich payloads, in
// roster order; nobody while rich messages are off.
Roster rich_capability_missing(const GroupsViews& views, const Roster& roster);
// Every other member takes rich payloads; never while rich messages are off.
bool group_members_rich_capable(const GroupsViews& views, const Roster& roster);

// The plaintext of a group send to `roster`. Call it without holding MLS:
// key packages may go out.
std::expected<GroupSendPlaintext, protocol::ProtocolError> group_send_plaintext(const GroupsViews& views,
                                                                               const std::string& group_id,
                                                                               const Roster& roster,
                                                                               const std::string& text,
                                                                               const GroupRichExtras& extras);

// What the host is shown of a decrypted group text: a rich payload's text
// and extras (its own forwarding record, never the frame's nor a quote), or
// the whole text with the frame's forwarding record.
struct GroupMessageBody {
  std::optional<core::MediaMetadata> media_metadata;
  std::string content;
  std::optional<std::string> content_type;  // the content type's name
  std::optional<core::ForwardInfo> forward_info;
};
GroupMessageBody compose_group_message_body(std::string text, const std::optional<core::ForwardInfo>& frame_forward,
                                            std::string_view sender);

}  // namespace kestrane::groups
