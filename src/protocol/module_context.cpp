#include "protocol/module_context.h"

#include "core/identifier.h"
#include "core/message_builder.h"
#include "protocol/mls_lock.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {

std::expected<core::MessageId, ProtocolError> ModuleContext::send_internal(const std::string& peer, std::string content,
                                                                           core::MessagePriority priority,
                                                                           InternalDelivery delivery) {
  return core_.send_internal_message(peer, std::move(content), priority, delivery);
}

const std::string& ModuleContext::local_user_id() const { return core_.local_user_id(); }

const peers::PeerDirectory& ModuleContext::peers() const { return core_.peers_; }

bool ModuleContext::is_blocked(const std::string& peer) const { return core_.peers_.is_blocked(peer); }

bool ModuleContext::is_encryption_capable(const std::string& peer) const {
  return core_.peers_.is_encryption_capable_peer(peer);
}

const std::unordered_map<std::string, std::uint64_t>& ModuleContext::known_peers() const {
  return core_.peers_.known_peers();
}

std::optional<bool> ModuleContext::reachable(const std::string& peer, core::TransportType kind) const {
  const std::optional<peers::ReachabilityRecord> r = core_.peers_.fresh_reachability(peer, kind, core_.env().monotonic_ns());
  if (!r) return std::nullopt;
  return r->present;
}

bool ModuleContext::any_transport_available(bool mesh_only) const { return core_.any_transport_available(mesh_only); }

void ModuleContext::emit(ProtocolEvent event) { core_.emit_event(std::move(event)); }

void ModuleContext::emit_or_defer(ProtocolEvent event) { core_.maybe_emit_event(std::move(event)); }

void ModuleContext::session_confirmed(const std::string& peer) { core_.fan_out_peer_edge(PeerEdge::Confirmed, peer); }

base::Env& ModuleContext::env() const { return core_.env(); }

const ProtocolConfig& ModuleContext::config() const { return core_.config(); }

persistence::PersistContext ModuleContext::persist_context() const { return core_.persist_context(); }

std::expected<void, ProtocolError> ModuleContext::with_mls(const std::function<void(mls::MlsManager&)>& call) const {
  if (!core_.has_mls()) return std::unexpected(ProtocolError::mls_not_initialized());
  auto guard = core_.lock_mls();
  if (!guard) return std::unexpected(ProtocolError::internal("MLS lock poisoned"));
  mls::MlsManager* manager = mls_manager_of(**guard);
  if (!manager) return std::unexpected(ProtocolError::mls_not_initialized());
  call(*manager);
  return {};
}

bool ModuleContext::forget_seen(const std::string& message_id) {
  if (!core_.dedup_->forget(message_id)) return false;
  core_.note_dedup_change();
  return true;
}

std::expected<void, ProtocolError> ModuleContext::send_deferred_delivery_ack(const std::string& sender,
                                                                             const std::string& message_id,
                                                                             core::TransportType received_via) {
  auto id = core::parse_message_id(message_id);
  if (!id) return std::unexpected(ProtocolError::invalid_argument(id.error().display()));
  auto from = core::UserId::parse(sender);
  if (!from) return std::unexpected(ProtocolError::invalid_argument(from.error().display()));
  auto local = core::UserId::parse(core_.local_user_id());
  if (!local) return std::unexpected(ProtocolError(std::move(local.error())));
  auto app_id = core::AppId::parse(core_.config().app_id);
  if (!app_id) return std::unexpected(ProtocolError(std::move(app_id.error())));
  // Only the sender, the id and the hop count of the held message count.
  core::MessageBuilder builder(std::move(*from), std::move(*local), std::move(*app_id));
  core::Message received = builder.build(core_.env());
  received.id = *id;
  received.hop_count = 0;
  return core_.send_delivery_ack(received, received_via);
}

std::expected<base::Bytes, ProtocolError> ModuleContext::invite_key_package(const std::string& peer) {
  return core_.services_.session->invite_key_package(peer);
}

void ModuleContext::invite_key_package_used(const std::string& peer) {
  core_.services_.session->invite_key_package_used(peer);
}

bool ModuleContext::takes_rich_payloads(const std::string& peer) const {
  return core_.services_.session->takes_rich_payloads(peer);
}

}  // namespace kestrane::protocol
