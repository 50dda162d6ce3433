/*
 * Builds the three kinds of ReliabilityError and renders them, prefixing an acknowledgement
 * timeout with fixed words and passing a limit text through unchanged.
 */
#include "protocol_api/error/reliability_error.h"

namespace kestrane::protocol {

ReliabilityError ReliabilityError::ack_timeout(std::string message_id) {
  return ReliabilityError(Kind::AckTimeout, std::move(message_id));
}

ReliabilityError ReliabilityError::limit_reached(std::string text) {
  return ReliabilityError(Kind::LimitReached, std::move(text));
}

ReliabilityError::ReliabilityError(core::CoreError error) : kind_(Kind::Core), core_(std::move(error)) {}

std::string ReliabilityError::display() const {
  switch (kind_) {
    case Kind::AckTimeout: return "ACK timeout for message " + text_;
    // Only the CoreError constructor sets this kind, and it fills core_ too.
    case Kind::Core: return "Core error: " + core_->display();
    case Kind::LimitReached: return text_;
  }
  return text_;
}

}  // namespace kestrane::protocol
