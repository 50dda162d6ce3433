/*
 * Defines the stages of a peer's session and maps each one to its identifier text, in a form
 * usable at compile time.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrane::protocol {

// How far a peer's one-to-one session has come.
enum class EstablishmentState : std::uint8_t { NoKeyPackage, HaveKeyPackage, SessionPending, SessionConfirmed };

constexpr std::string_view establishment_state_name(EstablishmentState s) {
  switch (s) {
    case EstablishmentState::NoKeyPackage: return "NoKeyPackage";
    case EstablishmentState::HaveKeyPackage: return "HaveKeyPackage";
    case EstablishmentState::SessionPending: return "SessionPending";
    case EstablishmentState::SessionConfirmed: return "SessionConfirmed";
  }
  // Reached only by a value outside the enumerators, which then reads as the first stage.
  return "NoKeyPackage";
}

}  // namespace kestrane::protocol
