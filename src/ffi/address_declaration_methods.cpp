// The relay's and the gateway's answers to this device's address
// declaration, and the signed declaration the gateway asks for.

#include "ffi/kestrane_handle.h"
#include "ffi/protocol_error_mapping.h"
#include "protocol/address_declarations.h"

namespace kestrane::ffi {

void Kestrane::internet_address_declared(std::string address) {
  auto inner = lock_inner_recovering();
  inner->core().handle_relay_address_ack(address);
}

void Kestrane::internet_address_declaration_refused(std::string reason) {
  auto inner = lock_inner_recovering();
  inner->core().handle_relay_address_refusal(reason);
}

void Kestrane::reticulum_address_declared(std::string address) {
  auto inner = lock_inner_recovering();
  inner->core().handle_gateway_address_ack(address);
}

void Kestrane::reticulum_address_declaration_refused(std::string reason) {
  auto inner = lock_inner_recovering();
  inner->core().handle_gateway_address_refusal(reason);
}

std::expected<GatewayAddressDeclaration, FfiError> Kestrane::gateway_address_declaration(base::ByteView challenge) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  auto built = (*inner)->core().build_gateway_address_declaration(challenge);
  if (!built) return std::unexpected(from_protocol_error(std::move(built.error())));
  return GatewayAddressDeclaration{std::move(built->address), std::move(built->public_key),
                                   std::move(built->signature)};
}

}  // namespace kestrane::ffi
