/*
 * Decides how a group send's extras travel and unpacks them again on receipt. A send with nothing
 * beside its text passes through unchanged; otherwise one capability check over the roster chooses
 * between a sealed rich payload and plain text with the forwarding record beside it. On receipt
 * the decrypted text itself shows which of the two forms came.
 */
#include "groups/group_rich_content.h"

#include <utility>

#include "base/log.h"
#include "core/rich_send_extras.h"
#include "delivery/rich_payload.h"
#include "groups/group_time.h"
#include "protocol/capabilities_view.h"
#include "protocol/events_view.h"
#include "protocol/peer_facts_view.h"
#include "protocol/sessions_view.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/event/group_events.h"

namespace kestrane::groups {

// An empty result has two meanings: every other member is capable, or rich messages are switched
// off. That is why the function below tests the switch as well.
Roster rich_capability_missing(const GroupsViews& views, const Roster& roster) {
  Roster out;
  if (!views.config.encryption.rich_messages_enabled) return out;
  for (const auto& member : roster)
    if (member != views.peer_facts.local_user_id() && !views.capabilities.member_takes_rich_payloads(member)) out.push_back(member);
  return out;
}

bool group_members_rich_capable(const GroupsViews& views, const Roster& roster) {
  return views.config.encryption.rich_messages_enabled && rich_capability_missing(views, roster).empty();
}

std::expected<GroupSendPlaintext, protocol::ProtocolError> group_send_plaintext(const GroupsViews& views,
                                                                               const std::string& group_id,
                                                                               const Roster& roster,
                                                                               const std::string& text,
                                                                               const GroupRichExtras& extras) {
  const bool rich = extras.media_metadata || extras.forward_info || extras.content_type != core::ContentType::Text;
  if (!rich) return GroupSendPlaintext{text, std::nullopt};
  if (group_members_rich_capable(views, roster)) {
    auto payload = delivery::build_rich_payload(
        text, core::RichSendExtras{std::nullopt, extras.media_metadata, extras.forward_info}, extras.content_type);
    // A payload that cannot be built fails the send; there is no fallback to bare text here.
    if (!payload) return std::unexpected(std::move(payload.error()));
    return GroupSendPlaintext{std::move(*payload), std::nullopt};
  }
  Roster missing = rich_capability_missing(views, roster);
  // Must come before the list is moved into the event below. With rich messages off the list is
  // empty, so no key package goes out, though dropped media still raises the event.
  if (!missing.empty()) views.sessions.send_backfill_key_packages(missing);
  if (extras.media_metadata) {
    KLOG_WARN(kGroupMeshTarget,
              "Group not fully rich-capable, dropping rich media metadata (members will receive the text without the "
              "media attachment)",
              {"group_id", group_id});
    views.events.emit(protocol::ProtocolEvent(protocol::event::GroupRichExtrasDropped{group_id, std::move(missing)}));
  }
  return GroupSendPlaintext{text, extras.forward_info};
}

GroupMessageBody compose_group_message_body(std::string text, const std::optional<core::ForwardInfo>& frame_forward,
                                            std::string_view sender) {
  GroupMessageBody body;
  // Parsing only reads `text`, so it is still whole for the fallback when no rich payload is
  // found.
  if (auto rich = delivery::parse_rich_payload(base::as_bytes(text), sender)) {
    body.media_metadata = std::move(rich->media_metadata);
    body.content = std::move(rich->text);
    if (rich->content_type) body.content_type = std::string(core::content_type_name(*rich->content_type));
    body.forward_info = std::move(rich->forward_info);
    return body;
  }
  body.content = std::move(text);
  body.forward_info = frame_forward;
  return body;
}

}  // namespace kestrane::groups
