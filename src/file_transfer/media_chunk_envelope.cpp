/*
 * Frames one sealed chunk message as bytes and reads it back: encode puts two magic bytes and the
 * caller's version in front of the SealedEnvelope body, and decode checks both before handing the
 * rest to that reader.
 */
#include "file_transfer/media_chunk_envelope.h"

#include "mls/sealed_envelope.h"

namespace kestrane::file_transfer {

bool MediaChunkEnvelope::is_envelope(base::ByteView content) {
  return content.size() > 2 && content[0] == kMagic0 && content[1] == kMagic1;
}

base::Bytes MediaChunkEnvelope::encode(std::uint8_t version, const mls::EncryptedMessage& sealed) {
  const base::Bytes body = mls::SealedEnvelope::encode(sealed);
  base::Bytes out;
  out.reserve(3 + body.size());
  out.push_back(kMagic0);
  out.push_back(kMagic1);
  out.push_back(version);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::expected<mls::EncryptedMessage, std::string> MediaChunkEnvelope::decode(base::ByteView content) {
  if (!is_envelope(content)) return std::unexpected(std::string("not a media envelope"));
  const std::uint8_t version = content[2];
  // The version changes nothing in how the body is read; 0 or 4 is refused before the body is
  // touched.
  if (version < 1 || version > 3) return std::unexpected("unsupported media envelope version " + std::to_string(version));
  auto sealed = mls::SealedEnvelope::decode(content.subspan(3));
  if (!sealed) return std::unexpected(sealed.error().display());
  return std::move(*sealed);
}

}  // namespace kestrane::file_transfer
