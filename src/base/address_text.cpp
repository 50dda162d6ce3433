/*
 * Writes an address, behind its version byte, as bech32m text.
 */
#include "base/address_text.h"

#include "base/bech32.h"
#include "base/panic.h"

namespace kestrane::base {

std::string encode_address(std::span<const std::uint8_t, kAddressSize> address) {
  std::array<std::uint8_t, 1 + kAddressSize> payload;
  payload[0] = kAddressVersion;
  std::copy(address.begin(), address.end(), payload.begin() + 1);
  // 21 bytes are 168 bits: 34 five-bit groups, the last padded with two zeros.
  auto values5 = convert_bits(payload, 8, 5, true);
  KESTRANE_ASSERT(values5);
  return bech32_encode(kAddressHrp, *values5, Bech32Variant::Bech32m);
}

}  // namespace kestrane::base
