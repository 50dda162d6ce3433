#pragma once

// What the send road tells the owner of connection requests about a
// message it settles, gives up on, or hears a failed verdict on: only the
// owner knows whether the message was a connection request this device
// sent, and only it raises connection_request_undeliverable. The module
// that owns them implements it; the core finds it through
// Module::connection_request_owner.

#include <string>
#include <string_view>

#include "core/message_id.h"

namespace kestrane::protocol {

class ConnectionRequestOwner {
 public:
  virtual ~ConnectionRequestOwner() = default;

  // A connection request sent under the id is still awaited (however old).
  virtual bool awaits_answer(const core::MessageId& id) const = 0;
  // Its acknowledgement arrived: the request is no longer awaited.
  virtual void request_acknowledged(const core::MessageId& id) = 0;
  // The road gave up on the message (evicted, past its lifetime, out of
  // retries, or its recipient unreachable): a request at most 1,800 s old
  // raises connection_request_undeliverable under `id_text` with `reason`.
  // Either way it is no longer awaited. True when the event was raised.
  virtual bool request_undeliverable(const core::MessageId& id, const std::string& id_text,
                                     std::string_view reason) = 0;
  // Any other failed verdict: a request older than 1,800 s is forgotten,
  // a younger one is still awaited.
  virtual void request_send_failed(const core::MessageId& id) = 0;
};

}  // namespace kestrane::protocol
