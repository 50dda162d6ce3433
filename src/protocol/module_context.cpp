#include "protocol/module_context.h"

#include "base/log.h"
#include "protocol/mls_lock.h"
#include "protocol/protocol_core.h"
#include "protocol/send_pipeline.h"
#include "protocol/transport_handoff.h"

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

// --- Sealed one-to-one content.
std::expected<core::MessageId, ProtocolError> ModuleContext::send_sealed(const std::string& peer,
                                                                         std::string_view content) {
  auto state = core_.run_state();
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state != RunState::Running) return std::unexpected(ProtocolError::not_started());
  if (!core_.has_mls()) return std::unexpected(ProtocolError::mls_not_initialized());
  auto sealed = core_.services_.session->seal_for_recipient(peer, content, true);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto built = core_.messages_.new_message(peer, std::move(*sealed), core::MessagePriority::Medium, std::nullopt,
                                           std::nullopt);
  if (!built) return std::unexpected(ProtocolError(std::move(built.error())));
  const core::Message& message = *built;
  const std::string id_text = core::display_message_id(message.id);
  if (core_.dedup_->contains(id_text)) return std::unexpected(ProtocolError::internal(kDuplicateMessage));
  core_.dedup_->check_and_record_outbound(id_text);
  const std::optional<TransportType> previous = core_.transports_.last_transport();
  auto sent = core_.sender_->send(message);
  const std::optional<TransportType> current = core_.transports_.last_transport();
  if (sent) {
    if (auto r = core_.hand_unreachable_to_neighbors(message, current); !r) return std::unexpected(std::move(r.error()));
    return message.id;
  }
  core_.defer_after_send_error(message, current ? current : previous);
  KLOG_DEBUG(kSendTarget, "Sealed module content deferred to the outbox", {"message_id", id_text},
             {"recipient", peer}, {"error", sent.error().display()});
  return message.id;
}

}  // namespace kestrane::protocol
