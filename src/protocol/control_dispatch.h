#pragma once

// Where received content is recognised as protocol-internal
// (InboundRoad::dispatch_control_message, defined in control_dispatch.cpp):
// marked content passes admission, then goes to the module that claimed its
// marker (protocol_api/module_registry.h); the plaintext a module opens
// goes through the same table. CoreControlRoutes holds the receivers the core keeps itself,
// as one module over a table of markers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/message.h"
#include "protocol_api/module.h"

namespace kestrane::protocol {

inline constexpr const char* kDispatchTarget = "kestrane::protocol::message_dispatch";
// The transport code the pending-decryption drain passes.
inline constexpr std::uint8_t kNoTransportCode = 255;

// The receiver of the mesh-service markers no module claims (custody
// receipts are the relay module's, the session markers the sessions
// module's, the groups' relay reports the group delivery module's,
// connection requests and the peer signals the signals module's, file
// chunks the transfers module's; a chunk nobody owns is refused). The
// mesh-service markers a module claims go to it instead: a longer claimed
// marker wins over "__SVC_".
class CoreControlRoutes final : public Module {
 public:
  std::string_view name() const override { return "core"; }
  std::span<const MarkerClaim> markers() const override;
  DispatchOutcome receive(const Inbound& inbound) override;
};

// "sync_denied", "not_found" or "error" for a relay's group error text.
std::string_view relay_group_error_code(std::string_view error);
// At most 200 bytes, cut on a character boundary, marked when cut.
std::string truncate_for_log(std::string_view text);

}  // namespace kestrane::protocol
