#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/media_metadata.h"

// A record that reads must write back to a text that reads to the same record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = kestrane::core::MediaMetadata::from_json(text);
  if (!m) return 0;
  auto back = kestrane::core::MediaMetadata::from_json(m->to_json());
  if (!back || !(*back == *m)) __builtin_trap();
  return 0;
}
