#pragma once

// What a group frame may show when encryption is required. Its own record
// (names, member lists, roles, forwarding records) travels sealed for the
// members of one epoch in the member "sealed"; beside it stand only the
// group id, the epoch, the MLS message MLS protects itself (a commit's
// "ciphertext", a Welcome's "welcome_data", a group message's
// "ciphertext") and a group message's id. The plain form, the record in the
// clear, is what travels with encryption off.

#include <array>
#include <span>
#include <string_view>

namespace kestrane::protocol {

inline constexpr std::string_view kSealedRecordMember = "sealed";
inline constexpr std::string_view kSealedGroupIdMember = "group_id";
inline constexpr std::string_view kSealedEpochMember = "epoch";
inline constexpr std::string_view kSealedCiphertextMember = "ciphertext";
inline constexpr std::string_view kSealedWelcomeDataMember = "welcome_data";
inline constexpr std::string_view kSealedMessageIdMember = "message_id";

// The members a frame behind `marker` may show when its record is sealed
// (none: not a group frame with a sealed form), and whether "sealed" must be
// among them (a group message without reply or forwarding record has
// nothing to seal).
struct SealedFrameShape {
  std::span<const std::string_view> members;
  bool sealed_required = true;
};
bool sealed_frame_shape(std::string_view marker, SealedFrameShape& out);

// Whether `content` (marker and JSON) is a group frame that shows nothing
// but the members of its sealed form, each a text or an unsigned number: all a
// carrier sees of it is MLS-protected or routes it.
bool group_frame_fully_sealed(std::string_view content);

}  // namespace kestrane::protocol
