// The membership owner's frames as they travel: plain while encryption is
// optional, sealed for the group's members while it is required, and opened
// again on the way in (groups/sealed_group_frames.h).

#include <utility>

#include "base/base64.h"
#include "base/log.h"
#include "core/group_id.h"
#include "groups/group_control_payloads.h"
#include "groups/group_membership.h"
#include "groups/group_time.h"

namespace kestrane::groups {

// Builds and reads the group frames, in the clear or sealed as port_.seals_group_frames() asks on
// the way out. A commit takes two steps: prepare_commit seals its record before MLS moves the
// epoch, and commit_content adds the MLS bytes afterwards; fork_key_update runs both around a self
// update. Other frames go through frame_content, where a control may first cause such a key update
// and leaves its epoch and time in the group's custom data for the next check. Inbound,
// read_commit_frame and unseal_control check the group id of a sealed frame, open it and compare
// the record inside with its envelope.
std::expected<GroupMembership::PreparedCommit, protocol::ProtocolError> GroupMembership::prepare_commit(
    GroupMlsCommitPayload record) {
  if (!port_.seals_group_frames()) return PreparedCommit{std::move(record), std::nullopt};
  auto info = mls_.group_info(record.group_id);
  if (!info) return std::unexpected(protocol::ProtocolError(info.error()));
  // Two layers of failure: an error means the group could not be read, an empty value that MLS
  // does not hold it.
  if (!*info) return std::unexpected(protocol::ProtocolError::with_text(protocol::ProtocolError::Kind::GroupNotFound,
                                                                        record.group_id));
  // Sealed where its receivers stand, before the commit moves us on.
  record.epoch = (*info)->epoch + 1;
  // The MLS bytes do not exist yet and travel outside the seal. With the group at epoch 7 the
  // sealed record says 8, and read_commit_frame takes it only if the envelope states 8 as well.
  record.ciphertext.clear();
  auto sealed = seal_frame_record(mls_, kGroupCommitMarker, record.group_id, record.serialize());
  if (!sealed) return std::unexpected(protocol::ProtocolError(sealed.error()));
  return PreparedCommit{std::move(record), std::move(*sealed)};
}

// To be called once MLS has made the commit; it uses up `prepared`.
std::string GroupMembership::commit_content(PreparedCommit prepared, const mls::EncryptedMessage& made) {
  prepared.record.ciphertext = base::base64_encode(made.ciphertext);
  prepared.record.epoch = made.epoch;
  if (!prepared.sealed) return std::string(kGroupCommitMarker) + prepared.record.serialize();
  // The sealed text was fixed in prepare_commit, so of the record only the ciphertext is still
  // used; the epoch set above matters to the plain form alone.
  prepared.sealed->mls_bytes = std::move(prepared.record.ciphertext);
  return prepared.sealed->content(kGroupCommitMarker);
}

std::expected<std::string, protocol::ProtocolError> GroupMembership::frame_content(
    std::string_view marker, const std::string& group_id, std::string record, std::optional<std::string> mls_bytes) {
  // Only controls are held to the clock and epoch rules below; other frames, such as a Welcome, go
  // straight to the plain or sealed form.
  const bool control = is_group_control_marker(marker);
  // Every member would drop it as stamped ahead while this device alone
  // showed the change: it is not made at all.
  if (control && port_.own_clock_runs_ahead_of(other_members(group_id))) {
    KLOG_WARN(kGroupMeshTarget, "Refusing a group control the members would refuse as stamped ahead",
              {"group_id", group_id});
    return std::unexpected(protocol::ProtocolError::invalid_state(std::string(kOwnClockAheadRefusal)));
  }
  // The plain form does not use `mls_bytes`, so a plain Welcome's record must hold its MLS bytes
  // itself.
  if (!port_.seals_group_frames()) return std::string(marker) + record;
  // Has to come before sealing: it may move the group to a new epoch, and the control must be
  // sealed at that one.
  if (control) ensure_fresh_control_epoch(group_id);
  auto sealed = seal_frame_record(mls_, marker, group_id, record);
  if (!sealed) return std::unexpected(protocol::ProtocolError(sealed.error()));
  // Noted with the epoch the seal really used, and only when sealing worked, so that a failed
  // attempt does not count as sent.
  if (control) note_sent_control(group_id, sealed->epoch);
  sealed->mls_bytes = std::move(mls_bytes);
  return sealed->content(marker);
}

// A roster that cannot be read gives an empty list, not an error.
Roster GroupMembership::other_members(std::string_view group_id) {
  Roster members = group_roster(group_id).value_or(Roster{});
  std::erase(members, local_user_id());
  return members;
}

// Best effort: whatever fails in here, the caller still seals its control at the epoch the group
// then has.
void GroupMembership::ensure_fresh_control_epoch(const std::string& group_id) {
  auto info = mls_.group_info(group_id);
  auto metadata = mls_.group_metadata(group_id);
  if (!info || !*info || !metadata || !*metadata) return;
  const std::uint64_t now = control_clock_ms(env_.wall_clock_ms());
  // For example, a control sent at epoch 7 was noted at 5000 ms and the clock now reads 4000: at
  // epoch 7 the new one would look older, at epoch 8 it is ordered after.
  if (!ControlWatermarks((*metadata)->custom).needs_fresh_epoch((*info)->epoch, now)) return;
  // Without it the control still goes; the members that drop it say so.
  KLOG_WARN(kGroupMeshTarget,
            "This device's clock is behind a group control it sent; moving the group to a fresh epoch first",
            {"group_id", group_id});
  auto update = fork_key_update(group_id);
  if (!update) {
    KLOG_WARN(kGroupMeshTarget, "Failed to move the group to a fresh epoch before a control", {"group_id", group_id},
              {"error", update.error()});
    return;
  }
  auto roster = verified_group_roster(group_id);
  if (roster) fan_out(group_id, *roster, update->first, {}, "Failed to send group key update");
}

void GroupMembership::note_sent_control(const std::string& group_id, std::uint64_t epoch) {
  const std::uint64_t now = control_clock_ms(env_.wall_clock_ms());
  // Writes to the same custom map that ensure_fresh_control_epoch reads. A failure is only logged,
  // since the control is already sealed and goes out regardless.
  auto noted = mls_.update_group_custom(group_id, [&](std::map<std::string, std::string>& custom) {
    return ControlWatermarks(custom).note_sent(epoch, now);
  });
  if (!noted)
    KLOG_WARN(kGroupMeshTarget, "Failed to store the time of a group control sent", {"group_id", group_id},
              {"error", noted.error().display()});
}

// `outcome` counts only when nothing is returned: a plain frame leaves it untouched, and a sealed
// one that opens leaves it at dropped.
std::optional<GroupMlsCommitPayload> GroupMembership::read_commit_frame(const std::string& sender,
                                                                        std::string_view payload,
                                                                        GroupCommitOutcome& outcome) {
  if (auto plain = GroupMlsCommitPayload::from_json(payload)) return std::move(*plain);
  // The default for each refusal below; only a frame from an epoch still ahead replaces it.
  outcome = GroupCommitOutcome::dropped();
  auto sealed = SealedFrameRecord::from_json(kGroupCommitMarker, payload);
  if (!sealed) {
    KLOG_WARN(kGroupMeshTarget, "Failed to parse GroupMlsCommit payload", {"sender", sender});
    return std::nullopt;
  }
  const std::string& group_id = sealed->group_id;
  if (auto valid = core::validate_group_id(group_id); !valid) {
    KLOG_WARN(kGroupMeshTarget, "Rejecting group commit with invalid group id", {"group_id", group_id},
              {"error", valid.error().display()});
    return std::nullopt;
  }
  OpenedFrame opened = open_sealed_frame(mls_, kGroupCommitMarker, *sealed);
  switch (opened.kind) {
    case OpenedFrame::Kind::Opened: break;
    case OpenedFrame::Kind::Ahead:
      KLOG_ERROR(kGroupMeshTarget, "Failed to process group commit (may be out-of-order, buffering)",
                 {"group_id", group_id}, {"epoch", std::to_string(sealed->epoch)}, {"error", opened.error});
      // Not dropped: the commit can be opened once the group has caught up, so it is reported as
      // one to try again.
      outcome = GroupCommitOutcome::not_yet(group_id);
      return std::nullopt;
    case OpenedFrame::Kind::Behind:
      KLOG_WARN(kGroupMeshTarget, "Failed to process group commit", {"group_id", group_id}, {"sender", sender},
                {"error", opened.error});
      return std::nullopt;
    case OpenedFrame::Kind::Refused:
      KLOG_WARN(kGroupMeshTarget, kSealedFrameRefusedLog, {"group_id", group_id}, {"sender", sender},
                {"error", opened.error});
      return std::nullopt;
  }
  // The envelope's group and epoch were used to open the frame, so the record inside must agree:
  // an envelope for epoch 8 around a record for 9 is refused.
  auto inner = GroupMlsCommitPayload::from_json(opened.record);
  if (!inner || inner->group_id != group_id || inner->epoch != sealed->epoch) {
    KLOG_WARN(kGroupMeshTarget, "Failed to parse GroupMlsCommit payload", {"sender", sender});
    return std::nullopt;
  }
  // Puts back the MLS bytes that commit_content moved out, so that the caller gets the same shape
  // as from a plain frame.
  inner->ciphertext = std::move(*sealed->mls_bytes);
  return std::move(*inner);
}

// The sealed form is tried first and opened even while encryption is optional; the policy only
// decides about payloads that do not parse as sealed.
GroupMembership::ControlRecord GroupMembership::unseal_control(std::string_view marker, const std::string& sender,
                                                               std::string_view payload) {
  using K = ControlRecord::Kind;
  auto sealed = SealedFrameRecord::from_json(marker, payload);
  if (!sealed) {
    // The payload is passed on unparsed, for the handler to read, and without an epoch because
    // nothing sealed it.
    if (!port_.seals_group_frames()) return ControlRecord{K::Record, std::string(payload), std::nullopt};
    KLOG_WARN(kGroupMeshTarget, "Rejecting an unsealed group control (encryption policy)", {"sender", sender});
    return ControlRecord{K::Unsealed, {}, std::nullopt};
  }
  const std::string& group_id = sealed->group_id;
  if (auto valid = core::validate_group_id(group_id); !valid) {
    KLOG_WARN(kGroupMeshTarget, kSealedFrameRefusedLog, {"group_id", group_id}, {"sender", sender},
              {"error", valid.error().display()});
    return ControlRecord{K::Dropped, {}, std::nullopt};
  }
  OpenedFrame opened = open_sealed_frame(mls_, marker, *sealed);
  switch (opened.kind) {
    case OpenedFrame::Kind::Opened: break;
    case OpenedFrame::Kind::Ahead:
      KLOG_DEBUG(kGroupMeshTarget, "Sealed group control for an epoch not reached yet; not taken, so that it comes again",
                 {"group_id", group_id}, {"sender", sender});
      return ControlRecord{K::Later, {}, std::nullopt};
    case OpenedFrame::Kind::Behind:
      KLOG_WARN(kGroupMeshTarget,
                "Not taking a sealed group control made in an epoch whose key this member no longer holds",
                {"group_id", group_id}, {"sender", sender}, {"epoch", std::to_string(sealed->epoch)});
      return ControlRecord{K::Unopened, {}, std::nullopt};
    case OpenedFrame::Kind::Refused:
      KLOG_WARN(kGroupMeshTarget, kSealedFrameRefusedLog, {"group_id", group_id}, {"sender", sender},
                {"error", opened.error});
      return ControlRecord{K::Dropped, {}, std::nullopt};
  }
  // A record that names one group inside an envelope for another is dropped, or a control sealed
  // in one group could be applied to a different one.
  if (auto named = control_record_group(marker, opened.record); named && *named != group_id) {
    KLOG_WARN(kGroupMeshTarget, kSealedFrameRefusedLog, {"group_id", group_id}, {"sender", sender},
              {"error", "its record names another group"});
    return ControlRecord{K::Dropped, {}, std::nullopt};
  }
  // The epoch goes along so that the handler can order this control against those already applied.
  return ControlRecord{K::Record, std::move(opened.record), sealed->epoch};
}

std::expected<std::pair<std::string, std::uint64_t>, std::string> GroupMembership::fork_key_update(
    const std::string& group_id) {
  // The epoch 0 is filled in later: by prepare_commit for the sealed record, by commit_content for
  // the plain one.
  auto prepared = prepare_commit(GroupMlsCommitPayload{group_id, GroupCommitType::KeyUpdate, {}, 0, {}, {}, {}, {}});
  if (!prepared) return std::unexpected(prepared.error().display());
  // Only after the preparation succeeded: a failure there leaves the group's MLS state as it was,
  // and sealing after the update would use an epoch the receivers have not reached.
  auto update = mls_.self_update(group_id);
  if (!update) return std::unexpected(update.error().display());
  const std::uint64_t epoch = update->epoch;
  return std::pair{commit_content(std::move(*prepared), *update), epoch};
}

}  // namespace kestrane::groups
