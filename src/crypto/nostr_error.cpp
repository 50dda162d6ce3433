/*
 * Builds the display text from the kind: two kinds prefix the stored text, the third formats the
 * two byte counts instead.
 */
#include "crypto/nostr_error.h"

#include <fmt/format.h>

namespace kestrane::crypto {

std::string NostrError::display() const {
  switch (kind_) {
    case Kind::Crypto: return "Crypto error: " + text_;
    case Kind::Serialization: return "Serialization error: " + text_;
    case Kind::MessageTooLarge: return fmt::format("Message too large: {} bytes exceeds limit of {} bytes", size_, limit_);
  }
  return text_;
}

}  // namespace kestrane::crypto
