#pragma once

// The binary content of a sealed chunk message: "ML", a version byte, then
// the SealedEnvelope of the MLS message that carries the MediaChunkPlaintext.

#include <cstdint>
#include <expected>
#include <string>

#include "base/bytes.h"
#include "mls/encrypted_message.h"

namespace kestrane::file_transfer {

struct MediaChunkEnvelope {
  static constexpr std::uint8_t kMagic0 = 0x4D;  // 'M'
  static constexpr std::uint8_t kMagic1 = 0x4C;  // 'L'

  // Whether a chunk message's binary content is an envelope (3 bytes or
  // more beginning "ML"); anything else is read as a plain binary chunk.
  static bool is_envelope(base::ByteView content);

  static base::Bytes encode(std::uint8_t version, const mls::EncryptedMessage& sealed);
  // Versions 1 to 3 read alike (the flags inside say what is present); any
  // other gives "unsupported media envelope version {}"; a body the
  // SealedEnvelope reader refuses gives that reader's text.
  static std::expected<mls::EncryptedMessage, std::string> decode(base::ByteView content);
};

}  // namespace kestrane::file_transfer
