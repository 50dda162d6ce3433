/*
 * Turns module requests into messages and passes them to the send road, which does the transport
 * work. Internal and sealed sends go straight through; application messages are prepared, built
 * and completed here first, and relay content is built and signed here. The view reads the run
 * state under the shared lock and releases that lock before calling the road.
 */
#include "protocol/sending_view.h"

#include <utility>
#include <variant>

#include "base/env.h"
#include "core/message_builder.h"
#include "delivery/prepared_content.h"
#include "delivery/send_road.h"
#include "peers/peer_directory.h"
#include "protocol/control_signing.h"
#include "protocol/installation.h"
#include "protocol/shared_state.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/sealer.h"

namespace kestrane::protocol {

std::expected<core::MessageId, ProtocolError> SendingView::send_internal(const std::string& peer, std::string content,
                                                                         core::MessagePriority priority,
                                                                         InternalDelivery delivery,
                                                                         std::optional<std::string_view> sealed_from) {
  return send_road_.send_internal(peer, std::move(content), priority, delivery, sealed_from);
}

std::expected<core::MessageId, ProtocolError> SendingView::send_sealed(const std::string& peer,
                                                                       std::string_view content) {
  return send_road_.send_sealed(peer, content);
}

// The sealer learns of the recipient before the content is prepared, so it knows the host's choice
// even when preparation then fails or queues. After that a message is built, completed and sent,
// and an error ends the sequence.
std::expected<core::MessageId, ProtocolError> SendingView::send_application_message(
    const delivery::PreparedRequest& request, std::string_view host_content, std::optional<core::TransportType> forced,
    const std::function<void(core::Message&)>& finish) {
  // The host's own message: its recipient is a peer it chose.
  if (Sealer* sessions = modules_.sealer()) sessions->host_chose_peer(request.recipient);
  delivery::SendRoad& road = send_road_;
  auto prepared = road.prepare(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Queued content has no message yet: its id is the answer, `finish` is not called, and `forced`
  // and `host_content` go unused.
  if (const auto* queued = std::get_if<delivery::PreparedContent::Queued>(&prepared->value)) return queued->id;

  auto message = road.build_outgoing_message(request.recipient,
                                              std::move(std::get<delivery::PreparedContent::Content>(prepared->value).text),
                                              request.priority, request.reply_to, request.app_id);
  if (!message) return std::unexpected(std::move(message.error()));
  // Runs between build and send, so what `finish` changes is in the message the transports get. An
  // empty function is skipped, since calling it would throw.
  if (finish) finish(*message);
  // The transport choice is a callable over this call's locals by reference, so it must run before
  // this method returns.
  return road.send_keeping_origin(*message, request, [&] {
    if (forced) return road.send_via_forced_transport(*message, host_content, *forced);
    return road.send_via_direct_link(*message, host_content);
  });
}

std::expected<core::MessageId, ProtocolError> SendingView::send_to_relay(std::string content) {
  // running() also gives false on a poisoned lock, so that case shows up here as "Protocol not
  // started", where require_running() would return the lock's error.
  if (!running()) return std::unexpected(ProtocolError::not_started());
  auto message =
      signed_control_message(installation_.local_user_id(), std::move(content), core::MessagePriority::Medium);
  if (!message) return std::unexpected(std::move(message.error()));
  return send_road_.send_to_relay(*message);
}

// Rebuilds enough of the held message to acknowledge it, in its original direction: for a message
// from A to B, run on B, the sender is A and the recipient B. A malformed `sender` or `message_id`
// is an invalid argument; a bad local id or app id keeps its own error.
std::expected<void, ProtocolError> SendingView::send_deferred_delivery_ack(const std::string& sender,
                                                                           const std::string& message_id,
                                                                           core::TransportType received_via) {
  auto id = core::parse_message_id(message_id);
  if (!id) return std::unexpected(ProtocolError::invalid_argument(id.error().display()));
  auto from = core::UserId::parse(sender);
  if (!from) return std::unexpected(ProtocolError::invalid_argument(from.error().display()));
  auto local = core::UserId::parse(installation_.local_user_id());
  if (!local) return std::unexpected(ProtocolError(std::move(local.error())));
  auto app_id = core::AppId::parse(config_.app_id);
  if (!app_id) return std::unexpected(ProtocolError(std::move(app_id.error())));
  // Only the sender, the id and the hop count of the held message count.
  core::MessageBuilder builder(std::move(*from), std::move(*local), std::move(*app_id));
  core::Message received = builder.build(env_);
  // The built message does not carry the held message's id. Without this replacement the
  // acknowledgement would not match what the sender is waiting on.
  received.id = *id;
  received.hop_count = 0;
  return send_road_.send_delivery_ack(received, received_via);
}

std::expected<void, ProtocolError> SendingView::require_running() const {
  auto g = shared_.lock();
  if (!g) return std::unexpected(std::move(g.error()));
  if ((*g)->run_state != RunState::Running) return std::unexpected(ProtocolError::not_started());
  return {};
}

bool SendingView::running() const {
  auto g = shared_.lock();
  // The guard is tested first: a poisoned lock yields no state to read and counts as not running.
  return g && (*g)->run_state == RunState::Running;
}

std::expected<core::Message, ProtocolError> SendingView::new_outgoing_message(const std::string& recipient,
                                                                             std::optional<core::AppId> app_id) {
  return send_road_.build_outgoing_message(recipient, std::string(), core::MessagePriority::Medium, std::nullopt,
                                           std::move(app_id));
}

std::expected<core::Message, ProtocolError> SendingView::build_message(const std::string& peer, std::string content,
                                                                      core::MessagePriority priority) {
  return send_road_.build_outgoing_message(peer, std::move(content), priority, std::nullopt, std::nullopt);
}

std::expected<core::Message, ProtocolError> SendingView::signed_control_message(const std::string& peer,
                                                                               std::string content,
                                                                               core::MessagePriority priority) {
  auto message = send_road_.build_outgoing_message(peer, std::move(content), priority, std::nullopt, std::nullopt);
  if (!message) return std::unexpected(std::move(message.error()));
  // The signature binds the identity's address, which the factory may not name yet.
  auto sender = core::UserId::create(installation_.local_user_id());
  if (!sender) return std::unexpected(ProtocolError(std::move(sender.error())));
  // Must come before signing: changing the sender afterwards would leave a signature over the old
  // address.
  message->sender = std::move(*sender);
  if (auto signed_ok = sign_control_message(*message, installation_, peers_, modules_.sealer()); !signed_ok)
    return std::unexpected(signed_ok.error());
  return std::move(*message);
}

std::expected<void, ProtocolError> SendingView::sign_with_identity(core::Message& message) {
  // Checked first because signing before MLS is up leaves a message unsigned, as
  // signed_control_message() allows, while this method must give a signature or an error.
  if (!installation_.has_mls()) return std::unexpected(ProtocolError::mls_not_initialized());
  return sign_control_message(message, installation_, peers_, modules_.sealer());
}

void SendingView::warn_plaintext_send_once(const std::string& peer) { send_road_.warn_plaintext_send_once(peer); }

}  // namespace kestrane::protocol
