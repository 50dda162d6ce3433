// The relay's and the gateway's answers to this device's address
// declaration, and the signed declaration the gateway asks for.

#include "ffi/kestrane_handle.h"
#include "ffi/protocol_error_mapping.h"
#include "protocol/address_declarations.h"
#include "protocol/protocol_core.h"

namespace kestrane::ffi {

void Kestrane::internet_address_declared(std::string address) {
  // The lock is held until return, because the context handed on is reached through it. These four
  // notifications return nothing, so they have no way to report a failed lock to the caller.
  auto inner = lock_inner_recovering();
  address_answers_.relay_ack(inner->owners().context, address);
}

void Kestrane::internet_address_declaration_refused(std::string reason) {
  auto inner = lock_inner_recovering();
  address_answers_.relay_refusal(inner->owners().context, reason);
}

void Kestrane::reticulum_address_declared(std::string address) {
  // Follows the same path as the relay's answers, but through the gateway's own entry points,
  // which keeps the two sources apart.
  auto inner = lock_inner_recovering();
  address_answers_.gateway_ack(inner->owners().context, address);
}

void Kestrane::reticulum_address_declaration_refused(std::string reason) {
  auto inner = lock_inner_recovering();
  address_answers_.gateway_refusal(inner->owners().context, reason);
}

// Can stop at two points: a failed lock returns its error as it is, while a failed build has its
// protocol error mapped to an FfiError. The challenge is passed through unchanged.
std::expected<GatewayAddressDeclaration, FfiError> Kestrane::gateway_address_declaration(base::ByteView challenge) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  auto built = address_answers_.gateway_declaration((*inner)->owners().context, (*inner)->owners().installation.mls_handle(),
                                                    challenge);
  if (!built) return std::unexpected(from_protocol_error(std::move(built.error())));
  // `built` is local, so its parts are moved out.
  return GatewayAddressDeclaration{std::move(built->address), std::move(built->public_key),
                                   std::move(built->signature)};
}

}  // namespace kestrane::ffi
