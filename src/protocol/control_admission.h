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

inline constexpr const char* kSecurityTarget = "kestrane::protocol::security";
inline constexpr std::int64_t kMaxControlClockSkewMs = 172'800'000;
inline constexpr std::int64_t kMaxControlAgeMs = 2'592'000'000;

struct AdmissionOutcome {
  bool admitted = false;
  bool is_signed = false;
  std::optional<std::uint64_t> signed_timestamp;
  // The verified signature covers the message's timestamp, whether or not
  // freshness is enforced.
  bool timestamp_signed = false;
};

// True for content that goes to the dispatcher without admission.
bool exempt_from_admission(std::string_view content);

// The admission itself is the inbound road's (InboundRoad::admit_control_message):
// it raises warnings and records the peer's capability.

}  // namespace kestrane::protocol
