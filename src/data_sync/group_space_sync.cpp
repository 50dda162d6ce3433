// Group spaces: a group's documents, shared by its members. Frames travel
// inside the group's messages; a frame a member sent is answered to that
// member alone, and only the group's verified admins may remove documents
// for everyone.

#include <utility>

#include "base/log.h"
#include "core/group_id.h"
#include "data_sync/data_sync_module.h"

namespace kestrane::data_sync {
namespace {

// The throttle key of a directed offer: member, U+0001, group.
std::string group_offer_key(const std::string& member, const std::string& group_id) {
  // The separator keeps apart pairs that plain joining would confuse: member "ab" with group "c"
  // and member "a" with group "bc" give different keys.
  return member + '\x01' + group_id;
}

}  // namespace

// Nullopt covers both a missing group port and a space the group layer returns no roster for; the
// callers here treat the two alike.
std::optional<std::vector<std::string>> DataSyncModule::group_space_roster(const std::string& space) {
  protocol::GroupSpaces* groups = views_.ports.group_spaces();
  if (!groups) return std::nullopt;
  return groups->group_roster_for_data(space);
}

// One member of unknown capability closes the whole group: in a roster of five with one unknown,
// only that one is sent key packages, yet the answer is false for the group. The local user is not
// counted, so a roster of this user alone passes.
bool DataSyncModule::group_members_take_sync(const std::string& space, const std::vector<std::string>& roster) {
  std::vector<std::string> unknown;
  for (const auto& member : roster)
    if (member != views_.peer_facts.local_user_id() && !views_.capabilities.peer_speaks_data_version(member, 2)) unknown.push_back(member);
  if (unknown.empty()) return true;
  // Their key packages in answer to ours announce what they speak; until
  // every one has, nothing is offered to the group.
  KLOG_DEBUG(kDataSyncTarget, "Group replication is held closed by members of unknown capability; probing",
             {"space", space}, {"unknown", std::to_string(unknown.size())});
  views_.sessions.send_backfill_key_packages(unknown);
  return false;
}

void DataSyncModule::group_data_frame(const std::string& group_id, const std::string& member, std::string_view frame) {
  // While the frame is handled, answer_member_ tells the code further down whose frame it is:
  // removal_allowed judges that member, and apply_remote_change credits holdings to it. The
  // earlier value is put back afterwards, so a nested call leaves its caller's member in place.
  std::optional<std::string> outer = std::exchange(answer_member_, member);
  handle_sync_frame(group_id, member, frame);
  answer_member_ = std::move(outer);
}

void DataSyncModule::group_member_joined(const std::string& group_id, const std::string& member,
                                         std::string_view cause) {
  offer_versions_to_group(group_id, member, cause);
}

void DataSyncModule::offer_rediscovered_member(const std::string& member) {
  protocol::GroupSpaces* groups = views_.ports.group_spaces();
  if (!groups) return;
  for (const auto& group_id : groups->groups_with_member(member))
    offer_versions_to_group(group_id, member, "peer_rediscovered");
}

void DataSyncModule::offer_versions_to_group(const std::string& group_id,
                                             const std::string& member, std::string_view cause) {
  if (!enabled_ || member == views_.peer_facts.local_user_id()) return;
  auto roster = group_space_roster(group_id);
  if (!roster || !group_members_take_sync(group_id, *roster)) return;
  // The throttle is asked last, so an offer held back by a missing roster or an unknown member
  // does not reach it.
  if (!throttle_peer(group_offer_key(member, group_id))) return;
  offer_group_versions(group_id, member, cause);
}

void DataSyncModule::offer_group_versions(const std::string& group_id,
                                          const std::optional<std::string>& member, std::string_view cause) {
  // Passing no member empties answer_member_ for the send, even when a member's frame is being
  // handled at the time.
  std::optional<std::string> outer = std::exchange(answer_member_, member);
  send_space_offer(group_id, cause);
  answer_member_ = std::move(outer);
}

std::expected<void, protocol::ProtocolError> DataSyncModule::admit_write(const std::string& space) {
  // The one refusal is for a space with the group prefix but no roster, while sync is enabled;
  // other spaces pass.
  if (!enabled_ || !space.starts_with(core::kGroupIdPrefix) || group_space_roster(space)) return {};
  return std::unexpected(protocol::ProtocolError::with_text(protocol::ProtocolError::Kind::GroupNotFound, space));
}

bool DataSyncModule::removal_allowed(const std::string& space) {
  if (!group_space_roster(space)) return true;
  protocol::GroupSpaces* groups = views_.ports.group_spaces();
  // With no answering member set, a removal in a group space is refused, as there is nobody to
  // check for admin rights.
  if (answer_member_ && groups && groups->is_verified_group_admin(space, *answer_member_)) return true;
  KLOG_WARN(kDataSyncTarget, "Ignoring removals from a group member who is not a verified admin", {"space", space},
            {"member", answer_member_.value_or(std::string())});
  return false;
}

}  // namespace kestrane::data_sync
