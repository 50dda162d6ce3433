#pragma once

// How a message sealed under its recipient's one-to-one session asks to be
// acknowledged: with this entry its sender says it takes an acknowledgement
// tagged under that session (a MAC only the session's two holders can
// make) in place of one signed under the identity. Unsealed messages never
// carry it: the recipient's session may not be the sender's then.

#include "core/message.h"

namespace kestrane::protocol {

inline constexpr const char* kAckBySessionKey = "__ack_session";
inline constexpr const char* kAckBySessionValue = "1";
// The acknowledgement's tag under that session, in place of the identity's
// signature (protocol/control_signing.h).
inline constexpr const char* kAckTagKey = "__ack_tag";

// Marks a message just sealed under its recipient's session.
inline void ask_for_session_acknowledgement(core::Message& sealed) {
  sealed.metadata.insert_or_assign(kAckBySessionKey, kAckBySessionValue);
}

}  // namespace kestrane::protocol
