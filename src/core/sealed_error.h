#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrane::core {

// The error of the sealed and canonical codecs. It sits here, beside the
// message model, because group-id validation (which GroupId needs) reports it.
class SealedError {
 public:
  enum class Kind : std::uint8_t {
    Serialization,     // "Serialization failed: " + text
    Deserialization,   // "Deserialization failed: " + text
    InvalidGroupId,    // "Invalid group id: " + text
    InvalidPublicKey,  // "Invalid public key: " + text
    FieldTooLarge,     // "Field too large for canonical payload length prefix: {count} bytes"
  };

  static SealedError serialization(std::string t) { return {Kind::Serialization, std::move(t), 0}; }
  static SealedError deserialization(std::string t) { return {Kind::Deserialization, std::move(t), 0}; }
  static SealedError invalid_group_id(std::string t) { return {Kind::InvalidGroupId, std::move(t), 0}; }
  static SealedError invalid_public_key(std::string t) { return {Kind::InvalidPublicKey, std::move(t), 0}; }
  static SealedError field_too_large(std::size_t bytes) { return {Kind::FieldTooLarge, {}, bytes}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::size_t bytes() const { return bytes_; }
  std::string display() const;

  bool operator==(const SealedError&) const = default;

 private:
  SealedError(Kind k, std::string t, std::size_t b) : kind_(k), text_(std::move(t)), bytes_(b) {}
  Kind kind_;
  std::string text_;
  std::size_t bytes_;
};

}  // namespace kestrane::core
