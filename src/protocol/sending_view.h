#pragma once

// The sending role a module takes: messages it builds and hands to the send
// road (internal control messages, sealed content, the host's application
// messages, the relay's own control content), the run state they need, and
// signing under the identity. Over the send road, the installation, the
// peer directory, the module registry's sealer and the shared state; every
// owner outlives the view. Runs under the handle's inner lock.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/identifier.h"
#include "core/message.h"
#include "core/message_id.h"
#include "core/message_priority.h"
#include "core/transport_type.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/message/internal_delivery.h"

namespace kestrane::base {
class Env;
}  // namespace kestrane::base

namespace kestrane::peers {
class PeerDirectory;
}  // namespace kestrane::peers

namespace kestrane::delivery {
class SendRoad;
struct PreparedRequest;
}  // namespace kestrane::delivery

namespace kestrane::protocol {

class Installation;
class ModuleRegistry;
class SharedStateCell;

class SendingView {
 public:
  SendingView(base::Env& env, const ProtocolConfig& config, delivery::SendRoad& send_road, Installation& installation,
              peers::PeerDirectory& peers, const ModuleRegistry& modules, SharedStateCell& shared)
      : env_(env), config_(config), send_road_(send_road), installation_(installation), peers_(peers),
        modules_(modules), shared_(shared) {}
  SendingView(const SendingView&) = delete;
  SendingView& operator=(const SendingView&) = delete;

  // A protocol-internal control message to the peer: built from the
  // install's factory, signed under the local identity (unsigned before MLS
  // is initialised), claimed against the outbound seen set and handed to the
  // transports. A reliable one awaits its acknowledgement and, when the
  // transport refuses it, is deferred to the outbox and the retry queue; a
  // transient one is neither. "Protocol not started" unless running; a
  // transport failure is not an error (the message is deferred).
  // `sealed_from`: what a sealed copy carries when only the library reads it
  // (a replication frame's marker), so the host hears no outcome of it.
  std::expected<core::MessageId, ProtocolError> send_internal(
      const std::string& peer, std::string content, core::MessagePriority priority,
      InternalDelivery delivery = InternalDelivery::Reliable,
      std::optional<std::string_view> sealed_from = std::nullopt);
  // The content sealed under the peer's confirmed one-to-one session, sent
  // as an ordinary message (no signature, no host event): claimed against
  // the outbound seen set and handed to the transports; when they refuse
  // it, deferred to the outbox, the neighbours and the retry queue.
  // "Protocol not started" unless running; "Session not ready" (nothing
  // queued) without a confirmed session.
  std::expected<core::MessageId, ProtocolError> send_sealed(const std::string& peer, std::string_view content);
  // An application message: its content prepared (plain, sealed, or queued
  // until the recipient's session confirms, when the queued id is the
  // answer), built from the install's factory with the request's reply and
  // app id, completed by `finish`, and handed to the transports (`forced`
  // alone when given). A sealed one awaiting its acknowledgement keeps its
  // plaintext for sealing again before a resend. `host_content` is what the
  // host's message_sent event carries.
  std::expected<core::MessageId, ProtocolError> send_application_message(
      const delivery::PreparedRequest& request, std::string_view host_content, std::optional<core::TransportType> forced,
      const std::function<void(core::Message&)>& finish);
  // Control content for the relay itself: signed, addressed to the local
  // user, claimed against the outbound seen set and handed to the Internet
  // transport alone, never deferred or retried. Its carrying id, or why it
  // was not sent ("Protocol not started", "Duplicate message", the
  // transport's own error).
  std::expected<core::MessageId, ProtocolError> send_to_relay(std::string content);
  // The delivery acknowledgement of a received message whose acknowledgement
  // was held until its content could be delivered (it keeps no hop count).
  std::expected<void, ProtocolError> send_deferred_delivery_ack(const std::string& sender,
                                                                const std::string& message_id,
                                                                core::TransportType received_via);

  // Nothing when running; "Protocol not started" otherwise, or the error of
  // a poisoned shared-state lock.
  std::expected<void, ProtocolError> require_running() const;
  // Whether the protocol is running (not stopped, not paused).
  bool running() const;

  // A new message to `recipient` from the install's factory, empty and
  // unsigned (its checks refuse a bad local id, recipient or app id).
  std::expected<core::Message, ProtocolError> new_outgoing_message(const std::string& recipient,
                                                                  std::optional<core::AppId> app_id);
  // A new message to `peer` from the install's factory, unsigned.
  std::expected<core::Message, ProtocolError> build_message(const std::string& peer, std::string content,
                                                            core::MessagePriority priority);
  // A new control message from the identity's address to `peer`, signed
  // under the identity (unsigned before MLS is initialised); not sent.
  std::expected<core::Message, ProtocolError> signed_control_message(const std::string& peer, std::string content,
                                                                     core::MessagePriority priority);
  // Adds the control signature under the identity, in the form the peer
  // announced; refused without MLS.
  std::expected<void, ProtocolError> sign_with_identity(core::Message& message);
  // The plaintext warning for a send in the clear, once per peer.
  void warn_plaintext_send_once(const std::string& peer);

 private:
  base::Env& env_;
  const ProtocolConfig& config_;
  delivery::SendRoad& send_road_;
  Installation& installation_;
  peers::PeerDirectory& peers_;
  const ModuleRegistry& modules_;
  SharedStateCell& shared_;
};

}  // namespace kestrane::protocol
