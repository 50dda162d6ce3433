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
  // The same, leaving the ciphertext where it lies: `ciphertext` is set to
  // it, and the returned message's own ciphertext is empty.
  static std::expected<EncryptedMessage, core::SealedError> decode_in_place(base::ByteView bytes,
                                                                           base::ByteView& ciphertext);
};

}  // namespace kestrane::mls
