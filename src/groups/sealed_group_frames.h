#pragma once

// Group frames in their sealed form, sent while encryption is required: the
// marker, then a record that shows only the group id, the epoch and the MLS
// bytes MLS protects itself, the frame's own record (the plain form's JSON,
// its MLS bytes left empty) sealed for the members of one epoch in "sealed"
// (protocol_api/message/sealed_group_frames.h, MlsManager::seal_group_frame).
// A member that holds that epoch opens it and handles the record as if it
// had come in the clear; a carrier, the relay or anyone who derives a Nostr
// seal key from an address sees no name, member, role or forwarding record.
//
// The epoch a record is sealed at: a commit's at the epoch it starts from
// (the one before its `epoch`, where its receivers stand), every other
// frame's at its `epoch`. A rename, role change or leave also opens at a
// member that commits its sender had not seen took a few epochs further
// (mls/group_frame_keys.h); a commit, a Welcome or a message record only at
// its own epoch.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_error.h"
#include "groups/group_message_payload.h"
#include "mls/mls_manager.h"

namespace kestrane::groups {

// The log line of a sealed frame that does not open.
inline constexpr const char* kSealedFrameRefusedLog = "Failed to open a sealed group frame";
// The security warnings of a device that requires encryption, given a
// control, or a message's reply and forwarding record, in the clear.
inline constexpr std::string_view kUnsealedControlRejected =
    "Inbound group control rejected by encryption policy: it came in the clear, readable by every carrier, where "
    "this device takes group controls only sealed for the group's members";
inline constexpr std::string_view kUnsealedRecordRejected =
    "Inbound group message record rejected by encryption policy: its reply and forwarding record came in the "
    "clear, so the message was delivered without it";

struct SealedFrameRecord {
  std::string group_id;
  std::uint64_t epoch = 0;
  // A commit's "ciphertext", a Welcome's "welcome_data" (standard base64);
  // none for the other frames.
  std::optional<std::string> mls_bytes;
  std::string sealed;  // standard base64

  // The record of the frame behind `marker`, members in their defined order.
  std::string serialize(std::string_view marker) const;
  // The marker and the record: what the frame's message carries.
  std::string content(std::string_view marker) const { return std::string(marker) + serialize(marker); }
  // group_id, epoch and sealed are required, and the MLS bytes of a commit or
  // a Welcome; unknown members are skipped, as in every group frame.
  static base::json::Result<SealedFrameRecord> from_json(std::string_view marker, std::string_view text);
  bool operator==(const SealedFrameRecord&) const = default;
};

// `record` sealed for the members of the group's current epoch, as the
// frame behind `marker` carries it (a commit's MLS bytes to be added once
// it is made: it is sealed before, so its `epoch` is the next one).
std::expected<SealedFrameRecord, mls::MlsError> seal_frame_record(mls::MlsManager& mls, std::string_view marker,
                                                                  const std::string& group_id, std::string_view record);

// What opening a sealed frame came to.
struct OpenedFrame {
  enum class Kind : std::uint8_t {
    Opened,   // `record` is the frame's own record
    Ahead,    // sealed for an epoch this member has not reached (or a group it has not joined): later
    Behind,   // sealed for an epoch this member has left (a control: one whose key is no longer kept): never
    Refused,  // it does not open: forged or broken
  };
  Kind kind = Kind::Refused;
  std::string record;
  std::string error;  // what failed, for the log
};
OpenedFrame open_sealed_frame(mls::MlsManager& mls, std::string_view marker, const SealedFrameRecord& frame);

// A group message's reply and forwarding record moved into frame.sealed,
// sealed at the group's current epoch, which must be the frame's (nothing to
// seal: the frame is left as it is).
std::expected<void, mls::MlsError> seal_message_record(mls::MlsManager& mls, GroupMlsMessagePayload& frame);
// frame.sealed opened into its reply and forwarding record, while the group
// stands at the frame's epoch; the error text when it does not open.
std::expected<void, std::string> open_message_record(mls::MlsManager& mls, GroupMlsMessagePayload& frame);

}  // namespace kestrane::groups
