#include "protocol/module_context.h"

#include "base/log.h"
#include "core/identifier.h"
#include "core/message_builder.h"
#include "protocol/mls_lock.h"
#include "protocol/protocol_core.h"
#include "protocol/media_descriptors.h"
#include "delivery/outbox.h"
#include "persistence/media_descriptor_records.h"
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

void ModuleContext::emit(ProtocolEvent event) { core_.events_.emit(std::move(event)); }

void ModuleContext::emit_or_defer(ProtocolEvent event) { core_.events_.emit_or_defer(std::move(event)); }

void ModuleContext::session_confirmed(const std::string& peer) { core_.fan_out_peer_edge(PeerEdge::Confirmed, peer); }

base::Env& ModuleContext::env() const { return core_.env(); }

const ProtocolConfig& ModuleContext::config() const { return core_.config(); }

persistence::PersistContext ModuleContext::persist_context() const { return core_.persist_context(); }

std::expected<void, ProtocolError> ModuleContext::with_mls(const std::function<void(mls::MlsManager&)>& call) const {
  if (!core_.has_mls()) return std::unexpected(ProtocolError::mls_not_initialized());
  auto guard = core_.lock_mls();
  if (!guard) return std::unexpected(ProtocolError::internal("MLS lock poisoned"));
  mls::MlsManager* manager = (*guard)->get();
  if (!manager) return std::unexpected(ProtocolError::mls_not_initialized());
  call(*manager);
  return {};
}

DocumentCarrier* ModuleContext::document_carrier() const { return core_.modules_.document_carrier(); }

CarriedTransferReceiver* ModuleContext::carried_transfer_receiver() const {
  return core_.modules_.carried_transfer_receiver();
}

// --- Sealed one-to-one content.
std::expected<core::MessageId, ProtocolError> ModuleContext::send_sealed(const std::string& peer,
                                                                         std::string_view content) {
  auto state = core_.run_state();
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state != RunState::Running) return std::unexpected(ProtocolError::not_started());
  if (!core_.has_mls()) return std::unexpected(ProtocolError::mls_not_initialized());
  Sealer* sessions = core_.sealer();
  if (!sessions) return std::unexpected(ProtocolError::session_not_ready(EstablishmentState::NoKeyPackage));
  auto sealed = sessions->seal_for_recipient(peer, content, true);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto built = core_.messages_.new_message(peer, std::move(*sealed), core::MessagePriority::Medium, std::nullopt,
                                           std::nullopt);
  if (!built) return std::unexpected(ProtocolError(std::move(built.error())));
  const core::Message& message = *built;
  const std::string id_text = core::display_message_id(message.id);
  if (core_.dedup_->contains(id_text)) return std::unexpected(ProtocolError::internal(kDuplicateMessage));
  core_.dedup_->check_and_record_outbound(id_text);
  // The plaintext stays beside the message: its outbox entry keeps it for a
  // fresh seal on retry, and a hand-off reads its custody class from it.
  core::PendingMessage origin;
  origin.message_id = message.id;
  origin.content = std::string(content);
  origin.priority = message.priority;
  core_.send_road_.put_pending_message(message.id, std::move(origin));
  const std::optional<TransportType> previous = core_.transports_.last_transport();
  auto sent = core_.sender_->send(message);
  const std::optional<TransportType> current = core_.transports_.last_transport();
  if (sent) {
    auto r = core_.hand_unreachable_to_neighbors(message, current);
    core_.send_road_.drop_pending_message(message.id);
    if (!r) return std::unexpected(std::move(r.error()));
    return message.id;
  }
  core_.defer_after_send_error(message, current ? current : previous);
  core_.send_road_.drop_pending_message(message.id);
  KLOG_DEBUG(delivery::kSendTarget, "Sealed module content deferred to the outbox", {"message_id", id_text},
             {"recipient", peer}, {"error", sent.error().display()});
  return message.id;
}

}  // namespace kestrane::protocol

// --- File and media transfer.
namespace kestrane::protocol {

std::expected<core::Message, ProtocolError> ModuleContext::new_outgoing_message(const std::string& recipient,
                                                                               std::optional<core::AppId> app_id) {
  auto built = core_.messages_.new_message(recipient, std::string(), core::MessagePriority::Medium, std::nullopt,
                                           std::move(app_id));
  if (!built) return std::unexpected(ProtocolError(std::move(built.error())));
  return std::move(*built);
}

std::expected<void, ProtocolError> ModuleContext::send_chunk_message(const core::Message& message,
                                                                     core::TransportType kind) {
  const std::string id_text = core::display_message_id(message.id);
  if (core_.dedup_->contains(id_text)) return std::unexpected(ProtocolError::internal(kDuplicateMessage));
  core_.dedup_->check_and_record_outbound(id_text);
  auto sent = core_.sender_->send_via(message, kind);
  if (sent) {
    core_.transports_.router().record_success(kind);
    return core_.hand_unreachable_to_neighbors(message, kind);
  }
  core_.transports_.router().record_failure(kind);
  core_.defer_after_send_error(message, kind);
  return {};
}

std::size_t ModuleContext::chunk_outbox_room() const {
  const std::size_t held = core_.send_road_.outbox().chunk_outbox().size();
  return held >= delivery::kChunkOutboxCapacity ? 0 : delivery::kChunkOutboxCapacity - held;
}

std::vector<core::TransportType> ModuleContext::available_carriers() const {
  std::vector<core::TransportType> kinds;
  for (core::TransportType kind : core_.transports_.active_transports()) {
    auto t = core_.transports_.get_transport(kind);
    if (t && t->status() == TransportStatus::Available) kinds.push_back(kind);
  }
  return kinds;
}

std::optional<core::TransportType> ModuleContext::last_used_transport() const {
  return core_.transports_.last_transport();
}

bool ModuleContext::linked_over_wifi_direct(const std::string& peer) const {
  return core_.sender_->direct_link_transport(peer) == core::TransportType::WifiDirect;
}

std::expected<bool, ProtocolError> ModuleContext::session_ready(const std::string& peer) {
  Sealer* sessions = core_.sealer();
  if (!sessions) return false;
  return sessions->clear_stale_session_state(peer);
}

ProtocolError ModuleContext::kick_session_establishment(const std::string& peer) {
  // Sealing nothing under a session that is not confirmed starts or advances
  // its establishment and names the state it is in.
  Sealer* sessions = core_.sealer();
  if (!sessions) return ProtocolError::session_not_ready(EstablishmentState::NoKeyPackage);
  auto sealed = sessions->seal_for_recipient(peer, std::string_view(), core_.config().encryption.require_encryption);
  if (!sealed) return sealed.error();
  return ProtocolError::session_not_ready(EstablishmentState::SessionPending);
}

bool ModuleContext::peer_takes_rich_payloads(const std::string& peer) const {
  Sealer* sessions = core_.sealer();
  return sessions && sessions->takes_rich_payloads(peer);
}

bool ModuleContext::plaintext_receive_allowed(const std::string& peer) { return core_.plaintext_receive_allowed(peer); }

void ModuleContext::warn_plaintext_send_once(const std::string& peer) { core_.warn_plaintext_send_once(peer); }

void ModuleContext::warn_plaintext_rejected_once(const std::string& peer, const std::string& reason) {
  core_.warn_plaintext_rejected_once(peer, reason);
}

void ModuleContext::emit_security_warning_once(const std::string& peer, SecurityWarningKind kind, std::string detail) {
  core_.emit_security_warning_once(peer, kind, std::move(detail));
}

void ModuleContext::confirm_session_by_decrypt(const std::string& peer) {
  if (Sealer* sessions = core_.sealer()) sessions->confirm_session_by_proof(peer, "media_chunk_decrypted");
}

void ModuleContext::hold_until_session(const std::string& peer, const core::Message& message,
                                       std::optional<core::TransportType> received_via) {
  core_.persist_pending_decrypt_entry(peer, message, received_via);
}

std::optional<core::MediaTransferDescriptor> ModuleContext::media_descriptor(const std::string& file_id) const {
  const auto& table = core_.media_descriptors_;
  if (auto it = table.find(file_id); it != table.end()) return it->second;
  return std::nullopt;
}

std::vector<core::MediaTransferDescriptor> ModuleContext::media_descriptors() const {
  std::vector<core::MediaTransferDescriptor> out;
  for (const auto& [id, d] : core_.media_descriptors_) out.push_back(d);
  return out;
}

void ModuleContext::persist_media_descriptor(const core::MediaTransferDescriptor& descriptor) {
  core_.media_descriptors_.insert_or_assign(descriptor.file_id, descriptor);
  persistence::persist_media_descriptor(core_.persist_context(), descriptor);
}

void ModuleContext::clear_media_descriptor(const std::string& file_id) {
  protocol::clear_media_descriptor(core_.media_descriptors_, core_.persist_context(), file_id);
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
  for (const auto& [peer, queued] : core_.send_road_.pending_sessions().lists())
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

std::expected<core::MessageId, ProtocolError> ModuleContext::send_to_relay(std::string content) {
  if (!running()) return std::unexpected(ProtocolError::not_started());
  auto message = signed_control_message(core_.local_user_id(), std::move(content), core::MessagePriority::Medium);
  if (!message) return std::unexpected(std::move(message.error()));
  const std::string id = core::display_message_id(message->id);
  if (core_.dedup_->contains(id)) return std::unexpected(ProtocolError::internal(kDuplicateMessage));
  core_.dedup_->check_and_record_outbound(id);
  if (auto sent = core_.sender_->send_via(*message, core::TransportType::Internet); !sent)
    return std::unexpected(std::move(sent.error()));
  return message->id;
}

bool ModuleContext::internet_relay_available() const { return core_.internet_relay_available(); }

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
  if (Sealer* sessions = core_.sealer()) return sessions->invite_key_package(peer);
  return std::unexpected(
      ProtocolError::with_text(ProtocolError::Kind::NoKeyPackage, "No key package available for recipient: " + peer));
}

void ModuleContext::invite_key_package_used(const std::string& peer) {
  if (Sealer* sessions = core_.sealer()) sessions->invite_key_package_used(peer);
}

GroupSpaces* ModuleContext::group_spaces() const { return core_.modules_.group_spaces(); }

GroupSpaceOwner* ModuleContext::group_space_owner() const { return core_.modules_.group_space_owner(); }

// --- Carrying for others.
std::vector<LinkNeighbor> ModuleContext::mesh_link_peers() const { return core_.sender_->mesh_link_peers(); }

std::size_t ModuleContext::mesh_link_peer_count() const { return core_.sender_->mesh_link_peer_count(); }

std::expected<core::TransportType, ProtocolError> ModuleContext::send_to_link_peer(const std::string& peer,
                                                                                   const core::Message& message) {
  return core_.sender_->send_to_link_peer(peer, message);
}

BatteryReading ModuleContext::battery_reading() const { return core_.transports_.battery_reading(); }

std::expected<void, ProtocolError> ModuleContext::sign_with_identity(core::Message& message) {
  if (!core_.has_mls()) return std::unexpected(ProtocolError::mls_not_initialized());
  return core_.sign_control_message(message);
}

void ModuleContext::record_outbound_id(const std::string& id_text) {
  (void)core_.dedup_->check_and_record_outbound(id_text);
}

bool ModuleContext::outbox_holds(const core::MessageId& id) const { return core_.send_road_.outbox().contains(id); }

bool ModuleContext::has_confirmed_session(const std::string& peer) {
  Sealer* sessions = core_.sealer();
  return sessions && sessions->session_confirmed(peer);
}

bool ModuleContext::advertises_custody_receipts(const std::string& peer) {
  Sealer* sessions = core_.sealer();
  return sessions && sessions->advertises_custody_receipts(peer);
}

std::optional<std::string_view> ModuleContext::queued_plaintext(const core::Message& message) const {
  const delivery::SendRoad& road = core_.send_road_;
  const auto& lists = road.pending_sessions().lists();
  if (auto queued = lists.find(message.recipient.as_str()); queued != lists.end())
    for (const core::PendingMessage& m : queued->second)
      if (m.message_id == message.id) return std::string_view(m.content);
  if (auto it = road.pending_messages().find(message.id); it != road.pending_messages().end())
    return std::string_view(it->second.content);
  if (const delivery::OutboxEntry* entry = road.outbox().find(message.id); entry && entry->origin)
    return std::string_view(entry->origin->content);
  return std::nullopt;
}

}  // namespace kestrane::protocol
