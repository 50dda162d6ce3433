/*
 * Describes a failed transport operation by kind, with the details in whichever fields that kind
 * uses: a text, a core error or two sizes. Equality compares all of these, so two errors of one
 * kind with different texts differ.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"

namespace kestrane::protocol {

// The error of every fallible transport operation.
class TransportError {
 public:
  enum class Kind : std::uint8_t {
    NotAvailable,
    PeerNotReachable,
    SendFailed,
    ReceiveFailed,
    Configuration,
    Serialization,
    Core,
    MessageTooLarge,
    Crypto,
    Other,
  };

  // Any kind that carries a text.
  TransportError(Kind kind, std::string text);
  explicit TransportError(core::CoreError error);
  static TransportError message_too_large(std::size_t size, std::size_t limit);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::optional<core::CoreError>& core_error() const { return core_; }

  std::string display() const;
  // The upper-case category ("SEND_FAILED", "CONFIGURATION_ERROR", ...).
  std::string_view code() const;

  bool operator==(const TransportError&) const = default;

 private:
  Kind kind_;
  std::string text_;
  std::optional<core::CoreError> core_;
  // Set by message_too_large() only; zero otherwise, including for a MessageTooLarge built through
  // the text constructor.
  std::size_t size_ = 0;
  std::size_t limit_ = 0;
};

}  // namespace kestrane::protocol
