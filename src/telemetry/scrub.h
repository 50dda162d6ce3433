#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrane::telemetry {

using ScrubSecret = std::array<std::uint8_t, 16>;

// The stand-in telemetry carries for an identifier: the first 16 bytes of
// SHA-256(secret || identifier) as 32 lower-case hexadecimal digits. The same
// identifier gives the same text for as long as the secret stays.
std::string scrub_identifier(std::string_view identifier, const ScrubSecret& secret);

// The scrub switch in force with its secret.
struct ScrubPair {
  bool on = true;
  ScrubSecret secret{};

  // The identifier as telemetry may carry it.
  std::string apply(std::string_view identifier) const {
    return on ? scrub_identifier(identifier, secret) : std::string(identifier);
  }
};

}  // namespace kestrane::telemetry
