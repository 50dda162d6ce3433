#pragma once

// The markers that open the content of every protocol-internal message. Host
// content may not begin with one; received content that does must prove its
// sender before it is dispatched.

#include <array>
#include <string_view>

namespace kestrane::protocol {

inline constexpr std::string_view kMlsEncMarker = "__MLS_ENC__";
inline constexpr std::string_view kGroupMsgMarker = "__GROUP_MSG__";
inline constexpr std::string_view kServiceMarker = "__SVC_";

// In the order the prefix test tries them. "__SVC_" covers every service
// marker after it; the four are listed so the table names them all.
inline constexpr std::array<std::string_view, 36> RESERVED_CONTENT_MARKERS = {
    "__MLS_KEY_PKG__",      "__MLS_WELCOME__",      "__MLS_ENC__",        "__MLS_CONFIRM_PROBE__",
    "__MLS_CONFIRM_ACK__",  "__MLS_ENC_CONFIRM__",  "__RICH_V1__",        "__DATA_V1__",
    "__CONN_REQ__",         "__CONN_ACC__",         "__CONN_REJ__",       "__CONN_CAN__",
    "__GROUP_CREATED__",    "__GROUP_MSG__",        "__GROUP_MEMBER_ADDED__", "__GROUP_MEMBER_REMOVED__",
    "__GROUP_INFO__",       "__USER_GROUPS__",      "__GROUP_ERROR__",    "__GRP_MLS_MSG__",
    "__GRP_MLS_WELCOME__",  "__GRP_MLS_COMMIT__",   "__GRP_MLS_LEAVE__",  "__GRP_RELAY_REG__",
    "__GRP_RELAY_BCAST__",  "__GRP_ROLE_CHG__",     "__GRP_RENAME__",     "__PRESENCE__",
    "__TYPING__",           "__READ_RECEIPT__",     "__CUSTODY_RECEIPT__", "__SVC_",
    "__SVC_DISC_Q__",       "__SVC_DISC_R__",       "__SVC_REQ__",        "__SVC_RESP__",
};

// True when the content begins with a marker of the table (raw bytes, case-sensitive).
constexpr bool has_reserved_prefix(std::string_view content) {
  for (std::string_view marker : RESERVED_CONTENT_MARKERS)
    if (content.starts_with(marker)) return true;
  return false;
}

}  // namespace kestrane::protocol
