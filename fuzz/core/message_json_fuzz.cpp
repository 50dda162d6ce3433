#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/message.h"

// A message that reads must write back to a text that reads to the same message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = kestrane::core::Message::from_json(text);
  if (!m) return 0;
  std::string again = m->to_json();
  auto back = kestrane::core::Message::from_json(again);
  if (!back || !(*back == *m)) __builtin_trap();
  return 0;
}
