#pragma once

// Control messages carry a signature by the sender's identity key over their
// canonical bytes; the key must derive to the sender's address.

#include <expected>
#include <string>

#include "base/bytes.h"
#include "core/message.h"
#include "delivery/ack_routing.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/message/session_acknowledgements.h"

namespace kestrane::mls {
class MlsManager;
}

namespace kestrane::peers {
class PeerDirectory;
}

namespace kestrane::protocol {

class Installation;
class InboundRoad;
class Sealer;

inline constexpr const char* kCtrlSigKey = "__ctrl_sig";
inline constexpr const char* kCtrlPkKey = "__ctrl_pk";

// Sender, id text, recipient and content; v2 also binds the time stamp.
std::expected<base::Bytes, ProtocolError> control_signing_bytes_v1(const core::Message& message);
std::expected<base::Bytes, ProtocolError> control_signing_bytes_v2(const core::Message& message);

// Adds the signature fields: through the sealer, which knows which peers
// announced the timestamp-covering form, or without one under the identity
// in the form the peer directory has seen announced. The message stays
// unsigned while MLS is not initialised.
std::expected<void, ProtocolError> sign_control_message(core::Message& message, const Installation& installation,
                                                       const peers::PeerDirectory& peers, Sealer* sealer);
std::expected<void, ProtocolError> sign_control_message_with_identity(core::Message& message,
                                                                      const mls::MlsManager& manager, bool use_v2);

// Succeeds when the key's address is the sender's; raises the sender
// address warning (once per peer) when it is not.
std::expected<void, ProtocolError> bind_signing_key_to_sender(InboundRoad& road, const std::string& sender,
                                                              base::ByteView public_key);
std::expected<bool, ProtocolError> verify_control_signature(base::ByteView public_key, base::ByteView bytes,
                                                            base::ByteView signature);

// Delivery acknowledgements carry their signature in the same two fields,
// over a form of their own: sender, id text, recipient, the acknowledged
// id, its hop count and transport as written, and the time stamp. Its label
// differs from the controls', so neither signature stands for the other.
// The session's tag (kAckTagKey) is made over the same form.
std::expected<base::Bytes, ProtocolError> acknowledgement_signing_bytes(const core::Message& ack);
// Signs under the local identity, or with `by_session` tags it under the
// session with its recipient, under the identity when there is none; the
// acknowledgement stays unsigned while MLS is not initialised.
std::expected<void, ProtocolError> sign_acknowledgement(core::Message& ack, const Installation& installation,
                                                        bool by_session);
// What the acknowledgement's signature shows of its sender (no warning is
// raised: its sender may well not be who put it on the link). A session's
// tag is no signature to anyone but its recipient: alone it reads as
// unsigned here.
delivery::AckSignature acknowledgement_signature(const core::Message& ack);
// The same to the acknowledgement's recipient, which can check a session's
// tag too: verified when its signature or its tag is its sender's.
delivery::AckSignature acknowledgement_from_sender(const core::Message& ack, const Installation& installation);

}  // namespace kestrane::protocol
