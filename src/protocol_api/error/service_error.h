/*
 * Pairs a kind with one text, which display() completes.
 */
#pragma once

#include <cstdint>
#include <string>

namespace kestrane::protocol {

// The mesh services' error.
class ServiceError {
 public:
  enum class Kind : std::uint8_t { Serialization, PayloadTooLarge, InvalidStatus, Other };

  // For InvalidStatus pass just the rejected status: "busy" displays as "invalid status: busy
  // (expected one of: ok, not_found, error)".
  ServiceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  std::string display() const;

  bool operator==(const ServiceError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace kestrane::protocol
