#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base64.h"
#include "session/encrypted_payload.h"

// A carrier that decodes must write back to JSON that reads to the same message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Decoded bytes, as a frame decoder keeps them, read as their base64 would.
  if (auto bytes = kestrane::base::base64_decode(text); bytes) {
    auto from_text = kestrane::session::read_encrypted_payload(text);
    auto from_bytes = kestrane::session::read_decoded_payload(*bytes);
    if (from_text.has_value() != from_bytes.has_value()) __builtin_trap();
    if (from_text && (!(from_text->envelope == from_bytes->envelope) ||
                      !std::ranges::equal(from_text->ciphertext(), from_bytes->ciphertext())))
      __builtin_trap();
  }
  auto m = kestrane::session::decode_encrypted_payload(text);
  if (!m) return 0;
  auto back = kestrane::session::read_encrypted_message_json(kestrane::session::write_encrypted_message_json(*m));
  if (!back || !(*back == *m)) __builtin_trap();
  return 0;
}
