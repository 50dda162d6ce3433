#include "session/core_session_layer.h"

#include "base/log.h"
#include "session/control_signing.h"

namespace kestrane::session {
namespace {

constexpr const char* kCoreSessionLayerTarget = "kestrane::protocol";

}  // namespace

CoreSessionLayer::CoreSessionLayer(protocol::ProtocolCore& core)
    : core_(core), manager_(ctx_, core.env(), *this, SessionSettings::from_config(core.config())) {
  ctx_.env = &core.env();
  refresh_context();
}

std::shared_ptr<CoreSessionLayer> CoreSessionLayer::install(protocol::ProtocolCore& core) {
  auto layer = std::make_shared<CoreSessionLayer>(core);
  core.services().session = layer;
  return layer;
}

void CoreSessionLayer::refresh_context() {
  // The stores arrive with MLS initialisation, after the layer is built.
  ctx_.state_store = core_.protocol_state_store().get();
  ctx_.secure_store = core_.mls_store().get();
  ctx_.record_key = core_.record_key();
}

SessionManager& CoreSessionLayer::sessions() {
  refresh_context();
  return manager_;
}

std::expected<void, protocol::ProtocolError> CoreSessionLayer::process_welcome_retries(protocol::ProtocolCore&) {
  return sessions().process_welcome_retries();
}

std::optional<std::int64_t> CoreSessionLayer::expire_pending_sessions(protocol::ProtocolCore&, std::int64_t now_ms) {
  auto state = core_.run_state();
  sessions().pending().expire(now_ms, state && *state == protocol::RunState::Running);
  return manager_.pending().earliest_deadline_ms();
}

std::expected<bool, protocol::ProtocolError> CoreSessionLayer::clear_stale_session_state(protocol::ProtocolCore&,
                                                                                        const std::string& peer) {
  return sessions().establishment().clear_stale_session_state(peer);
}

void CoreSessionLayer::handle_key_package(protocol::ProtocolCore&, const std::string& sender, std::string_view body,
                                          bool is_signed, std::optional<std::uint64_t> signed_timestamp) {
  // A timestamp comes with a signature whose form covers it and whose age
  // admission checked.
  const std::int64_t frame_time = signed_timestamp ? static_cast<std::int64_t>(*signed_timestamp) : 0;
  sessions().handle_key_package(sender, body, is_signed, signed_timestamp.has_value(), frame_time);
}

void CoreSessionLayer::handle_session_welcome(protocol::ProtocolCore&, const std::string& sender,
                                              std::string_view body) {
  sessions().handle_session_welcome(sender, body);
}

protocol::DispatchOutcome CoreSessionLayer::handle_encrypted_message(protocol::ProtocolCore&, const std::string& sender,
                                                                     std::string_view body,
                                                                     const core::Message& message,
                                                                     std::uint8_t transport_code) {
  std::optional<core::TransportType> via;
  if (transport_code <= static_cast<std::uint8_t>(core::TransportType::Nostr)) {
    via = static_cast<core::TransportType>(transport_code);
  }
  auto result = sessions().handle_encrypted_message(sender, body, message, via);
  switch (result.outcome) {
    case DispatchOutcome::Handled: return protocol::DispatchOutcome::consumed();
    case DispatchOutcome::Rejected: return protocol::DispatchOutcome::rejected();
    case DispatchOutcome::NotAcknowledged: return protocol::DispatchOutcome::undecryptable();
    case DispatchOutcome::Decrypted: return protocol::DispatchOutcome::decrypted(std::move(result.plaintext));
  }
  return protocol::DispatchOutcome::consumed();
}

std::expected<bool, protocol::ProtocolError> CoreSessionLayer::has_mls_session(protocol::ProtocolCore&,
                                                                              const std::string& peer) {
  return has_mls_session(std::string_view(peer));
}

std::expected<void, protocol::ProtocolError> CoreSessionLayer::sign_control_message(protocol::ProtocolCore& core,
                                                                                   core::Message& message) {
  if (!core.has_mls()) return std::unexpected(protocol::ProtocolError::mls_not_initialized());
  return sign_control_message(message);
}

std::expected<void, protocol::ProtocolError> CoreSessionLayer::sign_control_message(core::Message& message) {
  if (!core_.has_mls()) {
    KLOG_DEBUG(kCoreSessionLayerTarget, "MLS not initialized — sending unsigned control message");
    return {};
  }
  const bool v2 = message.recipient.as_str() == local_user_id() || manager_.is_ctrl_v2_peer(message.recipient.as_str());
  std::expected<void, protocol::ProtocolError> signed_ok;
  auto ran = with_mls([&](mls::MlsManager& m) { signed_ok = sign_control_message_with_identity(message, m, v2); });
  if (!ran) {
    KLOG_ERROR(kCoreSessionLayerTarget, "MLS lock poisoned — cannot sign control message", {"error", ran.error().display()});
    return std::unexpected(protocol::ProtocolError::internal("MLS lock poisoned — cannot sign control message: " +
                                                             ran.error().display()));
  }
  return signed_ok;
}

std::expected<bool, protocol::ProtocolError> CoreSessionLayer::has_mls_session(std::string_view peer) {
  if (!core_.has_mls()) return false;
  std::optional<mls::MlsResult<bool>> has;
  if (auto ran = with_mls([&](mls::MlsManager& m) { has.emplace(m.has_session(peer)); }); !ran) {
    return std::unexpected(ran.error());
  }
  if (!*has) return std::unexpected(protocol::ProtocolError(mls::to_protocol_error(has->error())));
  return **has;
}

void CoreSessionLayer::deliver_event(protocol::ProtocolEvent event) { core_.emit_event(std::move(event)); }

void CoreSessionLayer::retire_message(const core::MessageId& id) { (void)core_.retire_message(id); }

std::expected<void, protocol::ProtocolError> CoreSessionLayer::with_mls(
    const std::function<void(mls::MlsManager&)>& call) {
  if (!core_.has_mls()) return std::unexpected(protocol::ProtocolError::mls_not_initialized());
  auto guard = core_.lock_mls();
  if (!guard) return std::unexpected(protocol::ProtocolError::internal("MLS lock poisoned"));
  auto* manager = dynamic_cast<mls::MlsManager*>((*guard)->get());
  if (!manager) return std::unexpected(protocol::ProtocolError::mls_not_initialized());
  call(*manager);
  return {};
}

const std::string& CoreSessionLayer::local_user_id() const {
  // After MLS initialisation the identity's address is the user id; it is
  // read once, so that no caller takes the MLS lock a second time.
  if (identity_known_) return local_user_id_;
  local_user_id_ = core_.local_user_id();
  if (core_.has_mls()) {
    if (auto guard = core_.lock_mls(); guard) {
      if (auto* m = dynamic_cast<mls::MlsManager*>((*guard)->get())) {
        local_user_id_ = m->user_id();
        identity_known_ = true;
      }
    }
  }
  return local_user_id_;
}

bool CoreSessionLayer::is_blocked(std::string_view peer) const { return core_.is_blocked(std::string(peer)); }

void CoreSessionLayer::mark_encryption_capable(std::string_view peer) {
  (void)core_.mark_encryption_capable(std::string(peer));
}

std::expected<void, protocol::ProtocolError> CoreSessionLayer::flush_pending_messages(std::string_view peer) {
  return core_.services().send->flush_pending_messages(core_, std::string(peer));
}

void CoreSessionLayer::drain_pending_decrypt(std::string_view) {}

std::expected<core::Message, protocol::ProtocolError> CoreSessionLayer::signed_control_message(
    std::string_view peer, std::string content, core::MessagePriority priority) {
  auto message = core_.messages().new_message(peer, std::move(content), priority, std::nullopt, std::nullopt);
  if (!message) return std::unexpected(protocol::ProtocolError(std::move(message.error())));
  // The signature binds the identity's address: the message must name it
  // as its sender even where the factory still knows the configured id.
  auto sender = core::UserId::create(local_user_id());
  if (!sender) return std::unexpected(protocol::ProtocolError(std::move(sender.error())));
  message->sender = std::move(*sender);
  if (auto signed_ok = sign_control_message(*message); !signed_ok) return std::unexpected(signed_ok.error());
  return std::move(*message);
}

bool CoreSessionLayer::any_transport_available() {
  for (auto kind : core_.transports().active_transports()) {
    auto link = core_.transports().get_transport(kind);
    if (link && link->status() == protocol::TransportStatus::Available) return true;
  }
  return false;
}

void CoreSessionLayer::queue_pending_decrypt(std::string_view sender, const core::Message& message,
                                             std::optional<core::TransportType>) {
  KLOG_DEBUG(kCoreSessionLayerTarget, "No pending-decryption queue yet; the unacknowledged message will be resent",
             {"sender", std::string(sender)}, {"message_id", message.id.to_string()});
}

void CoreSessionLayer::handle_sync_frame(std::string_view, std::string_view) {}

std::expected<std::optional<core::TransportType>, protocol::ProtocolError> CoreSessionLayer::send(
    const core::Message& message) {
  if (auto sent = core_.sender().send(message); !sent) return std::unexpected(sent.error());
  return std::optional<core::TransportType>{};
}

}  // namespace kestrane::session
