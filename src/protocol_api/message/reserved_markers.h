#pragma once

// The markers that open the content of every protocol-internal message. Host
// content may not begin with one; received content that does must prove its
// sender before it is dispatched.

#include <array>
#include <string_view>

namespace kestrane::protocol {

inline constexpr std::string_view kKeyPackageMarker = "__MLS_KEY_PKG__";
inline constexpr std::string_view kSessionWelcomeMarker = "__MLS_WELCOME__";
inline constexpr std::string_view kMlsEncMarker = "__MLS_ENC__";
inline constexpr std::string_view kConfirmProbeMarker = "__MLS_CONFIRM_PROBE__";
inline constexpr std::string_view kConfirmAckMarker = "__MLS_CONFIRM_ACK__";
inline constexpr std::string_view kEncConfirmMarker = "__MLS_ENC_CONFIRM__";
inline constexpr std::string_view kRichPayloadMarker = "__RICH_V1__";
inline constexpr std::string_view kDataMarker = "__DATA_V1__";
inline constexpr std::string_view kConnRequestMarker = "__CONN_REQ__";
inline constexpr std::string_view kConnAcceptedMarker = "__CONN_ACC__";
inline constexpr std::string_view kConnRejectedMarker = "__CONN_REJ__";
inline constexpr std::string_view kConnCancelledMarker = "__CONN_CAN__";
inline constexpr std::string_view kGroupCreatedMarker = "__GROUP_CREATED__";
inline constexpr std::string_view kGroupMsgMarker = "__GROUP_MSG__";
inline constexpr std::string_view kGroupMemberAddedMarker = "__GROUP_MEMBER_ADDED__";
inline constexpr std::string_view kGroupMemberRemovedMarker = "__GROUP_MEMBER_REMOVED__";
inline constexpr std::string_view kGroupInfoMarker = "__GROUP_INFO__";
inline constexpr std::string_view kUserGroupsMarker = "__USER_GROUPS__";
inline constexpr std::string_view kGroupErrorMarker = "__GROUP_ERROR__";
inline constexpr std::string_view kGroupMlsMsgMarker = "__GRP_MLS_MSG__";
inline constexpr std::string_view kGroupWelcomeMarker = "__GRP_MLS_WELCOME__";
inline constexpr std::string_view kGroupCommitMarker = "__GRP_MLS_COMMIT__";
inline constexpr std::string_view kGroupLeaveMarker = "__GRP_MLS_LEAVE__";
inline constexpr std::string_view kGroupRelayRegMarker = "__GRP_RELAY_REG__";
inline constexpr std::string_view kGroupRelayBcastMarker = "__GRP_RELAY_BCAST__";
inline constexpr std::string_view kGroupRoleChangeMarker = "__GRP_ROLE_CHG__";
inline constexpr std::string_view kGroupRenameMarker = "__GRP_RENAME__";
inline constexpr std::string_view kPresenceMarker = "__PRESENCE__";
inline constexpr std::string_view kTypingMarker = "__TYPING__";
inline constexpr std::string_view kReadReceiptMarker = "__READ_RECEIPT__";
inline constexpr std::string_view kCustodyReceiptMarker = "__CUSTODY_RECEIPT__";
inline constexpr std::string_view kServiceMarker = "__SVC_";
inline constexpr std::string_view kServiceDiscoveryQueryMarker = "__SVC_DISC_Q__";
inline constexpr std::string_view kServiceDiscoveryResponseMarker = "__SVC_DISC_R__";
inline constexpr std::string_view kServiceRequestMarker = "__SVC_REQ__";
inline constexpr std::string_view kServiceResponseMarker = "__SVC_RESP__";

// In the order the prefix test tries them. "__SVC_" covers every service
// marker after it; the four are listed so the table names them all.
inline constexpr std::array<std::string_view, 36> RESERVED_CONTENT_MARKERS = {
    kKeyPackageMarker, kSessionWelcomeMarker, kMlsEncMarker, kConfirmProbeMarker,
    kConfirmAckMarker, kEncConfirmMarker, kRichPayloadMarker, kDataMarker,
    kConnRequestMarker, kConnAcceptedMarker, kConnRejectedMarker, kConnCancelledMarker,
    kGroupCreatedMarker, kGroupMsgMarker, kGroupMemberAddedMarker, kGroupMemberRemovedMarker,
    kGroupInfoMarker, kUserGroupsMarker, kGroupErrorMarker, kGroupMlsMsgMarker,
    kGroupWelcomeMarker, kGroupCommitMarker, kGroupLeaveMarker, kGroupRelayRegMarker,
    kGroupRelayBcastMarker, kGroupRoleChangeMarker, kGroupRenameMarker, kPresenceMarker,
    kTypingMarker, kReadReceiptMarker, kCustodyReceiptMarker, kServiceMarker,
    kServiceDiscoveryQueryMarker, kServiceDiscoveryResponseMarker, kServiceRequestMarker, kServiceResponseMarker,
};

// Every marker begins with "__": content that does not needs no walk of the table.
inline constexpr std::string_view kReservedLead = "__";
static_assert([] {
  for (std::string_view marker : RESERVED_CONTENT_MARKERS)
    if (!marker.starts_with(kReservedLead)) return false;
  return true;
}());

// True when the content begins with a marker of the table (raw bytes, case-sensitive).
constexpr bool has_reserved_prefix(std::string_view content) {
  if (!content.starts_with(kReservedLead)) return false;
  for (std::string_view marker : RESERVED_CONTENT_MARKERS)
    if (content.starts_with(marker)) return true;
  return false;
}

}  // namespace kestrane::protocol
