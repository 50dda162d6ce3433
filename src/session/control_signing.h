#pragma once

// Control messages signed with the install's MLS identity: the signature
// and the public key travel in the message's metadata.

#include <expected>

#include "core/message.h"
#include "mls/mls_manager.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::session {

inline constexpr std::string_view kControlSignatureKey = "__ctrl_sig";
inline constexpr std::string_view kControlPublicKeyKey = "__ctrl_pk";

// The signed bytes: "kestrane-ctrl-v1" over sender, id, recipient and
// content; "kestrane-ctrl-v2" adds the timestamp.
std::expected<base::Bytes, protocol::ProtocolError> control_signing_bytes(const core::Message& message, bool v2);
std::expected<void, protocol::ProtocolError> sign_control_message_with_identity(core::Message& message,
                                                                               const mls::MlsManager& mls, bool v2);

}  // namespace kestrane::session
