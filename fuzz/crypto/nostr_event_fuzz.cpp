#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/nostr_event.h"

// Any input is parsed or refused, and whatever parses is verified (almost
// always to false); nothing may crash or run away.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = kestrane::crypto::parse_nostr_event(text);
  if (event) (void)kestrane::crypto::verify_nostr_event(*event);
  return 0;
}
