#pragma once

// What the Internet relay and the Reticulum gateway answer to this device's
// address declaration: the signed proof the gateway asks for, and the check
// of each reported binding against the local identity. No transport or
// connection state changes here; mismatches and refusals become warnings.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "protocol/mls_lock.h"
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

class ModuleContext;

// The one owner of those answers for a handle; every call runs under the
// handle's inner lock, with the core's context.
class AddressDeclarationAnswers {
 public:
  // The signed proof the gateway's challenge asks for: the identity's
  // address, its public key and its signature over the gateway payload.
  std::expected<GatewayAddressDeclaration, ProtocolError> gateway_declaration(const ModuleContext& ctx,
                                                                              const std::shared_ptr<MlsLock>& mls,
                                                                              base::ByteView challenge) const;
  // Each binding is checked against the identity; a mismatch or refusal is a
  // security warning (the gateway's at most once an interval).
  void relay_ack(ModuleContext& ctx, std::string_view address);
  void relay_refusal(ModuleContext& ctx, std::string_view reason);
  void gateway_ack(ModuleContext& ctx, std::string_view address);
  void gateway_refusal(ModuleContext& ctx, std::string_view reason);

 private:
  AddressDeclarationWarnings warnings_;
};

}  // namespace kestrane::protocol
