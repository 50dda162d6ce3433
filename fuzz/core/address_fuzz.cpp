#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/address.h"

// Only canonical texts decode, so a decoded address encodes back to the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = kestrane::core::decode_address(text);
  if (a && kestrane::core::encode_address(*a) != text) __builtin_trap();
  if (!a) (void)a.error().display();
  return 0;
}
