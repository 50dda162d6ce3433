#pragma once

#include <string>
#include <string_view>

namespace kestrane::crypto {

enum class CryptoErrorKind {
  InvalidLength,         // an input of the wrong size
  InvalidKey,            // bytes that are not a usable key or point
  InvalidSignature,      // bytes that are not a well-formed signature
  AuthenticationFailed,  // an AEAD tag or MAC that does not match
  LimitExceeded,         // a counter or output length beyond what the primitive allows
  RandomFailure,         // the secure random source failed
  Internal,              // the underlying library failed unexpectedly
};

// The error of every operation of this library. `display()` is the whole
// message; `code()` a stable snake_case name of the kind.
class CryptoError {
 public:
  CryptoError(CryptoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  CryptoErrorKind kind() const { return kind_; }
  const std::string& display() const { return message_; }
  std::string_view code() const;

  friend bool operator==(const CryptoError&, const CryptoError&) = default;

 private:
  CryptoErrorKind kind_;
  std::string message_;
};

}  // namespace kestrane::crypto
