// Decodes arbitrary bytes as an MLSMessage, a KeyPackage and a Welcome.
// Whatever decodes must encode back to exactly the input: the codec is strict,
// so every accepted encoding is the canonical one.

#include <cstddef>
#include <cstdint>

#include "rfc9420/framing.h"

namespace {

template <class T>
void check(rfc9420::ByteView input) {
  auto decoded = rfc9420::decode<T>(input);
  if (!decoded) return;
  if (rfc9420::encode(*decoded) != rfc9420::Bytes(input.begin(), input.end())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const rfc9420::ByteView input(data, size);
  check<rfc9420::MlsMessage>(input);
  check<rfc9420::KeyPackage>(input);
  check<rfc9420::Welcome>(input);
  return 0;
}
