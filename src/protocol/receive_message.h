#pragma once

// The inbound road: the next application message addressed to the local
// user. Acknowledgements, duplicates, frames for others, control traffic,
// chunks and refused plaintext met on the way are consumed in the same call.

#include <optional>

#include "core/message.h"
#include "protocol/services.h"

namespace kestrane::protocol {

class ProtocolCore;

inline constexpr const char* kReceiveTarget = "kestrane::protocol::receive";

// Never fails: a failure is logged and skips one message or returns nothing.
// The caller holds the core exclusively.
std::optional<core::Message> receive_message(ProtocolCore& core);

// The receive road as the core's inbound service.
class InboundPipeline final : public ReceiveServices {
 public:
  // core-own procedure: the receive road runs over the whole core.
  explicit InboundPipeline(ProtocolCore& core) : core_(core) {}
  std::optional<core::Message> receive_message() override { return protocol::receive_message(core_); }

 private:
  ProtocolCore& core_;
};

}  // namespace kestrane::protocol
