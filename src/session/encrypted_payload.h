#pragma once

// The carrier after the "__MLS_ENC__" marker: an EncryptedMessage as JSON
// text, or base64 of its sealed envelope or of its JSON form.

#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/json_error.h"
#include "mls/encrypted_message.h"

namespace kestrane::session {

inline constexpr std::string_view kEncryptedMarker = "__MLS_ENC__";
inline constexpr std::size_t kMaxEncodedPayloadBytes = 1'048'576;

// The object or array form; the group id must be a valid one.
base::json::Result<mls::EncryptedMessage> read_encrypted_message_json(std::string_view text);
std::string write_encrypted_message_json(const mls::EncryptedMessage& message);
// Any of the three forms, or nothing when none reads.
std::optional<mls::EncryptedMessage> decode_encrypted_payload(std::string_view payload);

// The same, a sealed envelope's MLSMessage left inside its decoded bytes.
struct ReceivedPayload {
  mls::EncryptedMessage envelope;  // its ciphertext is empty while `sealed` or `lent` holds it
  base::Bytes sealed;
  std::size_t ciphertext_at = 0;
  std::size_t ciphertext_size = 0;
  std::optional<base::ByteView> lent;  // in the caller's bytes

  base::ByteView ciphertext() const;
};
std::optional<ReceivedPayload> read_encrypted_payload(std::string_view payload);
// The same from the bytes the base64 stands for, already decoded; the
// ciphertext stays in them, so they must outlive the result.
std::optional<ReceivedPayload> read_decoded_payload(base::ByteView bytes);

}  // namespace kestrane::session
