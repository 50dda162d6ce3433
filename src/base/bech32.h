#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::base {

// Bech32 (BIP-173) and bech32m (BIP-350).
enum class Bech32Variant : std::uint8_t { Bech32, Bech32m };

inline constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
inline constexpr std::uint32_t kBech32Const = 1;
inline constexpr std::uint32_t kBech32mConst = 0x2bc830a3;

// Index of `c` in the data alphabet (lower case only), or -1.
int bech32_char_value(char c);

// The BCH checksum residue over the expanded human-readable part and 5-bit values.
std::uint32_t bech32_polymod(std::string_view hrp, std::span<const std::uint8_t> values);

// hrp + "1" + data characters + checksum, all in lower case (the hrp as given).
std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> values5, Bech32Variant variant);

struct Bech32Decoded {
  std::string hrp;  // lower case
  std::vector<std::uint8_t> values5;  // without the checksum
  Bech32Variant variant;
};

// BIP-173 decoding: at most `max_length` characters, no mixed case, hrp of
// 1 to 83 characters in 33..126, at least 6 data characters, and a checksum
// that verifies as bech32 or bech32m (reported in `variant`).
std::optional<Bech32Decoded> bech32_decode(std::string_view text, std::size_t max_length = 90);

// Regroups bits: 8 → 5 with `pad` (zero padding), or 5 → 8 without it, where
// padding must be under 5 bits and zero. Nothing on failure.
std::optional<std::vector<std::uint8_t>> convert_bits(std::span<const std::uint8_t> in, unsigned from, unsigned to,
                                                      bool pad);

}  // namespace kestrane::base
