#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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
  UnsupportedSender,       // authenticated to a sender that is no member leaf
};

std::string_view error_code_name(ErrorCode code);

// A provider failure as the provider reported it, so a caller above the
// library can hand it on unchanged.
struct StorageFailure {
  std::uint8_t kind = 0;
  std::string text;
  bool operator==(const StorageFailure&) const = default;
};

// Who an UnsupportedSender error names: the RFC 9420 sender type and index;
// `missing_leaf` when a member sender's leaf is not in the tree.
struct SenderFailure {
  std::uint8_t sender_type = 0;
  std::uint32_t index = 0;
  bool missing_leaf = false;
  bool operator==(const SenderFailure&) const = default;
};

struct Failure {
  ErrorCode code;
  std::string message;
  std::optional<StorageFailure> storage{};
  std::optional<SenderFailure> sender{};

  // "<code name>: <message>"
  std::string display() const;
};

template <class T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(ErrorCode code, std::string message) {
  return std::unexpected(Failure{code, std::move(message)});
}

}  // namespace rfc9420
