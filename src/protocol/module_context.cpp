#include "protocol/module_context.h"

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

// --- Nostr discovery.

MlsStorage* ModuleContext::secure_store() const { return core_.mls_store().get(); }

bool ModuleContext::running() const {
  auto state = core_.run_state();
  return state && *state == RunState::Running;
}

DispatchOutcome ModuleContext::dispatch_found_control(core::Message message, core::TransportType kind) {
  // Named as its own link peer: admission then checks only the signature and
  // the sender's address binding.
  message.transport_peer_id = message.sender.as_str();
  return core_.dispatch_control_message(message, static_cast<std::uint8_t>(kind));
}

std::vector<std::string> ModuleContext::peers_awaiting_session() const {
  std::vector<std::string> peers;
  for (const auto& [peer, queued] : core_.pending_session_queues_.lists())
    if (!queued.empty()) peers.push_back(peer);
  return peers;
}

bool ModuleContext::seen(std::string_view message_id) const { return core_.dedup_->contains(message_id); }

std::expected<core::Message, ProtocolError> ModuleContext::signed_control_message(const std::string& peer,
                                                                                 std::string content,
                                                                                 core::MessagePriority priority) {
  auto message = core_.build_outgoing_message(peer, std::move(content), priority, std::nullopt, std::nullopt);
  if (!message) return std::unexpected(std::move(message.error()));
  // The signature binds the identity's address, which the factory may not name yet.
  auto sender = core::UserId::create(core_.local_user_id());
  if (!sender) return std::unexpected(ProtocolError(std::move(sender.error())));
  message->sender = std::move(*sender);
  if (auto signed_ok = core_.sign_control_message(*message); !signed_ok) return std::unexpected(signed_ok.error());
  return std::move(*message);
}

}  // namespace kestrane::protocol
