#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/pending_message.h"

// A record that reads must write back to a text that reads to the same record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = kestrane::core::PendingMessage::from_json(text);
  if (!p) return 0;
  auto back = kestrane::core::PendingMessage::from_json(p->to_json());
  if (!back || !(*back == *p)) __builtin_trap();
  return 0;
}
