#pragma once

// Presence updates, typing indicators, read receipts and connection
// requests: the signals between two users that are not messages. The
// module owns their markers, the table of connection requests this device
// sent, and the rules over both; the send road tells it what became of a
// request it carried (protocol_api/ports/connection_request_owner.h). It is
// made over the views it takes (`SignalsViews`); the C layer calls the
// host's sends on it under the handle's inner lock.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "core/message_id.h"
#include "core/presence_status.h"
#include "base/env.h"
#include "protocol/events_view.h"
#include "protocol/peer_facts_view.h"
#include "protocol/sending_view.h"
#include "protocol/sessions_view.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/module.h"
#include "protocol_api/ports/connection_request_owner.h"
#include "signals/connection_requests.h"

namespace kestrane::protocol {
class ModuleContext;
}  // namespace kestrane::protocol

namespace kestrane::signals {

// The views the module takes; each outlives the module.
struct SignalsViews {
  protocol::SendingView& sending;
  protocol::PeerFactsView& peer_facts;
  protocol::EventsView& events;
  protocol::SessionsView& sessions;

  static SignalsViews from(protocol::ModuleContext& context);
};

class SignalsModule final : public protocol::Module, public protocol::ConnectionRequestOwner {
 public:
  SignalsModule(base::Env& env, SignalsViews views) : env_(env), views_(views) {}
  SignalsModule(const SignalsModule&) = delete;
  SignalsModule& operator=(const SignalsModule&) = delete;

  std::string_view name() const override { return "signals"; }
  std::span<const protocol::MarkerClaim> markers() const override;
  protocol::DispatchOutcome receive(const protocol::Inbound& inbound) override;
  protocol::ConnectionRequestOwner* connection_request_owner() override { return this; }

  // --- The host's sends (peer_signal_sends.cpp, connection_request_sends.cpp);
  // each returns the id of the control message sent.
  // Receipts and connection requests are acknowledged and retried like any
  // message; presence and typing go once.
  std::expected<core::MessageId, protocol::ProtocolError> send_read_receipt(
      const std::string& recipient, const std::vector<std::string>& message_ids);
  std::expected<core::MessageId, protocol::ProtocolError> send_presence_update(const std::string& recipient,
                                                                               core::PresenceStatus status);
  std::expected<core::MessageId, protocol::ProtocolError> send_typing_indicator(const std::string& recipient,
                                                                                const std::string& conversation_id,
                                                                                bool is_typing);
  std::expected<core::MessageId, protocol::ProtocolError> send_connection_request(
      const std::string& recipient, const std::string& sender_name, const std::optional<base::Bytes>& key_package,
      const std::optional<std::string>& initial_message);
  std::expected<core::MessageId, protocol::ProtocolError> accept_connection_request(
      const std::string& requester, const std::string& accepted_by_name, const std::optional<base::Bytes>& key_package);
  std::expected<core::MessageId, protocol::ProtocolError> cancel_connection_request(const std::string& recipient);
  std::expected<core::MessageId, protocol::ProtocolError> reject_connection_request(const std::string& requester);

  // --- What the send road reports of a connection request.
  bool awaits_answer(const core::MessageId& id) const override;
  void request_acknowledged(const core::MessageId& id) override;
  bool request_undeliverable(const core::MessageId& id, const std::string& id_text, std::string_view reason) override;
  void request_send_failed(const core::MessageId& id) override;

  // The connection requests sent and still awaited.
  const ConnectionRequests& connection_requests() const { return requests_; }
  ConnectionRequests& connection_requests() { return requests_; }

 private:
  base::Env& env_;
  SignalsViews views_;
  ConnectionRequests requests_;
};

}  // namespace kestrane::signals
