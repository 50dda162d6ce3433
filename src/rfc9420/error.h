#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace rfc9420 {

// What went wrong, as a caller needs to tell failures apart. The message
// carries the detail; it never holds secret material.
enum class ErrorCode {
  Decode,                  // malformed TLS encoding
  UnsupportedCipherSuite,  // any suite but 0x0001
  Unsupported,             // a feature this library refuses
  InvalidArgument,         // caller handed inconsistent input
  InvalidMessage,          // well-formed but semantically invalid
  WrongGroup,              // message for another group
  WrongEpoch,              // message for another epoch than the group's
  Crypto,                  // a primitive failed (bad key, AEAD open failed)
  InvalidSignature,
  InvalidMembershipTag,
  InvalidConfirmationTag,
  GenerationConsumed,      // key already used or deleted (replay, too old)
  GenerationTooFar,        // beyond the maximum forward distance
  InvalidLifetime,         // a key package or leaf outside its lifetime
  InvalidKeyPackage,       // any other key-package validation failure
  InvalidLeafNode,
  InvalidTree,
  NoMatchingKeyPackage,    // a Welcome addressed to none of our key packages
  Inactive,                // this member was removed from the group
  Storage,                 // the storage interface failed
};

std::string_view error_code_name(ErrorCode code);

struct Error {
  ErrorCode code;
  std::string message;

  // "<code name>: <message>"
  std::string display() const;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

}  // namespace rfc9420
