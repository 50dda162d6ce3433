#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/address_text.h"

namespace kestrane::core {

// An address: the first 20 bytes of SHA-256 over a 32-byte Ed25519 public key.
// Its encoder sits in base, where the crypto layer can reach it too.
using Address = base::AddressBytes;
using base::encode_address;
using base::kAddressHrp;
using base::kAddressTextSize;
using base::kAddressVersion;

inline constexpr std::size_t kAddressPayloadBytes = 1 + base::kAddressSize;

class AddressError {
 public:
  enum class Kind : std::uint8_t { NotLowercase, InvalidBech32, WrongHrp, WrongLength, WrongVersion, NonCanonical };

  static AddressError not_lowercase() { return AddressError(Kind::NotLowercase); }
  static AddressError invalid_bech32(std::string description) {
    AddressError e(Kind::InvalidBech32);
    e.text_ = std::move(description);
    return e;
  }
  static AddressError wrong_hrp(std::string found) {
    AddressError e(Kind::WrongHrp);
    e.text_ = std::move(found);
    return e;
  }
  static AddressError wrong_length(std::size_t found) {
    AddressError e(Kind::WrongLength);
    e.number_ = found;
    return e;
  }
  static AddressError wrong_version(std::uint8_t found) {
    AddressError e(Kind::WrongVersion);
    e.number_ = found;
    return e;
  }
  static AddressError non_canonical() { return AddressError(Kind::NonCanonical); }

  Kind kind() const { return kind_; }
  // InvalidBech32: the decoder's description; WrongHrp: the part as read.
  const std::string& text() const { return text_; }
  // WrongLength: the payload bytes; WrongVersion: the version byte.
  std::size_t found() const { return number_; }

  std::string display() const;
  bool operator==(const AddressError&) const = default;

 private:
  explicit AddressError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  std::size_t number_ = 0;
};

// The canonical text back to its bytes; anything else is refused, upper case
// first of all.
std::expected<Address, AddressError> decode_address(std::string_view text);

}  // namespace kestrane::core
