// Parses arbitrary bytes as a decrypted media chunk plaintext (and as an
// envelope); what parses builds back into a plaintext with the same sections
// present and the same chunk bytes.

#include <cstddef>
#include <cstdint>

#include "file_transfer/media_chunk_envelope.h"
#include "file_transfer/media_chunk_plaintext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrane::file_transfer::MediaChunkPlaintext;
  const kestrane::base::ByteView input(data, size);
  (void)kestrane::file_transfer::MediaChunkEnvelope::decode(input);
  auto parsed = MediaChunkPlaintext::parse(input);
  if (!parsed) return 0;
  auto rebuilt = MediaChunkPlaintext::build(parsed->sections, parsed->chunk);
  if (!rebuilt) return 0;  // a section that read back longer than its limit
  auto again = MediaChunkPlaintext::parse(*rebuilt);
  if (!again) __builtin_trap();
  const auto& a = again->sections;
  const auto& p = parsed->sections;
  const bool same_shape = a.media_metadata.has_value() == p.media_metadata.has_value() &&
                          a.content_type == p.content_type && a.rich.has_value() == p.rich.has_value() &&
                          a.data_purpose == p.data_purpose;
  if (!same_shape || again->chunk != parsed->chunk) __builtin_trap();
  return 0;
}
