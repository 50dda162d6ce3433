#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrane::crypto {

// The failures of Nostr key derivation, NIP-44 sealing and the event codec.
// The three kinds and their texts are those of the transport error variants
// the Nostr transport reports them as (crypto, serialization, message too
// large), so the transport maps them kind for kind.
class NostrError {
 public:
  enum class Kind : std::uint8_t { Crypto, Serialization, MessageTooLarge };

  static NostrError crypto(std::string text) { return NostrError(Kind::Crypto, std::move(text), 0, 0); }
  static NostrError serialization(std::string text) { return NostrError(Kind::Serialization, std::move(text), 0, 0); }
  static NostrError too_large(std::size_t size, std::size_t limit) {
    return NostrError(Kind::MessageTooLarge, {}, size, limit);
  }

  Kind kind() const { return kind_; }
  // The text after the variant's prefix (crypto and serialization kinds).
  const std::string& text() const { return text_; }
  std::size_t size() const { return size_; }
  std::size_t limit() const { return limit_; }

  // "Crypto error: {}", "Serialization error: {}" or
  // "Message too large: {} bytes exceeds limit of {} bytes".
  std::string display() const;

  friend bool operator==(const NostrError&, const NostrError&) = default;

 private:
  NostrError(Kind kind, std::string text, std::size_t size, std::size_t limit)
      : kind_(kind), text_(std::move(text)), size_(size), limit_(limit) {}
  Kind kind_;
  std::string text_;
  std::size_t size_;
  std::size_t limit_;
};

}  // namespace kestrane::crypto
