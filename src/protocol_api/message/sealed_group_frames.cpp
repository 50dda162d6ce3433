/*
 * Decides whether a group frame shows only what its sealed form allows. The marker selects a table
 * of permitted member names, then one pass over the JSON tests each member's name and value kind
 * against it. Parse failures and unknown markers give the same false as a forbidden member.
 */
#include "protocol_api/message/sealed_group_frames.h"

#include <algorithm>

#include "base/json_reader.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::protocol {
namespace {

constexpr std::array<std::string_view, 3> kSealedControlMembers = {kSealedGroupIdMember, kSealedEpochMember,
                                                                   kSealedRecordMember};
constexpr std::array<std::string_view, 4> kSealedCommitMembers = {kSealedGroupIdMember, kSealedCiphertextMember,
                                                                  kSealedEpochMember, kSealedRecordMember};
constexpr std::array<std::string_view, 4> kSealedWelcomeMembers = {kSealedGroupIdMember, kSealedWelcomeDataMember,
                                                                   kSealedEpochMember, kSealedRecordMember};
constexpr std::array<std::string_view, 5> kSealedMessageMembers = {
    kSealedGroupIdMember, kSealedCiphertextMember, kSealedEpochMember, kSealedMessageIdMember, kSealedRecordMember};

}  // namespace

// On false, `out` is left untouched. On true, its span points into the constant tables above, so
// it stays valid after the call.
bool sealed_frame_shape(std::string_view marker, SealedFrameShape& out) {
  if (marker == kGroupRenameMarker || marker == kGroupRoleChangeMarker || marker == kGroupLeaveMarker) {
    out = SealedFrameShape{kSealedControlMembers, true};
  } else if (marker == kGroupCommitMarker) {
    out = SealedFrameShape{kSealedCommitMembers, true};
  } else if (marker == kGroupWelcomeMarker) {
    out = SealedFrameShape{kSealedWelcomeMembers, true};
  } else if (marker == kGroupMlsMsgMarker) {
    out = SealedFrameShape{kSealedMessageMembers, false};
  } else {
    return false;
  }
  return true;
}

bool group_frame_fully_sealed(std::string_view content) {
  static constexpr std::array<std::string_view, 6> kMarkers = {kGroupRenameMarker, kGroupRoleChangeMarker,
                                                              kGroupLeaveMarker,  kGroupCommitMarker,
                                                              kGroupWelcomeMarker, kGroupMlsMsgMarker};
  // None of the six markers is a prefix of another, so at most one can match and their order does
  // not matter.
  const auto marker = std::find_if(kMarkers.begin(), kMarkers.end(),
                                   [&](std::string_view m) { return content.starts_with(m); });
  SealedFrameShape shape;
  if (marker == kMarkers.end() || !sealed_frame_shape(*marker, shape)) return false;
  base::json::Reader r(content.substr(marker->size()));
  if (!r.begin_object("a group frame")) return false;
  bool sealed = false;
  for (;;) {
    auto key = r.next_key();
    // An outer failure means the JSON could not be read; an empty inner value means the object has
    // ended.
    if (!key) return false;
    if (!*key) break;
    const std::string_view name = **key;
    // One name outside the table settles the answer: a rename frame with a "name" member beside
    // "sealed" is refused here.
    if (std::find(shape.members.begin(), shape.members.end(), name) == shape.members.end()) return false;
    sealed = sealed || name == kSealedRecordMember;
    // The kind is tested before the value is skipped, so an object, array, boolean or null cannot
    // carry readable data under a permitted name.
    auto kind = r.peek();
    if (!kind || (*kind != base::json::ValueKind::String && *kind != base::json::ValueKind::Unsigned)) return false;
    if (!r.skip()) return false;
  }
  if (!r.finish()) return false;
  // Only "sealed" is checked for presence. A group message showing just its id, epoch and
  // ciphertext passes without it, while a commit with the same members does not.
  return sealed || !shape.sealed_required;
}

}  // namespace kestrane::protocol
