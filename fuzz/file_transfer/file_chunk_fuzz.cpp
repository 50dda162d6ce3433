// Decodes arbitrary bytes as a binary file chunk and as its JSON form; what
// the binary decoder takes encodes back to a prefix of the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file_transfer/file_chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kestrane::base::ByteView input(data, size);
  (void)kestrane::file_transfer::FileChunk::from_json(kestrane::base::as_chars(input));
  auto chunk = kestrane::file_transfer::FileChunk::decode_binary(input);
  if (!chunk) return 0;
  const auto encoded = chunk->encode_binary();
  if (encoded.size() > size || !std::equal(encoded.begin(), encoded.end(), input.begin())) __builtin_trap();
  return 0;
}
