/*
 * Carries out membership, role and name changes of MLS groups, started here or announced in other
 * members' frames. Invites, removals, renames and role changes check admin rights against a roster
 * freshly read from MLS, prepare their frame, change the MLS state, then send to members one by
 * one and emit an event. Incoming frames are parsed and checked before they take effect; leaves,
 * renames and role changes must also pass a time watermark. Both directions share the roster cache
 * and the election table, where an announced leave waits so that another member can take over the
 * removal.
 */
#include "groups/group_membership.h"

#include <algorithm>
#include <map>

#include "base/base64.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/group_id.h"
#include "groups/base64_payload.h"
#include "groups/group_admin.h"
#include "groups/group_control_payloads.h"
#include "groups/group_time.h"

namespace kestrane::groups {

namespace {

using protocol::ProtocolError;

constexpr const char* kInviteFanOutLog = "Failed to send commit to group member during invite";
constexpr const char* kRemoveFanOutLog = "Failed to send commit to group member during remove";

ProtocolError membership_permission_denied(std::string text) {
  return ProtocolError::with_text(ProtocolError::Kind::PermissionDenied, std::move(text));
}

ProtocolError membership_mls_failure(const mls::MlsError& e) { return ProtocolError(e); }

// Only Unicode white space, or nothing (the name is checked, never trimmed).
// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// True for the empty string and for text made only of white space, such as two spaces or U+3000.
// Text that is not valid UTF-8 has no code points to judge and counts as not empty, so the
// validity check must come before the decoding.
bool trimmed_is_empty(std::string_view text) {
  if (!base::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    if (!is_white_space(base::decode_utf8_at(text, i, len))) return false;
    // len now holds the byte length of the decoded code point, so the step lands on the next one:
    // U+3000 takes 3 bytes, a plain space 1.
    i += len;
  }
  return true;
}

// Log form only: the members a and b give [a,b], an empty list gives []. A size above 1 means that
// something already follows the bracket, so a comma is due.
std::string membership_list_text(const Roster& users) {
  std::string out = "[";
  for (const auto& user : users) {
    if (out.size() > 1) out += ",";
    out += user;
  }
  return out + "]";
}

// There is no default label, so a compiler that warns about unhandled enumerators points here when
// a site is added. The return after the switch covers RosterEntry and values outside the enum.
std::string_view unproven_leaf_site_name(UnprovenLeafSite site) {
  switch (site) {
    case UnprovenLeafSite::WelcomeDeclined: return "WelcomeDeclined";
    case UnprovenLeafSite::CommitRefused: return "CommitRefused";
    case UnprovenLeafSite::RosterEntry: break;
  }
  return "RosterEntry";
}

}  // namespace

// Cuts white space from both ends in one pass, noting the offset of the first visible code point
// and the end of the last. " Ops team " gives first 1 and last 9, so substr(1, 8) is "Ops team".
// An absent name, or one that is not valid UTF-8, comes back unchanged; a name of only white space
// becomes none.
std::optional<std::string> trimmed_group_name(const std::optional<std::string>& name) {
  if (!name || !base::is_valid_utf8(*name)) return name;
  std::size_t first = 0, last = 0;
  bool seen = false;
  for (std::size_t i = 0; i < name->size();) {
    std::size_t len = 1;
    const char32_t cp = base::decode_utf8_at(*name, i, len);
    if (!is_white_space(cp)) {
      if (!seen) first = i;
      seen = true;
      // The end of the whole code point, not of its first byte: a two-byte letter at offset 4
      // gives 6, and a smaller value would cut it in half.
      last = i + len;
    }
    i += len;
  }
  if (!seen) return std::nullopt;
  return name->substr(first, last - first);
}

namespace {

// Keeps the order of from. With before {a,b,c} and after {a,c,d}, before minus after is {b} and
// after minus before is {d}; that is how apply_commit_delta finds who was removed and who was
// added.
Roster roster_minus(const Roster& from, const Roster& without) {
  Roster out;
  for (const auto& m : from)
    if (!roster_contains(without, m)) out.push_back(m);
  return out;
}

}  // namespace

GroupMembership::GroupMembership(mls::MlsManager& mls, base::Env& env, GroupPort& port, GroupPendingState& pending,
                                 GroupMembershipTables& tables)
    : mls_(mls),
      env_(env),
      port_(port),
      pending_(pending),
      roster_cache_(tables.roster_cache),
      leave_elections_(tables.leave_elections),
      tables_(tables) {}

// The name is only checked for being blank and goes to MLS as given, outer white space included.
// Caching the new roster at once lets the next group_roster call answer without reading MLS.
std::expected<std::string, ProtocolError> GroupMembership::create_group(std::string name) {
  if (trimmed_is_empty(name)) return std::unexpected(ProtocolError::invalid_argument("Group name cannot be empty"));
  auto info = mls_.create_group(std::move(name));
  if (!info) return std::unexpected(membership_mls_failure(info.error()));
  roster_cache_.put(info->group_id, info->members);
  return info->group_id;
}

// Reads the group from MLS on each call and does not consult the cache, which it refreshes on
// success. Decisions about rights start here, while group_roster may answer from the cache. A
// group that MLS does not hold is reported as GroupNotFound, apart from a failed read, which keeps
// its MLS error.
std::expected<Roster, ProtocolError> GroupMembership::verified_group_roster(std::string_view group_id) {
  auto info = mls_.group_info(group_id);
  if (!info) return std::unexpected(membership_mls_failure(info.error()));
  if (!*info) return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::GroupNotFound, std::string(group_id)));
  roster_cache_.put(std::string(group_id), (*info)->members);
  // report_unproven_leaf runs only for a nonzero count and returns false inside its rate-limit
  // window, so this log line appears no more often than the emitted report. The roster is returned
  // all the same, and the caller goes on with the members that did prove their identity.
  if ((*info)->unverified_member_count != 0 &&
      report_unproven_leaf(std::string(group_id), local_user_id(), UnprovenLeafSite::RosterEntry,
                           "This group holds membership state that could not be verified against the keys it claims, "
                           "so messages in this group cannot be reliably attributed. The group should be treated as "
                           "compromised and abandoned rather than repaired."))
    KLOG_ERROR(kGroupMeshTarget,
               "SECURITY: local group state holds leaves that do not prove the identity they claim; they are kept out "
               "of the roster and cannot speak, but they have read everything sent to this group",
               {"group_id", std::string(group_id)},
               {"unproven_members", std::to_string((*info)->unverified_member_count)});
  return (*info)->members;
}

// Looks in the cache first, so the group id is validated only on a miss, before it reaches MLS.
// The answer can be older than the MLS state; code that grants rights must use
// verified_group_roster.
std::expected<Roster, ProtocolError> GroupMembership::group_roster(std::string_view group_id) {
  if (auto cached = roster_cache_.get(group_id)) return std::move(*cached);
  if (auto valid = core::validate_group_id(group_id); !valid)
    return std::unexpected(ProtocolError::invalid_argument(valid.error().display()));
  return verified_group_roster(group_id);
}

// Turns each error into none, for callers that need no reason. Ids starting with "session:" are
// turned away before any lookup, so they cause neither an MLS read nor an error.
std::optional<Roster> GroupMembership::group_roster_for_data(std::string_view group_id) {
  if (group_id.starts_with("session:")) return std::nullopt;
  auto roster = group_roster(group_id);
  if (!roster) return std::nullopt;
  return std::move(*roster);
}

// Judges the stored roles together with a freshly read roster, not on their own. An error means
// that the question could not be answered, which is not the same as false, so callers must test
// the result first and its value second.
std::expected<bool, ProtocolError> GroupMembership::is_group_admin(std::string_view group_id,
                                                                    std::string_view user_id) {
  auto roster = verified_group_roster(group_id);
  if (!roster) return std::unexpected(roster.error());
  auto metadata = mls_.group_metadata(group_id);
  if (!metadata) return std::unexpected(membership_mls_failure(metadata.error()));
  return is_verified_group_admin(*metadata, *roster, user_id);
}

// Works in two passes: members whose send failed are collected and tried once more after the
// others had their turn. If b fails among a, b and c, the order is a, b, c, b. A second failure is
// neither logged nor returned. skip names a member that is handled apart from the rest, such as
// the invitee, who gets a Welcome, or the member being removed.
void GroupMembership::fan_out(const std::string& group_id, const Roster& roster, const std::string& content,
                              const std::string& skip, const char* failure_log) {
  Roster retry;
  for (const auto& member : roster) {
    if (member == local_user_id() || member == skip) continue;
    if (auto sent = port_.send_group_control(member, content); !sent) {
      KLOG_WARN(kGroupMeshTarget, failure_log, {"group_id", group_id},
                {"member", member}, {"error", sent.error()});
      retry.push_back(member);
    }
  }
  for (const auto& member : retry) (void)port_.send_group_control(member, content);
}

// Compares a control with the watermarks kept in the group's custom metadata and changes nothing;
// note_control does the recording. A control without a signing time passes, and so does one for a
// group whose metadata is absent or cannot be read. A refusal is logged and emitted here, so
// callers just return on false.
bool GroupMembership::control_is_newer(const std::string& group_id, const GroupControlKey& key,
                                       const ControlStamp& stamp, const std::string& message_id,
                                       const std::string& sender) {
  if (!stamp.signed_at) return true;
  auto metadata = mls_.group_metadata(group_id);
  if (!metadata || !*metadata) return true;
  using Verdict = ControlWatermarks::Verdict;
  const std::uint64_t now = control_clock_ms(env_.wall_clock_ms());
  // There are two ways to be refused: no newer than a control already applied, or signed too far
  // ahead of the local clock. Without the second, a stamp from the far future could become the
  // watermark and make later controls with ordinary times look old.
  const Verdict verdict =
      ControlWatermarks((*metadata)->custom).judge(key, *stamp.signed_at, stamp.epoch, message_id, now);
  if (verdict == Verdict::Newer) return true;
  const bool ahead = verdict == Verdict::StampedAhead;
  KLOG_WARN(kGroupMeshTarget,
            ahead ? "Dropping a group control signed further ahead of this device's clock than allowed"
                  : "Dropping a group control no newer than one already applied",
            {"group_id", group_id}, {"sender", sender}, {"signed_at", std::to_string(*stamp.signed_at)});
  port_.emit_control_dropped(group_id, sender, group_control_name(key.kind),
                             ahead ? kControlStampedAhead : kControlSuperseded);
  return false;
}

// Moves the watermark for this key. The rename and role change handlers call it only once the
// change is stored. A failure here is logged and nothing more, because the control itself has
// already taken effect and is not rolled back.
void GroupMembership::note_control(const std::string& group_id, const GroupControlKey& key,
                                   const ControlStamp& stamp, const std::string& message_id) {
  if (!stamp.signed_at) return;
  const std::uint64_t now = control_clock_ms(env_.wall_clock_ms());
  auto noted = mls_.update_group_custom(group_id, [&](std::map<std::string, std::string>& custom) {
    return ControlWatermarks(custom).record(key, *stamp.signed_at, stamp.epoch, message_id, now);
  });
  if (!noted)
    KLOG_WARN(kGroupMeshTarget, "Failed to store the time of an applied group control", {"group_id", group_id},
              {"error", noted.error().display()});
}

// Runs in a fixed order: admin check, commit frame prepared, MLS add, commit to the present
// members, Welcome to the invitee. An error before add_member leaves the group unchanged. After it
// the invitee is a member even when an error is returned, unless the add was taken back because
// the Welcome was too large.
GroupResult GroupMembership::invite_to_group(const std::string& group_id, const std::string& invitee,
                                             base::ByteView key_package) {
  auto admin = is_group_admin(group_id, local_user_id());
  if (!admin) return std::unexpected(admin.error());
  if (!*admin) return std::unexpected(membership_permission_denied("Only admins can invite members"));
  // is_group_admin has just refreshed the cache, so this is the roster before the add. It is the
  // fallback if the roster cannot be read afterwards.
  auto before = roster_cache_.get(group_id).value_or(Roster{});
  const MemberVersions invitee_versions = port_.member_versions(invitee);
  // Prepared ahead of add_member, so that a failure returns while MLS is untouched. The ciphertext
  // is empty and the epoch 0 because the commit does not exist yet; commit_content joins the
  // prepared frame with the commit bytes later.
  auto commit = prepare_commit(GroupMlsCommitPayload{group_id, GroupCommitType::Add, {}, 0, invitee, GroupRole::Member,
                                                     invitee_versions.rich, invitee_versions.data});
  if (!commit) return std::unexpected(std::move(commit.error()));

  auto added = mls_.add_member(group_id, invitee, key_package);
  if (!added) return std::unexpected(membership_mls_failure(added.error()));
  // From here the local group has moved on: the other members must follow
  // whatever else fails.
  if (auto role = mls_.set_member_role(group_id, invitee, GroupRole::Member); !role)
    KLOG_WARN(kGroupMeshTarget, "Failed to store invitee role", {"invitee", invitee}, {"error", role.error().display()});
  // With {a,b} before the add and an unreadable roster after it, members becomes a, b and the
  // invitee. The same list goes into the Welcome, so the invitee has to be in it.
  auto roster = verified_group_roster(group_id);
  Roster members = roster ? *roster : before;
  if (!roster_contains(members, invitee)) members.push_back(invitee);

  // The invitee is skipped: an add commit is for members of the epoch before it, and the newcomer
  // enters the new epoch through the Welcome.
  fan_out(group_id, members, commit_content(std::move(*commit), added->commit), invitee, kInviteFanOutLog);

  // Sealed, the record travels without the Welcome, which MLS protects.
  std::string welcome_data = base::base64_encode(added->welcome.welcome_data);
  const bool sealing = port_.seals_group_frames();
  GroupMlsWelcomePayload welcome{group_id, added->welcome.group_name, sealing ? std::string() : welcome_data,
                                 members, {}, {}, {}, {}};
  // Read after the invitee's role was stored, so that member_roles can name the invitee too. The
  // receiver depends on these roles: handle_group_welcome stores them only if they list the
  // inviter as admin. If the metadata cannot be read, the invite goes on without roles and
  // creator.
  if (auto metadata = mls_.group_metadata(group_id); metadata && *metadata) {
    welcome.member_roles = (*metadata)->roles;
    welcome.created_by = (*metadata)->created_by;
  }
  // What we know the others speak, so that the newcomer need not wait for
  // each one's own key package.
  for (const auto& member : members) {
    if (member == invitee) continue;
    // A member whose versions are not known gets no entry instead of an empty list, so the
    // newcomer can tell "not known" from "none".
    MemberVersions versions = port_.member_versions(member);
    if (versions.rich) welcome.member_rich.emplace(member, std::move(*versions.rich));
    if (versions.data) welcome.member_data.emplace(member, std::move(*versions.data));
  }
  // The Welcome bytes are passed separately in both modes. Only the unsealed record also carries
  // its own copy in welcome_data.
  auto content = frame_content(kGroupWelcomeMarker, group_id, welcome.serialize(), std::move(welcome_data));
  if (!content)
    return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::Internal,
                                                    "Member added, but the Welcome was not sealed: " +
                                                        content.error().display()));
  // The size is known only once the Welcome is framed, and by then the add commit has gone out, so
  // an oversized one has to be undone and not just refused. No limit from the port means no check.
  // A size equal to the limit passes: with a limit of 1000, 1000 bytes go out and 1001 do not.
  if (auto limit = port_.max_content_bytes(invitee); limit && content->size() > *limit) {
    // The invitee could never join: take the add back so that no member
    // keeps sending keys to a leaf nobody holds.
    auto undo = prepare_commit(GroupMlsCommitPayload{group_id, GroupCommitType::Remove, {}, 0, invitee, {}, {}, {}});
    // Empty means that the undo has worked so far. It is filled by a failed preparation or a
    // failed removal, and both leave the invitee in the group.
    std::string failure = undo ? std::string() : undo.error().display();
    if (undo) {
      if (auto removed = mls_.remove_member(group_id, invitee); removed) {
        (void)mls_.remove_member_role(group_id, invitee);
        // The removal builds on the epoch that the add commit created, so it must go out after
        // that commit and to the same recipients.
        fan_out(group_id, members, commit_content(std::move(*undo), *removed), invitee, kInviteFanOutLog);
        (void)verified_group_roster(group_id);
      } else {
        failure = removed.error().display();
      }
    }
    if (!failure.empty())
      KLOG_WARN(kGroupMeshTarget, "Failed to take back an add whose Welcome cannot be delivered",
                {"group_id", group_id}, {"error", failure});
    return std::unexpected(ProtocolError::invalid_state(
        "Welcome of " + std::to_string(content->size()) + " bytes exceeds the " + std::to_string(*limit) +
        "-byte limit of the invitee's transport"));
  }
  if (auto sent = port_.send_group_control(invitee, std::move(*content)); !sent)
    return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::Internal,
                                                    "Member added, but the Welcome was not sent: " + sent.error()));
  // Reached only when the Welcome was handed over. The error returns above emit no MemberAdded,
  // even those that leave the invitee in the group.
  port_.emit(GroupEvent{GroupEvent::Kind::MemberAdded, group_id, invitee, local_user_id(), true, {}, {}});
  KLOG_INFO(kGroupMeshTarget, "Invited member to group", {"group_id", group_id}, {"invitee", invitee});
  return {};
}

// Tells whether there is room for one more: with a limit of 50, 49 members pass and 50 do not. A
// limit of 0 means no limit. The cached roster is good enough for a count; without one the group
// is read from MLS, and a group that is invalid or unreadable counts as 0 members and passes.
GroupResult GroupMembership::check_member_limit(const std::string& group_id, std::uint32_t limit) {
  if (limit == 0) return {};
  std::size_t count = 0;
  if (auto cached = roster_cache_.get(group_id)) {
    count = cached->size();
  } else if (core::validate_group_id(group_id)) {
    if (auto info = mls_.group_info(group_id); info && *info) count = (*info)->members.size();
  }
  if (count >= limit)
    return std::unexpected(ProtocolError::invalid_state("Group has " + std::to_string(count) + " members, cannot exceed " +
                                                        std::to_string(limit) + " limit"));
  return {};
}

// Picks the smallest id in string order, so that members with equal rosters reach the same choice
// without exchanging a message: {m3,m1,m2} gives m1. Nothing happens while a verified admin
// remains or when the metadata is missing. The role is only stored locally and not broadcast;
// remove_from_group and apply_commit_delta each call this on their own side.
void GroupMembership::auto_promote_admin(const std::string& group_id, const Roster& roster) {
  if (roster.empty()) return;
  auto metadata = mls_.group_metadata(group_id);
  if (!metadata || !*metadata || !verified_admins(**metadata, roster).empty()) return;
  const std::string first = *std::min_element(roster.begin(), roster.end());
  if (auto promoted = mls_.set_member_role(group_id, first, GroupRole::Admin); promoted)
    KLOG_INFO(kGroupMeshTarget, "Auto-promoted member to admin after last admin was removed", {"user_id", first},
              {"group_id", group_id});
  else
    KLOG_WARN(kGroupMeshTarget, "Failed to auto-promote member to admin", {"user_id", first},
              {"error", promoted.error().display()});
}

// Checks rights, prepares the frame, removes in MLS and then informs the others, like an invite.
// The leave handlers also use it to complete another member's leave, so the target may already be
// unreachable: failed sends to it are logged and do not fail the removal.
GroupResult GroupMembership::remove_from_group(const std::string& group_id, const std::string& member) {
  auto roster = verified_group_roster(group_id);
  if (!roster) return std::unexpected(roster.error());
  auto metadata = mls_.group_metadata(group_id);
  if (!metadata) return std::unexpected(membership_mls_failure(metadata.error()));
  if (!is_verified_group_admin(*metadata, *roster, local_user_id()))
    return std::unexpected(membership_permission_denied("Only admins can remove members"));
  if (is_verified_group_admin(*metadata, *roster, member) && verified_admins(**metadata, *roster).size() <= 1 &&
      roster->size() >= 3)
    return std::unexpected(ProtocolError::invalid_state(
        "Cannot remove the last admin while other members remain. Promote another member to admin first."));

  // A failure to prepare must return before remove_member, because a merged removal cannot be
  // recalled and the others could then not be told.
  auto commit = prepare_commit(GroupMlsCommitPayload{group_id, GroupCommitType::Remove, {}, 0, member, {}, {}, {}});
  if (!commit) return std::unexpected(std::move(commit.error()));
  auto removed = mls_.remove_member(group_id, member);
  if (!removed) return std::unexpected(membership_mls_failure(removed.error()));
  // Merged: the others must follow even when what comes next fails.
  auto after = verified_group_roster(group_id);
  // If the refresh failed, the older roster still lists the removed member. The erase keeps it out
  // of the promotion and the fan-out in either case.
  Roster members = after ? *after : *roster;
  std::erase(members, member);
  if (auto role = mls_.remove_member_role(group_id, member); !role)
    KLOG_WARN(kGroupMeshTarget, "Failed to clean up role metadata for removed member", {"member", member},
              {"error", role.error().display()});
  // Comes after the role was dropped and uses the list without the member, so that a departed
  // admin is not taken for a remaining one.
  auto_promote_admin(group_id, members);
  // Ends a pending leave of this member no matter who asked for the removal. Callers must
  // therefore not hold a pointer to that election entry across this call.
  leave_elections_.erase(group_id, member);
  // Kept as a string because it is sent twice: through fan_out, which skips the removed member,
  // and then directly to that member, with no second try.
  const std::string removal = commit_content(std::move(*commit), *removed);
  fan_out(group_id, members, removal, member, kRemoveFanOutLog);
  // The removed member learns it from MLS itself: only the commit it can
  // verify tears its group down, never the notice.
  if (auto sent = port_.send_group_control(member, removal); !sent)
    KLOG_WARN(kGroupMeshTarget, kRemoveFanOutLog, {"group_id", group_id}, {"member", member}, {"error", sent.error()});
  GroupMemberRemovedPayload notice{group_id, member, local_user_id()};
  if (auto sent = port_.send_group_control(member, std::string(kGroupMemberRemovedMarker) + notice.serialize()); !sent)
    KLOG_WARN(kGroupMeshTarget, "Failed to send removal notification to removed member", {"group_id", group_id},
              {"member", member}, {"error", sent.error()});
  port_.emit(GroupEvent{GroupEvent::Kind::MemberRemoved, group_id, member, local_user_id(), true, {}, {}});
  KLOG_INFO(kGroupMeshTarget, "Removed member from group", {"group_id", group_id}, {"member", member});
  // By now the removal is done and announced. The error only tells the caller that the new roster
  // could not be read, not that the member is still there.
  if (!after) return std::unexpected(after.error());
  return {};
}

// Stores the name first and then tells the others, once each. A member that cannot be reached is
// logged and the rename still succeeds. The name is kept as given, outer white space included.
GroupResult GroupMembership::rename_group(const std::string& group_id, std::string new_name) {
  if (trimmed_is_empty(new_name)) return std::unexpected(ProtocolError::invalid_argument("Group name cannot be empty"));
  auto admin = is_group_admin(group_id, local_user_id());
  if (!admin) return std::unexpected(admin.error());
  if (!*admin) return std::unexpected(membership_permission_denied("Only admins can rename groups"));
  auto metadata = mls_.group_metadata(group_id);
  if (!metadata) return std::unexpected(membership_mls_failure(metadata.error()));
  // Has to be read before set_group_name overwrites it; the event reports the old name next to the
  // new one.
  std::optional<std::string> previous;
  if (*metadata) previous = (*metadata)->name;
  // Sealed before anything is stored, so that a failure changes nothing.
  auto content =
      frame_content(kGroupRenameMarker, group_id, GroupRenamePayload{group_id, new_name, local_user_id()}.serialize());
  if (!content) return std::unexpected(std::move(content.error()));
  if (auto stored = mls_.set_group_name(group_id, new_name); !stored)
    return std::unexpected(membership_mls_failure(stored.error()));
  // The cache is empty after a restart: a miss reads the verified roster.
  const Roster recipients = group_roster(group_id).value_or(Roster{});
  for (const auto& member : recipients) {
    if (member == local_user_id()) continue;
    if (auto sent = port_.send_group_control(member, *content); !sent)
      KLOG_WARN(kGroupMeshTarget, "Failed to send group rename broadcast", {"member", member}, {"group_id", group_id},
                {"error", sent.error()});
  }
  KLOG_INFO(kGroupMeshTarget, "Renamed group", {"group_id", group_id});
  port_.emit(GroupEvent{GroupEvent::Kind::Renamed, group_id, {}, local_user_id(), true, std::move(new_name),
                        std::move(previous)});
  return {};
}

// Changes the role locally and then broadcasts it, to the target as well as the other members.
// Promotions are not held to the last-admin rule, since they cannot lower the number of admins.
GroupResult GroupMembership::set_member_role(const std::string& group_id, const std::string& member, mls::GroupRole role) {
  auto roster = verified_group_roster(group_id);
  if (!roster) return std::unexpected(roster.error());
  auto metadata = mls_.group_metadata(group_id);
  if (!metadata) return std::unexpected(membership_mls_failure(metadata.error()));
  if (!is_verified_group_admin(*metadata, *roster, local_user_id()))
    return std::unexpected(membership_permission_denied("Only admins can change roles"));
  if (!roster_contains(*roster, member))
    return std::unexpected(
        ProtocolError::invalid_state("User " + member + " is not a member of group " + group_id));
  // Counted before the change, so the target is still among the admins: with 2 of them one remains
  // after the demotion, with 1 none would. The metadata is tested before the count because the
  // count dereferences it.
  if (role == GroupRole::Member && *metadata && is_verified_group_admin(*metadata, *roster, member) &&
      verified_admins(**metadata, *roster).size() < 2)
    return std::unexpected(ProtocolError::invalid_state("Cannot demote the last admin"));
  auto content = frame_content(kGroupRoleChangeMarker, group_id,
                               GroupRoleChangePayload{group_id, member, role, local_user_id()}.serialize());
  if (!content) return std::unexpected(std::move(content.error()));
  if (auto stored = mls_.set_member_role(group_id, member, role); !stored)
    return std::unexpected(membership_mls_failure(stored.error()));
  // The roster read at the start is still right here, because a role change adds and removes
  // nobody.
  for (const auto& m : *roster) {
    if (m == local_user_id()) continue;
    if (auto sent = port_.send_group_control(m, *content); !sent)
      KLOG_WARN(kGroupMeshTarget, "Failed to send role change broadcast", {"member", m}, {"group_id", group_id},
                {"error", sent.error()});
  }
  port_.emit(GroupEvent{GroupEvent::Kind::RoleChanged, group_id, member, local_user_id(), true,
                        std::string(mls::group_role_text(role)), std::nullopt});
  KLOG_INFO(kGroupMeshTarget, "Changed member role", {"group_id", group_id}, {"target", member},
            {"role", std::string(mls::group_role_text(role))});
  return {};
}

// In MLS a member cannot commit its own removal, so leaving means asking the others to do it. The
// leave frame therefore goes out first, and local state is deleted only afterwards. While others
// remain, at least one send must succeed, or the group is kept whole and the call can be repeated.
GroupResult GroupMembership::leave_group(const std::string& group_id) {
  auto roster = verified_group_roster(group_id);
  if (!roster) return std::unexpected(roster.error());
  // When nobody else is in the group, the last-admin rule and the need for a delivered notice both
  // fall away.
  const bool others = std::any_of(roster->begin(), roster->end(),
                                  [&](const std::string& m) { return m != local_user_id(); });
  if (others) {
    auto metadata = mls_.group_metadata(group_id);
    if (!metadata) return std::unexpected(membership_mls_failure(metadata.error()));
    if (*metadata && is_verified_group_admin(*metadata, *roster, local_user_id()) &&
        verified_admins(**metadata, *roster).size() <= 1)
      return std::unexpected(ProtocolError::invalid_state(
          "Cannot leave group as the last admin while other members remain. Promote another member to admin first."));
  }
  // Framed while the group still exists, because sealing may need the epoch secrets that
  // mls_.leave_group gives up.
  auto content =
      frame_content(kGroupLeaveMarker, group_id, GroupMlsLeavePayload{group_id, local_user_id()}.serialize());
  if (!content) return std::unexpected(std::move(content.error()));
  bool any_sent = false;
  for (const auto& member : *roster) {
    if (member == local_user_id()) continue;
    if (auto sent = port_.send_group_control(member, *content); sent)
      any_sent = true;
    else
      KLOG_WARN(kGroupMeshTarget, "Failed to send leave notification to group member", {"group_id", group_id},
                {"member", member}, {"error", sent.error()});
  }
  // One delivered notice is enough, since its receiver either removes us or records the leave for
  // a later election. With three others, two failed sends let the leave go on and three stop it
  // here.
  if (others && !any_sent)
    return std::unexpected(ProtocolError(protocol::TransportError(
        protocol::TransportError::Kind::SendFailed, "All leave notifications failed \u2014 local state preserved for retry")));
  // Cache, port and pending state are cleared only after MLS has let go of the group. If it
  // refuses, they stay in step with the group that is still held.
  if (auto left = mls_.leave_group(group_id); !left) return std::unexpected(membership_mls_failure(left.error()));
  roster_cache_.erase(group_id);
  port_.group_gone(group_id, "left");
  pending_.remove_group(group_id);
  KLOG_INFO(kGroupMeshTarget, "Left group", {"group_id", group_id});
  return {};
}

// Verifies a leave and settles who commits the removal. The first candidate does it at once; the
// others record the leave and wait for rerun_leave_elections. If they all acted at once, their
// commits would compete for the same epoch.
void GroupMembership::handle_group_leave(const std::string& message_id, const std::string& sender,
                                         std::string_view payload, ControlStamp stamp) {
  auto frame = GroupMlsLeavePayload::from_json(payload);
  if (!frame) {
    KLOG_WARN(kGroupMeshTarget, "Failed to parse GroupMlsLeave payload", {"sender", sender});
    return;
  }
  // Marked only after parsing, so an unreadable frame does not use up its id. The checks below
  // come after the mark: a leave that they refuse is not looked at again under the same id.
  if (!pending_.mark_handled(message_id)) {
    KLOG_DEBUG(kGroupMeshTarget, "Duplicate leave notification, skipping", {"group_id", frame->group_id},
               {"msg_id", message_id});
    return;
  }
  // A leave speaks only for its own sender. Having someone else removed takes an admin and goes
  // through remove_from_group.
  if (frame->leaving_member != sender) {
    KLOG_ERROR(kGroupMeshTarget, "SECURITY: Leave notification sender mismatch — possible spoofing attempt, ignoring",
               {"sender", sender}, {"claimed", frame->leaving_member}, {"group_id", frame->group_id});
    return;
  }
  auto verified = verified_group_roster(frame->group_id);
  // If MLS cannot be read, the last cached roster serves instead, so that the leave is not lost.
  // With neither, the roster is empty and the sender is treated as a non-member.
  Roster roster = verified ? *verified : roster_cache_.get(frame->group_id).value_or(Roster{});
  if (!roster_contains(roster, sender)) {
    KLOG_ERROR(kGroupMeshTarget, "SECURITY: Leave notification from non-member, ignoring", {"sender", sender},
               {"group_id", frame->group_id});
    return;
  }
  const GroupControlKey key{GroupControlKind::Leave, sender, {}};
  if (!control_is_newer(frame->group_id, key, stamp, message_id, sender)) return;
  // Recorded before the removal, unlike the rename and role change handlers, because the removal
  // may be another member's to issue or may need several tries.
  note_control(frame->group_id, key, stamp, message_id);
  KLOG_INFO(kGroupMeshTarget, "Received mesh group leave notification", {"group_id", frame->group_id},
            {"leaving_member", sender});
  auto metadata = mls_.group_metadata(frame->group_id);
  // Metadata that cannot be read is passed as none, and the candidates are then worked out from
  // the roster and the leaver alone.
  auto candidates = leave_remover_candidates(roster, sender, metadata ? *metadata : std::nullopt);
  if (!candidates.empty() && candidates.front() == local_user_id()) {
    KLOG_DEBUG(kGroupMeshTarget, "Elected to issue MLS remove-commit for leaving member", {"group_id", frame->group_id},
               {"leaving_member", sender});
    if (auto removed = remove_from_group(frame->group_id, sender); !removed)
      KLOG_WARN(kGroupMeshTarget, "Failed to issue MLS remove-commit for leaving member", {"group_id", frame->group_id},
                {"leaving_member", sender}, {"error", removed.error().display()});
    leave_elections_.erase(frame->group_id, sender);
    return;
  }
  // The start time comes from the monotonic clock, so setting the wall clock does not shorten or
  // stretch the wait. It counts from the handling on this device, not from the sender's time.
  leave_elections_.record(frame->group_id, sender, env_.monotonic_ns());
}

// Takes over removals that an earlier candidate did not finish. One call goes over the stale
// leaves once, so it has to be called repeatedly for later candidates to get their turn. An entry
// is dropped when the leaver is no longer in a readable roster, when the removal succeeds here, or
// when it is older than 300 seconds.
void GroupMembership::rerun_leave_elections() {
  constexpr MonoNs kDutyStart = 30 * kNsPerSecond;
  constexpr MonoNs kLifetime = 300 * kNsPerSecond;
  const MonoNs now = env_.monotonic_ns();
  for (const auto& [key, election] : leave_elections_.collect_stale_leave_elections(now, kDutyStart)) {
    const auto& [group_id, leaver] = key;
    // Strictly greater: at exactly 300 seconds the leave is still tried. It is tested first, so an
    // expired entry costs no MLS read.
    if (elapsed_ns(now, election.started_at) > kLifetime) {
      KLOG_WARN(kGroupMeshTarget, "Leave election exceeded max lifetime, abandoning \u2014 member may need manual removal",
                {"group_id", group_id}, {"leaving_member", leaver});
      leave_elections_.erase(group_id, leaver);
      continue;
    }
    // Read anew for each entry, because another member's remove commit may have been applied since
    // the leave was recorded; then there is nothing left to do.
    auto roster = verified_group_roster(group_id);
    if (!roster || !roster_contains(*roster, leaver)) {
      leave_elections_.erase(group_id, leaver);
      continue;
    }
    auto metadata = mls_.group_metadata(group_id);
    const Roster candidates = leave_remover_candidates(*roster, leaver, metadata ? *metadata : std::nullopt);
    const MonoNs elapsed = elapsed_ns(now, election.started_at);
    // Comparing against an optional also covers the case that nobody is elected, since none is not
    // equal to the local id.
    if (elected_remover(candidates, elapsed) != std::optional<std::string>(local_user_id())) continue;
    // The attempt time has to be written to the entry in the table itself, so it is looked up by
    // key and skipped if it has gone in the meantime.
    LeaveElection* stored = leave_elections_.find(group_id, leaver);
    if (stored == nullptr) continue;
    // Counted in whole seconds, so the next try comes after 5 seconds at the earliest: 4.9 seconds
    // count as 4 and are skipped.
    if (stored->last_attempt_at && elapsed_whole_seconds(now, *stored->last_attempt_at) <= 4) continue;
    // Used only in the log: one attempt per 30 seconds, capped at the number of candidates. With 4
    // candidates, 65 seconds give min(3, 2) + 1 = 3 and 200 seconds give min(3, 6) + 1 = 4.
    const std::size_t attempt = std::min<std::size_t>(candidates.size() - 1, elapsed / kDutyStart) + 1;
    KLOG_INFO(kGroupMeshTarget, "Re-elected to issue MLS remove-commit (prior elected member timed out)",
              {"group_id", group_id}, {"leaving_member", leaver}, {"attempt", std::to_string(attempt)});
    // Set before the removal is tried, so that a failed one also waits out the pause. The pointer
    // must not be used after remove_from_group, which erases this entry on its way.
    stored->last_attempt_at = now;
    // Own copies, so that the ids stay valid whatever remove_from_group does to the election
    // entries.
    const std::string gid = group_id, who = leaver;
    if (auto removed = remove_from_group(gid, who); removed)
      leave_elections_.erase(gid, who);
    else
      KLOG_WARN(kGroupMeshTarget, "Failed to issue MLS remove-commit during re-election", {"group_id", gid},
                {"leaving_member", who}, {"error", removed.error().display()});
  }
}

// Applies the rules of set_member_role to the sender in place of the local user. The order is
// sender's rights, target's membership, last admin, watermark, storage; a frame that fails at one
// step changes no role.
void GroupMembership::handle_group_role_change(const std::string& message_id, const std::string& sender,
                                               std::string_view payload, ControlStamp stamp) {
  auto frame = GroupRoleChangePayload::from_json(payload);
  if (!frame) {
    KLOG_WARN(kGroupMeshTarget, "Failed to parse GroupRoleChange payload", {"sender", sender});
    return;
  }
  if (pending_.handled_group_ids().contains(message_id)) return;
  // Noted before the rights are checked, so a role change that fails further down is not taken up
  // again under the same message id.
  pending_.handled_group_ids().insert(message_id, env_.monotonic_ns());
  const std::string& group_id = frame->group_id;
  auto roster = verified_group_roster(group_id);
  auto metadata = mls_.group_metadata(group_id);
  if (!roster || !metadata) {
    KLOG_WARN(kGroupMeshTarget, "Failed to verify admin status for role change", {"sender", sender},
              {"group_id", group_id},
              {"error", roster ? metadata.error().display() : roster.error().display()});
    return;
  }
  if (!is_verified_group_admin(*metadata, *roster, sender)) {
    KLOG_ERROR(kGroupMeshTarget, "SECURITY: Role change from non-admin, ignoring", {"sender", sender},
               {"group_id", group_id});
    return;
  }
  if (!roster_contains(*roster, frame->target_user_id)) {
    KLOG_WARN(kGroupMeshTarget, "Role change for a non-member, ignoring", {"sender", sender}, {"group_id", group_id});
    return;
  }
  // Holds even for a real admin: the sole admin cannot demote itself, while with two admins either
  // one can be demoted.
  if (frame->new_role == GroupRole::Member && is_verified_group_admin(*metadata, *roster, frame->target_user_id) &&
      verified_admins(**metadata, *roster).size() <= 1) {
    KLOG_WARN(kGroupMeshTarget, "Role change would demote the last admin, ignoring", {"sender", sender},
              {"group_id", group_id});
    return;
  }
  // The target is part of the key, so that role changes for different members have separate
  // watermarks and one does not make the other look outdated.
  const GroupControlKey key{GroupControlKind::RoleChange, sender, frame->target_user_id};
  if (!control_is_newer(group_id, key, stamp, message_id, sender)) return;
  if (auto stored = mls_.set_member_role(group_id, frame->target_user_id, frame->new_role); !stored) {
    KLOG_WARN(kGroupMeshTarget, "Failed to store role from incoming role change", {"target", frame->target_user_id},
              {"error", stored.error().display()});
    return;
  }
  // Only after the role was stored. Recorded earlier, a failed store would leave a watermark that
  // makes a resent control look already applied.
  note_control(group_id, key, stamp, message_id);
  port_.emit(GroupEvent{GroupEvent::Kind::RoleChanged, group_id, frame->target_user_id, sender, true,
                        std::string(mls::group_role_text(frame->new_role)), std::nullopt});
}

// Follows the same steps as handle_group_role_change, with is_group_admin as the only check on
// rights. A failed lookup and a clear "not an admin" are logged apart, since only the second says
// something about the sender.
void GroupMembership::handle_group_rename(const std::string& message_id, const std::string& sender,
                                          std::string_view payload, ControlStamp stamp) {
  auto frame = GroupRenamePayload::from_json(payload);
  if (!frame) {
    KLOG_WARN(kGroupMeshTarget, "Failed to parse GroupRename payload", {"sender", sender});
    return;
  }
  if (pending_.handled_group_ids().contains(message_id)) return;
  pending_.handled_group_ids().insert(message_id, env_.monotonic_ns());
  const std::string& group_id = frame->group_id;
  auto admin = is_group_admin(group_id, sender);
  if (!admin) {
    KLOG_WARN(kGroupMeshTarget, "Failed to verify admin status for group rename", {"sender", sender},
              {"group_id", group_id}, {"error", admin.error().display()});
    return;
  }
  if (!*admin) {
    KLOG_ERROR(kGroupMeshTarget, "SECURITY: Group rename from non-admin, ignoring", {"sender", sender},
               {"group_id", group_id});
    return;
  }
  const GroupControlKey key{GroupControlKind::Rename, sender, {}};
  if (!control_is_newer(group_id, key, stamp, message_id, sender)) return;
  std::optional<std::string> previous;
  // Read before the store overwrites it. If the metadata cannot be read, the rename goes on and
  // its event carries no previous name.
  if (auto metadata = mls_.group_metadata(group_id); metadata && *metadata) previous = (*metadata)->name;
  if (auto stored = mls_.set_group_name(group_id, frame->new_name); !stored) {
    KLOG_WARN(kGroupMeshTarget, "Failed to store new group name from incoming rename", {"group_id", group_id},
              {"error", stored.error().display()});
    return;
  }
  note_control(group_id, key, stamp, message_id);
  port_.emit(GroupEvent{GroupEvent::Kind::Renamed, group_id, {}, sender, true, frame->new_name, std::move(previous)});
}

// Joins the group that a Welcome offers. The result names the group once the frame could be read,
// and its flag is true only after a successful join. What the frame says beyond the MLS Welcome is
// the inviter's word, so versions and roles are held against the roster that MLS returned before
// they are used.
GroupMembership::WelcomeTaken GroupMembership::handle_group_welcome(const std::string& message_id,
                                                                   const std::string& sender,
                                                                   std::string_view payload) {
  // Sealed, only the group id and the Welcome are readable before the join.
  std::optional<SealedFrameRecord> sealed;
  // The plain form is tried first and the sealed form only if it does not parse; a frame that is
  // neither is dropped without marking its message id.
  auto frame = GroupMlsWelcomePayload::from_json(payload);
  if (!frame) {
    if (auto s = SealedFrameRecord::from_json(kGroupWelcomeMarker, payload)) {
      // Fills just what the join needs. Absent MLS bytes become an empty string, which then goes
      // through the same decoding as a plain Welcome.
      frame = GroupMlsWelcomePayload{s->group_id, std::nullopt, s->mls_bytes.value_or(std::string()), {}, {}, {}, {},
                                     std::nullopt};
      // Moved only after its fields were copied into the frame above. The record is kept because
      // it can be opened only after the join.
      sealed = std::move(*s);
    }
  }
  if (!frame) {
    KLOG_WARN(kGroupMeshTarget, "Failed to parse GroupMlsWelcome payload", {"sender", sender});
    return {};
  }
  KLOG_INFO(kGroupMeshTarget, "Received mesh group Welcome", {"group_id", frame->group_id});
  if (!pending_.mark_handled(message_id)) {
    KLOG_DEBUG(kGroupMeshTarget, "Duplicate Welcome message, skipping", {"group_id", frame->group_id},
               {"msg_id", message_id});
    return WelcomeTaken{frame->group_id, false};
  }
  if (roster_cache_.contains(frame->group_id)) {
    KLOG_DEBUG(kGroupMeshTarget, "Ignoring duplicate Welcome \u2014 already a member of this group",
               {"group_id", frame->group_id});
    return WelcomeTaken{frame->group_id, false};
  }
  auto bytes = decode_base64_payload(frame->welcome_data);
  if (!bytes) {
    KLOG_WARN(kGroupMeshTarget, "Failed to decode welcome data", {"group_id", frame->group_id}, {"error", bytes.error()});
    return WelcomeTaken{frame->group_id, false};
  }
  // The id comes from the frame and so from the sender; it has to pass validation before MLS gets
  // to use it.
  if (auto valid = core::validate_group_id(frame->group_id); !valid) {
    KLOG_WARN(kGroupMeshTarget, "Dropping group welcome with invalid group id", {"group_id", frame->group_id},
              {"error", valid.error().display()});
    return WelcomeTaken{frame->group_id, false};
  }
  mls::WelcomeMessage welcome{frame->group_id, std::move(*bytes), sender, frame->group_name,
                              static_cast<std::uint64_t>(env_.wall_clock_ms())};
  // The Welcome must be the sender's own: its GroupInfo signed by the
  // sender's verified leaf.
  auto joined = mls_.join_group_from_inviter(welcome);
  if (!joined) {
    KLOG_WARN(kGroupMeshTarget, "Failed to join mesh group", {"group_id", frame->group_id}, {"sender", sender},
              {"error", joined.error().display()});
    // These two kinds concern the identity that a leaf claims, so they are reported through the
    // port as well as logged. Other join errors are only logged, and the group is not joined in
    // either case.
    const auto kind = joined.error().kind();
    if (kind == mls::MlsError::Kind::LeafAddressMismatch || kind == mls::MlsError::Kind::UnsupportedSender)
      (void)report_unproven_leaf(frame->group_id, sender, UnprovenLeafSite::WelcomeDeclined,
                                 "Group invite declined: it carried an identity claim this device could not verify, "
                                 "so messages in this group could not be reliably attributed");
    return WelcomeTaken{frame->group_id, false};
  }
  // The members as MLS returned them at the join. The claims below are measured against this list;
  // the frame's own member_list is not consulted.
  const Roster roster = joined->members;
  // Joined, the epoch's secrets open the rest of the record.
  if (sealed) {
    OpenedFrame opened = open_sealed_frame(mls_, kGroupWelcomeMarker, *sealed);
    // Set only if the record opened, parsed and names the same group as the outer frame, so that a
    // record made for one group cannot supply names and roles to another.
    std::optional<GroupMlsWelcomePayload> inner;
    if (opened.kind == OpenedFrame::Kind::Opened)
      if (auto read = GroupMlsWelcomePayload::from_json(opened.record); read && read->group_id == frame->group_id)
        inner = std::move(*read);
    if (inner) {
      // The sealed record is written with an empty welcome_data, so the bytes are carried over
      // before inner replaces the frame. From here on, sealed and plain Welcomes are treated
      // alike.
      inner->welcome_data = std::move(frame->welcome_data);
      frame = std::move(*inner);
    } else {
      // Joined all the same: the group goes on without its name and roles.
      KLOG_WARN(kGroupMeshTarget, kSealedFrameRefusedLog, {"group_id", frame->group_id},
                {"sender", sender},
                {"error", opened.kind == OpenedFrame::Kind::Opened ? std::string("its record does not read as this Welcome's")
                                                                   : opened.error});
    }
  }
  // Versions only for members MLS verified; the rest is the inviter's claim
  // about users who are not there.
  for (const auto& [user, versions] : frame->member_rich)
    if (roster_contains(roster, user)) port_.attest_member_versions(user, MemberVersions{versions, std::nullopt});
  for (const auto& [user, versions] : frame->member_data)
    if (roster_contains(roster, user)) port_.attest_member_versions(user, MemberVersions{std::nullopt, versions});
  // From now on the cache check near the top turns away a further Welcome for this group, even one
  // with a new message id.
  roster_cache_.put(frame->group_id, roster);
  // Roles only from an inviter that the frame itself names admin, and only
  // for verified members: the rest of the frame is the inviter's claim.
  auto inviter_role = frame->member_roles.find(sender);
  // Both conditions count: the sender must be in the verified roster and be named admin in the
  // frame. If the frame lists its sender as Member and someone else as Admin, none of its roles
  // are stored, and neither is the creator.
  const bool inviter_admin = roster_contains(roster, sender) && inviter_role != frame->member_roles.end() &&
                             inviter_role->second == GroupRole::Admin;
  if (inviter_admin) {
    for (const auto& [user, role] : frame->member_roles) {
      if (!roster_contains(roster, user)) continue;
      if (auto stored = mls_.set_member_role(frame->group_id, user, role); !stored)
        KLOG_WARN(kGroupMeshTarget, "Failed to store member role from welcome", {"user_id", user},
                  {"error", stored.error().display()});
    }
    if (frame->created_by)
      if (auto stored = mls_.set_group_creator(frame->group_id, *frame->created_by); !stored)
        KLOG_WARN(kGroupMeshTarget, "Failed to store group creator from welcome", {"creator", *frame->created_by},
                  {"error", stored.error().display()});
  } else if (!frame->member_roles.empty()) {
    KLOG_WARN(kGroupMeshTarget, "Welcome roles not stored: the inviter is not an admin by them",
              {"group_id", frame->group_id}, {"sender", sender});
  }
  // A name of only white space comes back as none and is not stored, so the group then simply has
  // no name from this Welcome.
  if (auto name = trimmed_group_name(frame->group_name))
    if (auto stored = mls_.set_group_name(frame->group_id, *name); !stored)
      KLOG_WARN(kGroupMeshTarget, "Failed to store group name from welcome", {"group_id", frame->group_id},
                {"error", stored.error().display()});
  // The inviter used up the key package it invited us with: a fresh one
  // lets it invite us into its next group without another exchange.
  if (auto sent = port_.send_fresh_key_package(sender); !sent)
    KLOG_DEBUG(kGroupMeshTarget, "Failed to send fresh key package to inviter after Welcome (will retry on discovery)",
               {"inviter", sender}, {"error", sent.error()});
  // The fifth value is the one that apply_commit_delta fills with whether the change was
  // authorized. It is none here, because a newcomer has no earlier group state to judge the invite
  // by.
  port_.emit(GroupEvent{GroupEvent::Kind::MemberAdded, frame->group_id, local_user_id(), sender, std::nullopt, {},
                        frame->group_name});
  return WelcomeTaken{frame->group_id, true};
}

// Clears away a group that MLS shows we are no longer in. The result of the MLS call is ignored,
// because the other state must go even if MLS has nothing left to delete; leave_group, by
// contrast, stops on that error. Sends for the group are given up here too.
void GroupMembership::tear_down(const std::string& group_id, const std::string& by) {
  (void)mls_.leave_group(group_id);
  roster_cache_.erase(group_id);
  port_.group_gone(group_id, std::string(kGroupRemovedReason));
  port_.give_up_group_sends(group_id, kGroupRemovedReason);
  pending_.remove_group(group_id);
  port_.emit(GroupEvent{GroupEvent::Kind::RemovedFromGroup, group_id, local_user_id(), by, true, {}, {}});
}

// Applies a commit and tells the caller what became of it. not_yet means that the same commit may
// work later, such as for a group whose Welcome has not arrived; dropped means that trying again
// would not help. Who was added or removed is read from the MLS rosters before and after, not from
// the frame.
GroupCommitOutcome GroupMembership::handle_group_commit(const std::string& sender, std::string_view payload) {
  // Handed to read_commit_frame so that it can set the outcome for a frame it does not return;
  // without a change, that outcome is dropped.
  GroupCommitOutcome unread = GroupCommitOutcome::dropped();
  auto frame = read_commit_frame(sender, payload, unread);
  if (!frame) return unread;
  const std::string& group_id = frame->group_id;
  KLOG_INFO(kGroupMeshTarget, "Received mesh group Commit", {"group_id", group_id},
            {"commit_type", std::string(group_commit_type_name(frame->commit_type))});
  if (frame->ciphertext.empty()) {
    KLOG_WARN(kGroupMeshTarget, "Received Commit with empty ciphertext, cannot advance MLS epoch",
              {"group_id", group_id});
    return GroupCommitOutcome::dropped();
  }
  auto bytes = decode_base64_payload(frame->ciphertext);
  if (!bytes) {
    KLOG_WARN(kGroupMeshTarget, "Failed to decode commit ciphertext", {"group_id", group_id}, {"error", bytes.error()});
    return GroupCommitOutcome::dropped();
  }
  if (auto valid = core::validate_group_id(group_id); !valid) {
    KLOG_WARN(kGroupMeshTarget, "Rejecting group commit with invalid group id", {"group_id", group_id},
              {"error", valid.error().display()});
    return GroupCommitOutcome::dropped();
  }
  // Three cases follow. No such group: the commit is kept for later. A group: its roster and epoch
  // are noted before the commit changes them. A failed read: the commit is still processed, but
  // the change in members is neither derived nor judged.
  auto local = mls_.group_info(group_id);
  if (local && !*local) return GroupCommitOutcome::not_yet(group_id);  // our Welcome may still be on its way
  std::optional<Roster> before;
  std::optional<std::uint64_t> local_epoch;
  bool sender_admin = false;
  if (local) {
    before = (*local)->members;
    local_epoch = (*local)->epoch;
    // Judged against the state the commit was made for.
    auto metadata = mls_.group_metadata(group_id);
    sender_admin = metadata && is_verified_group_admin(*metadata, *before, sender);
  } else {
    KLOG_WARN(kGroupMeshTarget,
              "Failed to read pre-commit roster \u2014 this commit's membership delta will not be derived or judged",
              {"group_id", group_id}, {"error", local.error().display()});
  }

  mls::EncryptedMessage envelope{group_id, mls::MlsMessageType::Commit, frame->epoch, std::move(*bytes), sender,
                                 static_cast<std::uint64_t>(env_.wall_clock_ms())};
  auto processed = mls_.process_group_message(envelope, sender);
  if (!processed) return refused_commit(*frame, sender, processed.error(), local_epoch);
  // A commit that was merged gives no value here; a value is decrypted application data, which
  // does not belong in a commit frame.
  if (processed->has_value()) {
    KLOG_WARN(kGroupMeshTarget, "Commit frame held application content, dropping", {"group_id", group_id},
              {"sender", sender});
    return GroupCommitOutcome::dropped();
  }
  // Only what MLS applied decides our own removal.
  auto after_info = mls_.group_info(group_id);
  // A failed read proves nothing, so the group is torn down only on a successful one that shows no
  // group, an inactive group or a roster without us.
  if (after_info && (!*after_info || !(*after_info)->active ||
                     !roster_contains((*after_info)->members, local_user_id()))) {
    KLOG_INFO(kGroupMeshTarget, "Received remove-commit targeting us \u2014 cleaning up local state",
              {"group_id", group_id});
    tear_down(group_id, sender);
    return GroupCommitOutcome::applied(group_id);
  }
  auto after = verified_group_roster(group_id);
  if (!after)
    KLOG_WARN(kGroupMeshTarget,
              "Failed to refresh post-commit roster \u2014 this commit's membership delta will not be derived or judged",
              {"group_id", group_id}, {"error", after.error().display()});
  // The difference needs both rosters. If either is missing, the commit still counts as applied,
  // because MLS has merged it.
  if (before && after) apply_commit_delta(*frame, sender, *before, *after, sender_admin);
  // An applied key update clears what epoch_forks holds for the group; adds and removals leave it
  // in place.
  if (frame->commit_type == GroupCommitType::KeyUpdate) pending_.epoch_forks().erase(group_id);
  return GroupCommitOutcome::applied(group_id);
}

// MLS has already merged the commit, so nothing here can hold it back. The real difference between
// the rosters is compared with the frame's claim, and a change that the admin rule does not cover
// is reported. Its events are emitted all the same, marked as not authorized, so that listeners
// keep up with the actual membership.
void GroupMembership::apply_commit_delta(const GroupMlsCommitPayload& frame, const std::string& sender,
                                         const Roster& before, const Roster& after, bool sender_admin) {
  const std::string& group_id = frame.group_id;
  Roster added = roster_minus(after, before), removed = roster_minus(before, after);
  // Sorted, so that reports, logs and events have an order that does not depend on how MLS lists
  // its members.
  std::sort(added.begin(), added.end());
  std::sort(removed.begin(), removed.end());
  // The usual end for a key update, which changes no membership.
  if (added.empty() && removed.empty()) return;

  bool affected_member_matches = true;
  // The claim is held against the side that the commit type names. With added {d}, an Add naming d
  // matches, while a Remove naming d does not. A frame without affected_member makes no claim and
  // passes.
  if (frame.affected_member && frame.commit_type != GroupCommitType::KeyUpdate) {
    const Roster& claimed = frame.commit_type == GroupCommitType::Add ? added : removed;
    if (!roster_contains(claimed, *frame.affected_member)) {
      KLOG_ERROR(kGroupMeshTarget, "SECURITY: Commit affected_member does not match actual MLS state delta \u2014 possible forgery",
                 {"group_id", group_id}, {"sender", sender}, {"claimed", *frame.affected_member},
                 {"actual_added", membership_list_text(added)}, {"actual_removed", membership_list_text(removed)});
      affected_member_matches = false;
    }
  }
  // Both conditions must hold. If both fail, the report gives sender_not_admin as the reason,
  // since the sender's rights are tested first.
  const bool authorized = sender_admin && affected_member_matches;
  if (!authorized)
    report_unauthorized_membership_change(UnauthorizedChange{
        group_id, sender, added, removed, sender_admin ? "affected_member_mismatch" : "sender_not_admin", false});
  // A mismatched affected_member does not need to be tested here, because the loop below compares
  // the name with each added user.
  const bool role_allowed = sender_admin && !added.empty();

  for (const auto& user : added) {
    // An absent affected_member equals no user, so a frame that names nobody assigns no role.
    if (frame.role && frame.affected_member == user) {
      if (!role_allowed) {
        KLOG_WARN(kGroupMeshTarget, "Ignoring role from commit: sender is not admin", {"sender", sender},
                  {"group_id", group_id});
      } else if (auto stored = mls_.set_member_role(group_id, user, *frame.role); !stored) {
        KLOG_WARN(kGroupMeshTarget, "Failed to store member role from commit", {"user_id", user},
                  {"error", stored.error().display()});
      }
    }
    // Versions only from an admin that added exactly this member.
    if (role_allowed && frame.affected_member == user && (frame.affected_member_rich || frame.affected_member_data))
      port_.attest_member_versions(user, MemberVersions{frame.affected_member_rich, frame.affected_member_data});
    port_.emit(GroupEvent{GroupEvent::Kind::MemberAdded, group_id, user, sender, authorized, {}, {}});
  }
  for (const auto& user : removed) {
    // Done for unauthorized removals too: the member is gone either way, and a role left behind
    // could apply again if the same user were added later.
    if (auto role = mls_.remove_member_role(group_id, user); !role)
      KLOG_WARN(kGroupMeshTarget, "Failed to clean up role metadata for removed member", {"user_id", user},
                {"error", role.error().display()});
    port_.emit(GroupEvent{GroupEvent::Kind::MemberRemoved, group_id, user, sender, authorized, {}, {}});
    leave_elections_.erase(group_id, user);
  }
  // Makes on the receiving side the choice that remove_from_group makes on the sending side, after
  // the roles of the removed members are gone.
  if (!removed.empty()) auto_promote_admin(group_id, after);
}

// Decides whether a commit that MLS refused is worth keeping. Breaking out of the switch leads to
// not_yet at the end, and each return inside it is final. Only GroupNotFound and a SessionDesync
// that is not ruled out by its epoch break out.
GroupCommitOutcome GroupMembership::refused_commit(const GroupMlsCommitPayload& frame, const std::string& sender,
                                                   const mls::MlsError& error,
                                                   std::optional<std::uint64_t> local_epoch) {
  using K = mls::MlsError::Kind;
  const std::string& group_id = frame.group_id;
  const std::string epoch = std::to_string(frame.epoch);
  switch (error.kind()) {
    case K::CommitNotAuthorized:
      report_unauthorized_membership_change(
          UnauthorizedChange{group_id, error.message(), error.added(), error.removed(), "sender_not_admin", true});
      return GroupCommitOutcome::dropped();
    case K::LeafAddressMismatch:
    case K::UnsupportedSender:
      (void)report_unproven_leaf(group_id, sender, UnprovenLeafSite::CommitRefused,
                                 "Group membership change refused: it carried an identity claim this device could "
                                 "not verify, so messages in this group could not be reliably attributed");
      // Apart from the extra report, these are as final as the storage and format errors below:
      // the same bytes would fail again.
      [[fallthrough]];
    case K::Storage:
    case K::Deserialization:
    case K::InvalidMessage:
    case K::SenderIdentityMismatch:
      KLOG_ERROR(kGroupMeshTarget, "Permanently failed to process group commit (not retriable)", {"group_id", group_id},
                 {"epoch", epoch}, {"error", error.display()});
      return GroupCommitOutcome::dropped();
    case K::GroupNotFound:
      break;
    // With the local epoch at 7, frames for epochs up to 8 are dropped, while 9 and later are kept
    // for another try. If the local epoch could not be read, the commit is kept as well.
    case K::SessionDesync:
      // Only a commit for a later epoch than the next can still apply: one
      // for an epoch already passed is a replay or a lost race.
      if (local_epoch && frame.epoch <= *local_epoch + 1) {
        KLOG_WARN(kGroupMeshTarget, "Failed to process group commit", {"group_id", group_id}, {"sender", sender},
                  {"error", error.display()});
        return GroupCommitOutcome::dropped();
      }
      break;
    default:
      // A commit for the current epoch that does not open or merge is not
      // out of order: retrying it cannot help.
      KLOG_WARN(kGroupMeshTarget, "Failed to process group commit", {"group_id", group_id}, {"sender", sender},
                {"error", error.display()});
      return GroupCommitOutcome::dropped();
  }
  KLOG_ERROR(kGroupMeshTarget, "Failed to process group commit (may be out-of-order, buffering)", {"group_id", group_id},
             {"epoch", epoch}, {"error", error.display()});
  return GroupCommitOutcome::not_yet(group_id);
}

// Reports are limited per group, committer and enforced flag, so repeated commits do not flood the
// log and the port. The flag is part of the key so that a refused change does not silence the
// report of one that was applied. The change is moved in the last statement only, because the log
// lines before it still read it.
void GroupMembership::report_unauthorized_membership_change(UnauthorizedChange change) {
  if (!tables_.unauthorized_reports.admit({change.group_id, change.committer, change.enforced}, env_.monotonic_ns())) {
    KLOG_DEBUG(kGroupMeshTarget, "Suppressing repeated unauthorized-membership-change report within the rate-limit window",
               {"group_id", change.group_id}, {"sender", change.committer}, {"reason", change.reason},
               {"enforced", change.enforced ? "true" : "false"});
    return;
  }
  KLOG_WARN(kGroupMeshTarget,
            change.enforced ? "SECURITY: Unauthorized group membership change refused \u2014 the commit was not merged, so "
                              "our epoch now trails members that accepted it"
                            : "SECURITY: Unauthorized group membership change applied \u2014 MLS accepted the commit, but "
                              "the SDK's admin policy did not authorize it",
            {"group_id", change.group_id}, {"sender", change.committer}, {"reason", change.reason},
            {"added", membership_list_text(change.added)}, {"removed", membership_list_text(change.removed)});
  port_.emit_unauthorized_change(std::move(change));
}

// Returns whether the report went out; verified_group_roster relies on this to hold its own log
// line to the same rate. The site is part of the key, so a declined Welcome and a refused commit
// from one subject are both reported.
bool GroupMembership::report_unproven_leaf(const std::string& group_id, const std::string& subject,
                                           UnprovenLeafSite site, std::string message) {
  if (!tables_.unproven_leaf_reports.admit({group_id, subject, static_cast<std::uint8_t>(site)}, env_.monotonic_ns())) {
    KLOG_DEBUG(kGroupMeshTarget, "Suppressing repeated unproven-leaf report within the rate-limit window",
               {"group_id", group_id}, {"sender", subject}, {"site", std::string(unproven_leaf_site_name(site))});
    return false;
  }
  port_.emit_unproven_leaf(subject, std::move(message));
  return true;
}

}  // namespace kestrane::groups
