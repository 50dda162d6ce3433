#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/encrypted_payload.h"

// A carrier that decodes must write back to JSON that reads to the same message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = kestrane::session::decode_encrypted_payload(text);
  if (!m) return 0;
  auto back = kestrane::session::read_encrypted_message_json(kestrane::session::write_encrypted_message_json(*m));
  if (!back || !(*back == *m)) __builtin_trap();
  return 0;
}
