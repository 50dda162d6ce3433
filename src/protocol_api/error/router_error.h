/*
 * Represents a routing failure as a kind plus at most one payload: a text, a transport error or a
 * core error. Factories and public constructors pair the two, and the kind-only constructor stays
 * private so that no caller can create a Transport or Core kind without its error.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/core_error.h"
#include "protocol_api/error/transport_error.h"

namespace kestrane::protocol {

// The router's error.
class RouterError {
 public:
  enum class Kind : std::uint8_t { NoTransportAvailable, NoRelayAvailable, Transport, Core, Other };

  static RouterError no_transport_available() { return RouterError(Kind::NoTransportAvailable); }
  static RouterError no_relay_available() { return RouterError(Kind::NoRelayAvailable); }
  static RouterError other(std::string text);
  explicit RouterError(TransportError error);
  explicit RouterError(core::CoreError error);

  Kind kind() const { return kind_; }
  std::string display() const;

  bool operator==(const RouterError&) const = default;

 private:
  explicit RouterError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::optional<TransportError> transport_;
  std::optional<core::CoreError> core_;
};

}  // namespace kestrane::protocol
