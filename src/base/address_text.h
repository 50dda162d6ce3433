#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrane::base {

// The text form of a 20-byte address: bech32m (BIP-350) with the
// human-readable part "kst" over the payload version byte 0x01 followed by
// the address bytes; lower case, 44 characters.
inline constexpr std::string_view kAddressHrp = "kst";
inline constexpr std::uint8_t kAddressVersion = 0x01;
inline constexpr std::size_t kAddressSize = 20;
inline constexpr std::size_t kAddressTextSize = 44;

using AddressBytes = std::array<std::uint8_t, kAddressSize>;

// The canonical text of an address.
std::string encode_address(std::span<const std::uint8_t, kAddressSize> address);

}  // namespace kestrane::base
