/*
 * Seals group frame records through the MLS manager, writes and reads their JSON form, and opens
 * them again. The marker steers each step: it decides which MLS bytes member the JSON has, which
 * epoch number goes with the seal and how strictly that epoch is matched on opening. Control,
 * commit and Welcome frames pass through seal_frame_record and open_sealed_frame; a group message
 * keeps its own payload type, and only its reply and forwarding record is moved into and out of
 * the seal.
 */
#include "groups/sealed_group_frames.h"

#include <utility>

#include "base/base64.h"
#include "base/json_record.h"
#include "groups/base64_payload.h"
#include "groups/group_control_payloads.h"
#include "protocol_api/message/sealed_group_frames.h"

namespace kestrane::groups {
namespace json = base::json;

namespace {

using protocol::kSealedCiphertextMember;
using protocol::kSealedEpochMember;
using protocol::kSealedGroupIdMember;
using protocol::kSealedRecordMember;
using protocol::kSealedWelcomeDataMember;

// Field positions are the indexes used in SealedFrameRecord::from_json. This layout has no MLS
// bytes, so index 1 is the epoch and index 2 the sealed record; in the commit and Welcome layouts
// the MLS bytes take index 1 and push those two to 2 and 3.
constexpr json::Field kSealedControlFields[] = {{kSealedGroupIdMember}, {kSealedEpochMember}, {kSealedRecordMember}};
constexpr json::RecordLayout kSealedControlLayout{"struct SealedFrameRecord", kSealedControlFields};
constexpr json::Field kSealedCommitFields[] = {
    {kSealedGroupIdMember}, {kSealedCiphertextMember}, {kSealedEpochMember}, {kSealedRecordMember}};
constexpr json::RecordLayout kSealedCommitLayout{"struct SealedFrameRecord", kSealedCommitFields};
constexpr json::Field kSealedWelcomeFields[] = {
    {kSealedGroupIdMember}, {kSealedWelcomeDataMember}, {kSealedEpochMember}, {kSealedRecordMember}};
constexpr json::RecordLayout kSealedWelcomeLayout{"struct SealedFrameRecord", kSealedWelcomeFields};

// The name of the frame's MLS bytes member, or none.
std::optional<std::string_view> sealed_mls_member(std::string_view marker) {
  if (marker == kGroupCommitMarker) return kSealedCiphertextMember;
  if (marker == kGroupWelcomeMarker) return kSealedWelcomeDataMember;
  return std::nullopt;
}

// A commit's receivers open it where they stand: one epoch before its own.
bool sealed_one_epoch_before(std::string_view marker) { return marker == kGroupCommitMarker; }

// A rename, role change or leave still means what it says after a commit its
// sender had not seen; a commit or a Welcome only ever applies where it was made.
mls::MlsManager::FrameEpochs epochs_opened_at(std::string_view marker) {
  return is_group_control_marker(marker) ? mls::MlsManager::FrameEpochs::Recent
                                         : mls::MlsManager::FrameEpochs::Current;
}

}  // namespace

std::string SealedFrameRecord::serialize(std::string_view marker) const {
  std::string out;
  // The 128 is only a size hint for the names, group id and epoch; a longer record still fits, as
  // the string grows.
  out.reserve(128 + sealed.size() + (mls_bytes ? mls_bytes->size() : 0));
  json::Writer w(out);
  w.begin_object();
  json::write_member(w, json::MemberName(kSealedGroupIdMember), group_id);
  // A commit or Welcome whose mls_bytes is unset still gets its member, as an empty string,
  // because from_json requires it. For other markers mls_bytes is not written at all.
  if (auto member = sealed_mls_member(marker))
    json::write_member(w, json::MemberName(*member), mls_bytes.value_or(std::string()));
  json::write_member(w, json::MemberName(kSealedEpochMember), epoch);
  json::write_member(w, json::MemberName(kSealedRecordMember), sealed);
  w.end_object();
  return out;
}

json::Result<SealedFrameRecord> SealedFrameRecord::from_json(std::string_view marker, std::string_view text) {
  const std::optional<std::string_view> member = sealed_mls_member(marker);
  // A marker that is neither commit nor Welcome falls to the control layout, so an unknown marker
  // is not refused here.
  const json::RecordLayout& layout = !member                           ? kSealedControlLayout
                                     : marker == kGroupCommitMarker ? kSealedCommitLayout
                                                                      : kSealedWelcomeLayout;
  return json::read_whole(text, [&](json::Reader& r) -> json::Result<SealedFrameRecord> {
    if (auto o = expect_group_frame_object(r, layout.expecting); !o) return std::unexpected(o.error());
    SealedFrameRecord out;
    auto done = json::read_record(r, layout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_into(r, out.group_id);
        case 1:
          // The value is read into a plain string first, so mls_bytes is set only once the read
          // has succeeded.
          if (member) {
            std::string bytes;
            if (auto read = json::read_into(r, bytes); !read) return read;
            out.mls_bytes = std::move(bytes);
            return {};
          }
          return json::read_into(r, out.epoch);
        // With MLS bytes present index 2 is the epoch, otherwise it is the sealed record, which is
        // then the last field.
        case 2: return member ? json::read_into(r, out.epoch) : json::read_into(r, out.sealed);
        default: return json::read_into(r, out.sealed);
      }
    });
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

std::expected<SealedFrameRecord, mls::MlsError> seal_frame_record(mls::MlsManager& mls, std::string_view marker,
                                                                  const std::string& group_id,
                                                                  std::string_view record) {
  auto sealed = mls.seal_group_frame(group_id, marker, base::as_bytes(record));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // With the group at epoch 7, a commit's record states epoch 8 and another frame's states 7;
  // open_sealed_frame takes the 1 off again for a commit.
  return SealedFrameRecord{group_id, sealed->epoch + (sealed_one_epoch_before(marker) ? 1 : 0), std::nullopt,
                           base::base64_encode(sealed->sealed)};
}

OpenedFrame open_sealed_frame(mls::MlsManager& mls, std::string_view marker, const SealedFrameRecord& frame) {
  using K = OpenedFrame::Kind;
  const bool before = sealed_one_epoch_before(marker);
  // The epoch is unsigned, so taking 1 from 0 would wrap round to the largest value; a commit at
  // epoch 0 has no epoch before it and is refused first.
  if (before && frame.epoch == 0) return OpenedFrame{K::Refused, {}, "a commit names epoch 0"};
  const std::uint64_t epoch = frame.epoch - (before ? 1 : 0);
  auto bytes = decode_base64_payload(frame.sealed);
  if (!bytes) return OpenedFrame{K::Refused, {}, bytes.error()};
  auto opened = mls.open_group_frame(frame.group_id, epoch, marker, *bytes, epochs_opened_at(marker));
  if (opened) return OpenedFrame{K::Opened, std::string(base::as_chars(*opened)), {}};
  const mls::MlsError& e = opened.error();
  // A frame can arrive before the Welcome that lets this member join its group, so an unknown
  // group is reported as Ahead and not as Refused.
  if (e.kind() == mls::MlsError::Kind::GroupNotFound) return OpenedFrame{K::Ahead, {}, e.display()};
  if (e.kind() == mls::MlsError::Kind::SessionDesync) {
    auto info = mls.group_info(frame.group_id);
    // The comparison uses the sealing epoch, not the one the frame states. A commit stating 8 was
    // sealed at 7, so a group at 5 gives Ahead and a group at 9 gives Behind. If the group's state
    // cannot be read or there is none, the result is Behind.
    const bool ahead = info && *info && (*info)->epoch < epoch;
    return OpenedFrame{ahead ? K::Ahead : K::Behind, {}, e.display()};
  }
  return OpenedFrame{K::Refused, {}, e.display()};
}

std::expected<void, mls::MlsError> seal_message_record(mls::MlsManager& mls, GroupMlsMessagePayload& frame) {
  if (!frame.reply_to && !frame.forward_info) return {};
  // The sealed copy repeats the group id and epoch so that open_message_record can check them
  // against the frame around it; the other members stay empty.
  const GroupMlsMessagePayload record{frame.group_id, {}, frame.epoch, frame.reply_to, frame.forward_info, {}, {}};
  auto sealed = mls.seal_group_frame(frame.group_id, kGroupMessageMarker, base::as_bytes(record.serialize()));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // The manager seals at whatever epoch the group is in now. If that differs from the message's
  // epoch, receivers would look for the key of the wrong epoch, so the seal is thrown away.
  if (sealed->epoch != frame.epoch)
    return std::unexpected(mls::MlsError::text(mls::MlsError::Kind::SessionDesync,
                                               "the group moved on between the message and its record"));
  frame.sealed = base::base64_encode(sealed->sealed);
  // The clear copies are removed only after the seal is stored, so each error return above leaves
  // the frame as it was.
  frame.reply_to.reset();
  frame.forward_info.reset();
  return {};
}

std::expected<void, std::string> open_message_record(mls::MlsManager& mls, GroupMlsMessagePayload& frame) {
  if (!frame.sealed) return {};
  // What stood beside the seal in the clear is not the sender's record.
  frame.reply_to.reset();
  frame.forward_info.reset();
  auto bytes = decode_base64_payload(*frame.sealed);
  if (!bytes) return std::unexpected(bytes.error());
  auto opened = mls.open_group_frame(frame.group_id, frame.epoch, kGroupMessageMarker, *bytes);
  if (!opened) return std::unexpected(opened.error().display());
  auto record = GroupMlsMessagePayload::from_json(base::as_chars(*opened));
  // A record that opens but names another group or epoch belongs to a different message and is
  // refused. On this and the earlier errors the reply and forwarding members stay cleared, so the
  // message can be handled without them.
  if (!record || record->group_id != frame.group_id || record->epoch != frame.epoch)
    return std::unexpected(std::string("its record does not read as this message's"));
  frame.reply_to = std::move(record->reply_to);
  frame.forward_info = std::move(record->forward_info);
  return {};
}

}  // namespace kestrane::groups
