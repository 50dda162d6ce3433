#include <cstddef>
#include <cstdint>
#include <string_view>

#include "groups/group_message_payload.h"

// A payload that reads must write back to a text that reads to the same payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = kestrane::groups::GroupMlsMessagePayload::from_json(text);
  if (!p) return 0;
  auto back = kestrane::groups::GroupMlsMessagePayload::from_json(p->serialize());
  if (!back || !(*back == *p)) __builtin_trap();
  return 0;
}
