#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_error.h"
#include "core/forward_info.h"

namespace kestrane::groups {

inline constexpr std::string_view kGroupMessageMarker = "__GRP_MLS_MSG__";
inline constexpr std::string_view kGroupRelayBroadcastMarker = "__GRP_RELAY_BCAST__";

// One MLS application message of a group, as carried by a per-member copy
// or a relay broadcast. Built once per send: every copy carries the same text.
struct GroupMlsMessagePayload {
  std::string group_id;
  std::string ciphertext;  // standard base64 of the MLS message
  std::uint64_t epoch = 0;
  std::optional<std::string> reply_to;
  std::optional<core::ForwardInfo> forward_info;
  std::optional<std::string> message_id;  // only when the carrier's own id does not name it
  // While encryption is required, reply_to and forward_info travel only in
  // here: this record (ciphertext empty) sealed for the members of `epoch`
  // (groups/sealed_group_frames.h). Absent when there is neither.
  std::optional<std::string> sealed;

  // Compact JSON; the optional members are left out when absent, never null.
  std::string serialize() const;
  // group_id, ciphertext and epoch are required; null reads as absent for the rest.
  static base::json::Result<GroupMlsMessagePayload> from_json(std::string_view text);
  bool operator==(const GroupMlsMessagePayload&) const = default;
};

}  // namespace kestrane::groups
