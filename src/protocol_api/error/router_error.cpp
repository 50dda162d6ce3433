/*
 * Constructs the router errors that carry data and renders every kind, delegating to the wrapped
 * error's own display where there is one.
 */
#include "protocol_api/error/router_error.h"

namespace kestrane::protocol {

RouterError RouterError::other(std::string text) {
  RouterError e(Kind::Other);
  e.text_ = std::move(text);
  return e;
}

RouterError::RouterError(TransportError error) : kind_(Kind::Transport), transport_(std::move(error)) {}

RouterError::RouterError(core::CoreError error) : kind_(Kind::Core), core_(std::move(error)) {}

std::string RouterError::display() const {
  switch (kind_) {
    case Kind::NoTransportAvailable: return "No transport available";
    case Kind::NoRelayAvailable: return "No relay available";
    // transport_ is filled by the one constructor that sets this kind, so the dereference needs no
    // check; core_ below follows the same rule.
    case Kind::Transport: return "Transport error: " + transport_->display();
    case Kind::Core: return "Core error: " + core_->display();
    case Kind::Other: return text_;
  }
  return text_;
}

}  // namespace kestrane::protocol
