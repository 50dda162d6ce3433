// Decodes arbitrary bytes as a sealed envelope; whatever decodes encodes to
// a prefix of the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "mls/sealed_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kestrane::base::ByteView input(data, size);
  auto message = kestrane::mls::SealedEnvelope::decode(input);
  if (!message) return 0;
  const auto encoded = kestrane::mls::SealedEnvelope::encode(*message);
  if (encoded.size() > size || !std::equal(encoded.begin(), encoded.end(), input.begin())) __builtin_trap();
  return 0;
}
