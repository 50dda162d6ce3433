#pragma once

// The encryption policy for plaintext traffic, and its two security warnings.

#include <string>

namespace kestrane::protocol {

class ProtocolCore;

inline constexpr const char* kPlaintextMessageRejected = "Inbound plaintext message rejected by encryption policy";
inline constexpr const char* kPlaintextChunkRejected = "Inbound plaintext media chunk rejected by encryption policy";
inline constexpr std::size_t kPlaintextRejectedCap = 1'000;

// Whether plaintext from the sender may be accepted.
bool plaintext_receive_allowed(ProtocolCore& core, const std::string& sender);
// One warning log and one security_warning event per recipient sent plaintext.
void warn_plaintext_send_once(ProtocolCore& core, const std::string& recipient);
// One security_warning event per sender refused plaintext.
void warn_plaintext_rejected_once(ProtocolCore& core, const std::string& sender, const std::string& reason);

}  // namespace kestrane::protocol
