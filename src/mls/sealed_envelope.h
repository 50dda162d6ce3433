#pragma once

// The compact binary form of an EncryptedMessage: little-endian lengths and
// integers, bounded on decode; bytes after the ciphertext are ignored.

#include <expected>

#include "core/sealed_error.h"
#include "mls/encrypted_message.h"

namespace kestrane::mls {

struct SealedEnvelope {
  static constexpr std::uint32_t kMaxIdBytes = 4096;
  static constexpr std::uint32_t kMaxCiphertextBytes = 134'217'728;

  static base::Bytes encode(const EncryptedMessage& message);
  static std::expected<EncryptedMessage, core::SealedError> decode(base::ByteView bytes);
};

}  // namespace kestrane::mls
