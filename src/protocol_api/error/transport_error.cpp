/*
 * Builds transport errors and gives each two forms: a sentence for display and an upper-case
 * category that leaves out the details. ProtocolError reads the category to tell a serialization
 * failure from a configuration one.
 */
#include "protocol_api/error/transport_error.h"

#include <fmt/format.h>

namespace kestrane::protocol {

TransportError::TransportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

TransportError::TransportError(core::CoreError error) : kind_(Kind::Core), core_(std::move(error)) {}

// The text stays empty and the numbers are kept apart: (5000, 4096) displays as "Message too
// large: 5000 bytes exceeds limit of 4096 bytes".
TransportError TransportError::message_too_large(std::size_t size, std::size_t limit) {
  TransportError e(Kind::MessageTooLarge, {});
  e.size_ = size;
  e.limit_ = limit;
  return e;
}

std::string TransportError::display() const {
  switch (kind_) {
    case Kind::NotAvailable: return "Transport not available: " + text_;
    case Kind::PeerNotReachable: return "Peer not reachable: " + text_;
    case Kind::SendFailed: return "Send failed: " + text_;
    case Kind::ReceiveFailed: return "Receive failed: " + text_;
    case Kind::Configuration: return "Configuration error: " + text_;
    case Kind::Serialization: return "Serialization error: " + text_;
    // core_ is tested because the public text constructor accepts Kind::Core as well and leaves it
    // empty; just the prefix is shown then.
    case Kind::Core: return "Core error: " + (core_ ? core_->display() : std::string());
    case Kind::MessageTooLarge:
      return fmt::format("Message too large: {} bytes exceeds limit of {} bytes", size_, limit_);
    case Kind::Crypto: return "Crypto error: " + text_;
    case Kind::Other: return text_;
  }
  return text_;
}

// Returns views of string literals, so they stay valid after the error is gone.
std::string_view TransportError::code() const {
  switch (kind_) {
    case Kind::NotAvailable: return "TRANSPORT_NOT_AVAILABLE";
    case Kind::PeerNotReachable: return "PEER_NOT_REACHABLE";
    case Kind::SendFailed: return "SEND_FAILED";
    case Kind::ReceiveFailed: return "RECEIVE_FAILED";
    case Kind::Configuration: return "CONFIGURATION_ERROR";
    case Kind::Serialization: return "SERIALIZATION_ERROR";
    case Kind::Core: return "CORE_ERROR";
    case Kind::MessageTooLarge: return "MESSAGE_TOO_LARGE";
    case Kind::Crypto: return "CRYPTO_ERROR";
    case Kind::Other: return "OTHER";
  }
  return "OTHER";
}

}  // namespace kestrane::protocol
