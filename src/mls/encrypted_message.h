#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "core/mls_message_type.h"

namespace kestrane::mls {

using core::MlsMessageType;

// One MLS message as the layer returns and takes it back.
struct EncryptedMessage {
  std::string group_id;
  MlsMessageType message_type = MlsMessageType::Application;
  // An application message's epoch; for a commit the epoch it opens.
  std::uint64_t epoch = 0;
  base::Bytes ciphertext;  // the TLS-serialised MLSMessage
  std::string sender_id;
  std::uint64_t timestamp_ms = 0;

  bool operator==(const EncryptedMessage&) const = default;
};

}  // namespace kestrane::mls
