#pragma once

#include <cstdint>
#include <string>

namespace kestrane::core {

// The message model's error. Each variant displays a fixed prefix followed by
// what it carries.
class CoreError {
 public:
  enum class Kind : std::uint8_t {
    InvalidMessage = 0,   // "Invalid message: " + text
    InvalidUserId = 1,    // "Invalid user ID: " + text
    InvalidAppId = 2,     // "Invalid app ID: " + text
    InvalidTtl = 3,       // "Invalid TTL: " + value
    InvalidHopCount = 4,  // "Invalid hop count: " + value
    Serialization = 5,    // "Serialization error: " + text
    Deserialization = 6,  // "Deserialization error: " + text
    InvalidServiceId = 7, // "Invalid service ID: " + text
    Identifier = 8,       // the text alone
  };

  static CoreError invalid_message(std::string text) { return {Kind::InvalidMessage, std::move(text), 0}; }
  static CoreError invalid_user_id(std::string text) { return {Kind::InvalidUserId, std::move(text), 0}; }
  static CoreError invalid_app_id(std::string text) { return {Kind::InvalidAppId, std::move(text), 0}; }
  static CoreError invalid_ttl(std::uint8_t value) { return {Kind::InvalidTtl, {}, value}; }
  static CoreError invalid_hop_count(std::uint8_t value) { return {Kind::InvalidHopCount, {}, value}; }
  static CoreError serialization(std::string text) { return {Kind::Serialization, std::move(text), 0}; }
  static CoreError deserialization(std::string text) { return {Kind::Deserialization, std::move(text), 0}; }
  static CoreError invalid_service_id(std::string text) { return {Kind::InvalidServiceId, std::move(text), 0}; }
  static CoreError identifier(std::string text) { return {Kind::Identifier, std::move(text), 0}; }

  Kind kind() const { return kind_; }
  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind_); }
  // The carried text (empty for the two numeric variants).
  const std::string& text() const { return text_; }
  // The carried value of InvalidTtl and InvalidHopCount.
  std::uint8_t value() const { return value_; }

  std::string display() const;

  bool operator==(const CoreError&) const = default;

 private:
  CoreError(Kind k, std::string t, std::uint8_t v) : kind_(k), text_(std::move(t)), value_(v) {}
  Kind kind_;
  std::string text_;
  std::uint8_t value_;
};

}  // namespace kestrane::core
