#pragma once

// Invites: URL-safe base64 (no padding) of a small record naming an
// identity key, its address and optionally a petname, optionally signed.

#include <array>
#include <optional>
#include <string>

#include "base/address_text.h"
#include "base/bytes.h"
#include "mls/mls_error.h"

namespace kestrane::mls {

inline constexpr std::size_t kMaxPetnameBytes = 64;

struct Invite {
  std::array<std::uint8_t, 32> public_key{};
  base::AddressBytes address{};
  std::optional<std::string> petname;
  bool is_signed = false;

  static MlsResult<std::string> encode(const base::AddressBytes& address, base::ByteView public_key,
                                       const std::optional<std::string>& petname,
                                       const std::optional<base::Bytes>& signature);
  static MlsResult<Invite> parse(std::string_view text);
};

MlsResult<base::Bytes> invite_signing_payload(const base::AddressBytes& address, base::ByteView public_key,
                                              const std::optional<std::string>& petname);

// Unicode categories Cc and Cf, as petnames refuse them.
bool is_control_or_format(char32_t c);

}  // namespace kestrane::mls
