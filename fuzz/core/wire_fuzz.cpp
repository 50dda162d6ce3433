#include <cstddef>
#include <cstdint>
#include <span>

#include "core/wire.h"

// A frame that decodes must re-encode to a frame that decodes to the same message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = kestrane::core::decode_wire_v1(std::span(data, size));
  if (!m) return 0;
  auto frame = kestrane::core::encode_wire_v1(*m);
  if (!frame) __builtin_trap();
  auto back = kestrane::core::decode_wire_v1(*frame);
  if (!back || !(*back == *m)) __builtin_trap();
  return 0;
}
