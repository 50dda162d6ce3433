/*
 * Checks that bytes decoded from fuzzed hex text survive encoding and decoding again.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = kestrane::base::from_hex(text);
  // Rejected text passes; comparing bytes leaves to_hex free to spell them differently.
  if (decoded && kestrane::base::from_hex(kestrane::base::to_hex(*decoded)).value() != *decoded) __builtin_trap();
  return 0;
}
