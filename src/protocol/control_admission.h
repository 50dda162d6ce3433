#pragma once

// Whether a received control message may be acted on: its claimed sender
// must be the link peer that delivered it (unless relayed), and it must be
// signed by its sender, save the few relay frames no peer signs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/message.h"
#include "protocol_api/event/event_enums.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::protocol {

class ProtocolCore;

inline constexpr const char* kSecurityTarget = "kestrane::protocol::security";
inline constexpr std::int64_t kMaxControlClockSkewMs = 172'800'000;
inline constexpr std::int64_t kMaxControlAgeMs = 2'592'000'000;

struct AdmissionOutcome {
  bool admitted = false;
  bool is_signed = false;
  std::optional<std::uint64_t> signed_timestamp;
};

// True for content that goes to the dispatcher without admission.
bool exempt_from_admission(std::string_view content);

// `arrived_on` is absent for a message that did not come from a transport
// (the pending-decryption drain).
AdmissionOutcome admit_control_message(ProtocolCore& core, const core::Message& message,
                                       std::optional<TransportType> arrived_on);

// Raises a security warning of that kind at most once per peer.
void emit_security_warning_once(ProtocolCore& core, const std::string& peer, SecurityWarningKind kind,
                                std::string detail);

}  // namespace kestrane::protocol
