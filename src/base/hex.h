#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kestrane::base {

// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(ByteView bytes);

enum class HexError { OddLength, InvalidDigit };

// Reads digits of either case; refuses odd lengths and non-digits.
std::expected<Bytes, HexError> from_hex(std::string_view text);

}  // namespace kestrane::base
