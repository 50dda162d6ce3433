#pragma once

// What the Internet relay and the Reticulum gateway answer to this device's
// address declaration: the signed proof the gateway asks for, and the check
// of each reported binding against the local identity. No transport or
// connection state changes here; mismatches and refusals become warnings.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

inline constexpr std::size_t kGatewayChallengeBytes = 32;
inline constexpr std::uint64_t kGatewayWarningIntervalSecs = 300;
inline constexpr std::size_t kGatewayReportMaxChars = 256;

struct GatewayAddressDeclaration {
  std::string address;
  base::Bytes public_key;
  base::Bytes signature;
};

// The monotonic instants of the last two gateway warnings; the relay's are
// raised every time.
struct AddressDeclarationWarnings {
  std::optional<std::uint64_t> gateway_mismatch_at_ns;
  std::optional<std::uint64_t> gateway_refusal_at_ns;
};

// The answers themselves are handled by the core
// (ProtocolCore::handle_relay_address_ack and its siblings).

}  // namespace kestrane::protocol
