#pragma once

// The send pipeline's outbox rules: admitting a message that awaits its
// acknowledgement (evicting the oldest when full), recording each send and
// registering the pending acknowledgement. The rules are the core's own
// (ProtocolCore::enforce_outbox_capacity and its siblings, defined in
// send_pipeline.cpp); SendPipeline is the send hooks the core runs with
// unless a test installs others.

#include <cstdint>
#include <expected>
#include <optional>

#include "core/message.h"
#include "protocol/services.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

inline constexpr const char* kSendTarget = "kestrane::protocol::send";
inline constexpr const char* kOutboxCapacityExceeded = "Outbox capacity exceeded";

class ProtocolCore;

class SendPipeline : public SendServices {
 public:
  explicit SendPipeline(ProtocolCore& core) : core_(core) {}
  void enforce_outbox_capacity(const core::Message& message) override;
  std::expected<bool, ProtocolError> register_pending_ack(const core::Message& message) override;
  void record_outbox_entry(const core::Message& message, std::optional<TransportType> transport,
                           std::uint32_t attempt_count) override;
  std::expected<void, ProtocolError> flush_pending_messages(const std::string& peer) override;

 private:
  ProtocolCore& core_;
};

}  // namespace kestrane::protocol
