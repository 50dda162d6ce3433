/*
 * Gives modules one narrow way into the core, forwarding their calls to the send road, inbound
 * road, installation, transports and event road. Session work goes through the registered sealer,
 * which is looked up on each call and may be null, so every use of it here has an answer for that
 * case. Methods that add steps of their own mostly build messages: a control message is built,
 * given the identity's address as sender and then signed, and a relay send puts a running check in
 * front of that. Little is kept here; state lives in the objects behind the context.
 */
#include "protocol/module_context.h"

#include "base/log.h"
#include "core/identifier.h"
#include "core/message_builder.h"
#include "delivery/send_road.h"
#include "protocol/control_signing.h"
#include "protocol/event_road.h"
#include "protocol/inbound_road.h"
#include "protocol/installation.h"
#include "protocol/media_descriptors.h"
#include "protocol/peer_edges.h"
#include "protocol/seen_set.h"
#include "protocol/shared_state.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/sealer.h"

namespace kestrane::protocol {

std::expected<core::MessageId, ProtocolError> ModuleContext::send_internal(const std::string& peer, std::string content,
                                                                           core::MessagePriority priority,
                                                                           InternalDelivery delivery) {
  return o_.send_road.send_internal(peer, std::move(content), priority, delivery);
}

const std::string& ModuleContext::local_user_id() const { return o_.installation.local_user_id(); }

const peers::PeerDirectory& ModuleContext::peers() const { return o_.peers; }

bool ModuleContext::is_blocked(const std::string& peer) const { return o_.peers.is_blocked(peer); }

bool ModuleContext::is_encryption_capable(const std::string& peer) const {
  return o_.peers.is_encryption_capable_peer(peer);
}

// The caller gets a reference rather than a snapshot, so it must not loop over the map while doing
// something that adds or evicts known peers.
const std::unordered_map<std::string, std::uint64_t>& ModuleContext::known_peers() const {
  return o_.peers.known_peers();
}

// The answer has three values: true or false come from a record still fresh by the monotonic
// clock, and an empty result means there is no such record. Callers must not read empty as
// unreachable.
std::optional<bool> ModuleContext::reachable(const std::string& peer, core::TransportType kind) const {
  const std::optional<peers::ReachabilityRecord> r = o_.peers.fresh_reachability(peer, kind, o_.env.monotonic_ns());
  if (!r) return std::nullopt;
  return r->present;
}

bool ModuleContext::any_transport_available(bool mesh_only) const {
  for (TransportType kind : o_.transports.active_transports()) {
    // With mesh_only set, only BLE and Wi-Fi Direct can make the answer true, so a working
    // Internet transport alone gives false.
    if (mesh_only && kind != TransportType::Ble && kind != TransportType::WifiDirect) continue;
    auto link = o_.transports.get_transport(kind);
    if (link && link->status() == TransportStatus::Available) return true;
  }
  return false;
}

void ModuleContext::emit(ProtocolEvent event) { o_.events.emit(std::move(event)); }

void ModuleContext::emit_or_defer(ProtocolEvent event) { o_.events.emit_or_defer(std::move(event)); }

void ModuleContext::session_confirmed(const std::string& peer) { o_.edges.session_confirmed(peer); }

base::Env& ModuleContext::env() const { return o_.env; }

const ProtocolConfig& ModuleContext::config() const { return o_.config; }

persistence::PersistContext ModuleContext::persist_context() const { return o_.installation.persist_context(); }

std::expected<void, ProtocolError> ModuleContext::with_mls(const std::function<void(mls::MlsManager&)>& call) const {
  return o_.installation.with_mls(call);
}

DocumentCarrier* ModuleContext::document_carrier() const { return o_.modules.document_carrier(); }

CarriedTransferReceiver* ModuleContext::carried_transfer_receiver() const {
  return o_.modules.carried_transfer_receiver();
}

std::expected<core::MessageId, ProtocolError> ModuleContext::send_sealed(const std::string& peer,
                                                                         std::string_view content) {
  return o_.send_road.send_sealed(peer, content);
}

}  // namespace kestrane::protocol

// --- File and media transfer.
namespace kestrane::protocol {

// The message is built with empty content and Medium priority, and without an app id of the
// caller's choosing the argument is passed on empty.
std::expected<core::Message, ProtocolError> ModuleContext::new_outgoing_message(const std::string& recipient,
                                                                               std::optional<core::AppId> app_id) {
  return o_.send_road.build_outgoing_message(recipient, std::string(), core::MessagePriority::Medium, std::nullopt,
                                             std::move(app_id));
}

std::expected<void, ProtocolError> ModuleContext::send_chunk_message(const core::Message& message,
                                                                     core::TransportType kind) {
  return o_.send_road.send_chunk_message(message, kind);
}

std::size_t ModuleContext::chunk_outbox_room() const { return o_.send_road.chunk_outbox_room(); }

std::vector<core::TransportType> ModuleContext::available_carriers() const {
  std::vector<core::TransportType> kinds;
  for (core::TransportType kind : o_.transports.active_transports()) {
    auto t = o_.transports.get_transport(kind);
    // The fetched transport is tested for null before its status is read, and a listed transport
    // that is not Available is left out.
    if (t && t->status() == TransportStatus::Available) kinds.push_back(kind);
  }
  return kinds;
}

std::vector<core::TransportType> ModuleContext::carriers_reaching(const std::string& peer) const {
  std::vector<core::TransportType> kinds;
  // Only kinds that are Available are put to the sender, so a peer's link over a transport that is
  // down does not count.
  for (core::TransportType kind : available_carriers())
    if (o_.sender.can_answer_via(kind, peer)) kinds.push_back(kind);
  return kinds;
}

std::optional<core::TransportType> ModuleContext::last_used_transport() const {
  return o_.transports.last_transport();
}

bool ModuleContext::linked_over_wifi_direct(const std::string& peer) const {
  return o_.sender.direct_link_transport(peer) == core::TransportType::WifiDirect;
}

// A missing sealer gives false, not an error, so the error branch is left for failures reported by
// the sealer itself.
std::expected<bool, ProtocolError> ModuleContext::session_ready(const std::string& peer) {
  Sealer* sessions = o_.modules.sealer();
  if (!sessions) return false;
  return sessions->clear_stale_session_state(peer);
}

// This returns an error in every case, because its purpose is to tell the caller why it cannot
// send yet. With no sealer the reason is NoKeyPackage.
ProtocolError ModuleContext::kick_session_establishment(const std::string& peer) {
  // Sealing nothing under a session that is not confirmed starts or advances
  // its establishment and names the state it is in.
  Sealer* sessions = o_.modules.sealer();
  if (!sessions) return ProtocolError::session_not_ready(EstablishmentState::NoKeyPackage);
  // The content is an empty view, and the sealed result is thrown away; the call is made for its
  // effect on the session and for its error.
  auto sealed = sessions->seal_for_recipient(peer, std::string_view(), o_.config.encryption.require_encryption);
  // The sealer's own error is the most exact reason and is passed on unchanged. If sealing
  // succeeds, the caller is still told SessionPending and has to try again.
  if (!sealed) return sealed.error();
  return ProtocolError::session_not_ready(EstablishmentState::SessionPending);
}

bool ModuleContext::peer_takes_rich_payloads(const std::string& peer) const {
  Sealer* sessions = o_.modules.sealer();
  return sessions && sessions->takes_rich_payloads(peer);
}

bool ModuleContext::plaintext_receive_allowed(const std::string& peer) {
  return o_.inbound.plaintext_receive_allowed(peer);
}

void ModuleContext::warn_plaintext_send_once(const std::string& peer) { o_.send_road.warn_plaintext_send_once(peer); }

void ModuleContext::warn_plaintext_rejected_once(const std::string& peer, const std::string& reason) {
  o_.inbound.warn_plaintext_rejected_once(peer, reason);
}

void ModuleContext::emit_security_warning_once(const std::string& peer, SecurityWarningKind kind, std::string detail) {
  o_.inbound.emit_security_warning_once(peer, kind, std::move(detail));
}

void ModuleContext::confirm_session_by_decrypt(const std::string& peer) {
  // The text tells the sealer which proof confirmed the session. Without a sealer the call does
  // nothing.
  if (Sealer* sessions = o_.modules.sealer()) sessions->confirm_session_by_proof(peer, "media_chunk_decrypted");
}

void ModuleContext::recover_session_after_desync(const std::string& peer) {
  if (Sealer* sessions = o_.modules.sealer()) sessions->recover_session_after_desync(peer);
}

void ModuleContext::hold_until_session(const std::string& peer, const core::Message& message,
                                       std::optional<core::TransportType> received_via) {
  // The caller's message is const, so the content is spelled out on a copy and that copy is
  // queued. A message without sealed bytes skips this and is queued directly.
  if (message.sealed_bytes) {
    // Kept, and perhaps stored, as the text it arrived as.
    core::Message held = message;
    held.spell_out_content();
    o_.inbound.persist_pending_decrypt_entry(peer, held, received_via);
    return;
  }
  o_.inbound.persist_pending_decrypt_entry(peer, message, received_via);
}

std::optional<core::MediaTransferDescriptor> ModuleContext::media_descriptor(const std::string& file_id) const {
  return o_.media.find(file_id);
}

std::vector<core::MediaTransferDescriptor> ModuleContext::media_descriptors() const {
  std::vector<core::MediaTransferDescriptor> out;
  for (const auto& [id, d] : o_.media.table()) out.push_back(d);
  return out;
}

void ModuleContext::persist_media_descriptor(const core::MediaTransferDescriptor& descriptor) {
  o_.media.persist(descriptor);
}

void ModuleContext::clear_media_descriptor(const std::string& file_id) { o_.media.clear(file_id); }

// --- Nostr discovery.

MlsStorage* ModuleContext::secure_store() const { return o_.installation.mls_store().get(); }

// A shared-state lock that cannot be taken counts as not running, so callers that depend on this
// check refuse rather than go ahead.
bool ModuleContext::running() const {
  auto g = o_.shared.lock();
  return g && (*g)->run_state == RunState::Running;
}

// The message is taken by value, so overwriting its link peer below does not reach the caller's
// copy.
DispatchOutcome ModuleContext::dispatch_found_control(core::Message message, core::TransportType kind) {
  // Named as its own link peer: admission then checks only the signature and
  // the sender's address binding.
  message.transport_peer_id = message.sender.as_str();
  return o_.inbound.dispatch_control_message(message, static_cast<std::uint8_t>(kind));
}

std::vector<std::string> ModuleContext::peers_awaiting_session() const {
  std::vector<std::string> peers;
  // A peer can have an entry whose queue is empty; it is awaiting nothing and is left out.
  for (const auto& [peer, queued] : o_.send_road.pending_sessions().lists())
    if (!queued.empty()) peers.push_back(peer);
  return peers;
}

bool ModuleContext::seen(std::string_view message_id) const { return o_.seen.filter().contains(message_id); }

// The steps must stay in this order: build, set the sender, sign. A failure at any of them returns
// its error and no message.
std::expected<core::Message, ProtocolError> ModuleContext::signed_control_message(const std::string& peer,
                                                                                 std::string content,
                                                                                 core::MessagePriority priority) {
  auto message = o_.send_road.build_outgoing_message(peer, std::move(content), priority, std::nullopt, std::nullopt);
  if (!message) return std::unexpected(std::move(message.error()));
  // The signature binds the identity's address, which the factory may not name yet.
  auto sender = core::UserId::create(local_user_id());
  if (!sender) return std::unexpected(ProtocolError(std::move(sender.error())));
  message->sender = std::move(*sender);
  // Signing comes last so that it sees the final sender; changing the sender after this point
  // would leave the signature made for another address.
  if (auto signed_ok = sign_control_message(*message, o_.installation, o_.peers, o_.modules.sealer()); !signed_ok)
    return std::unexpected(signed_ok.error());
  return std::move(*message);
}

std::expected<core::MessageId, ProtocolError> ModuleContext::send_to_relay(std::string content) {
  // This is checked before anything is built or signed, so a stopped core returns the not-started
  // error at no further cost.
  if (!running()) return std::unexpected(ProtocolError::not_started());
  // The message names the local user as its own recipient, as it is meant for the relay and not
  // for another peer.
  auto message = signed_control_message(local_user_id(), std::move(content), core::MessagePriority::Medium);
  if (!message) return std::unexpected(std::move(message.error()));
  return o_.send_road.send_to_relay(*message);
}

bool ModuleContext::internet_relay_available() const {
  auto t = o_.transports.get_transport(TransportType::Internet);
  return t && t->status() == TransportStatus::Available;
}

bool ModuleContext::forget_seen(const std::string& message_id) { return o_.seen.forget(message_id); }

bool ModuleContext::raise_group_message(const std::string& carrying_id, bool ack_due,
                                        event::GroupMessageReceived event) {
  // When no acknowledgement is due the hand-over ledger is not consulted and the result is true.
  // Otherwise the ledger must see the event here, before the next line moves it away.
  const bool kept = !ack_due || o_.events.handover().kept_for_acknowledgement(carrying_id, event);
  // The event is raised whether or not the ledger kept it. With ack_due true and a ledger that
  // refuses, the host still gets the message and the caller gets false, which says that the
  // acknowledgement cannot count on the ledger.
  o_.events.emit(ProtocolEvent(std::move(event)));
  return kept;
}

// Rebuilds just enough of a received message for the send road to acknowledge it, with the
// original sender as sender and the local user as recipient. A malformed id or sender is reported
// as an invalid argument, while a bad local address or app id keeps its own error.
std::expected<void, ProtocolError> ModuleContext::send_deferred_delivery_ack(const std::string& sender,
                                                                             const std::string& message_id,
                                                                             core::TransportType received_via) {
  auto id = core::parse_message_id(message_id);
  if (!id) return std::unexpected(ProtocolError::invalid_argument(id.error().display()));
  auto from = core::UserId::parse(sender);
  if (!from) return std::unexpected(ProtocolError::invalid_argument(from.error().display()));
  auto local = core::UserId::parse(local_user_id());
  if (!local) return std::unexpected(ProtocolError(std::move(local.error())));
  auto app_id = core::AppId::parse(o_.config.app_id);
  if (!app_id) return std::unexpected(ProtocolError(std::move(app_id.error())));
  // Only the sender, the id and the hop count of the held message count.
  core::MessageBuilder builder(std::move(*from), std::move(*local), std::move(*app_id));
  core::Message received = builder.build(o_.env);
  // The builder gives the message an identity of its own, so the id must be replaced, or the
  // acknowledgement would name a message the sender does not know.
  received.id = *id;
  received.hop_count = 0;
  return o_.send_road.send_delivery_ack(received, received_via);
}

std::expected<base::Bytes, ProtocolError> ModuleContext::invite_key_package(const std::string& peer) {
  // Without a sealer the caller gets the NoKeyPackage error below, naming the peer, rather than an
  // empty package.
  if (Sealer* sessions = o_.modules.sealer()) return sessions->invite_key_package(peer);
  return std::unexpected(
      ProtocolError::with_text(ProtocolError::Kind::NoKeyPackage, "No key package available for recipient: " + peer));
}

void ModuleContext::invite_key_package_used(const std::string& peer) {
  if (Sealer* sessions = o_.modules.sealer()) sessions->invite_key_package_used(peer);
}

GroupSpaces* ModuleContext::group_spaces() const { return o_.modules.group_spaces(); }

GroupSpaceOwner* ModuleContext::group_space_owner() const { return o_.modules.group_space_owner(); }

// --- Carrying for others.
std::vector<LinkNeighbor> ModuleContext::mesh_link_peers() const { return o_.sender.mesh_link_peers(); }

std::size_t ModuleContext::mesh_link_peer_count() const { return o_.sender.mesh_link_peer_count(); }

std::expected<core::TransportType, ProtocolError> ModuleContext::send_to_link_peer(const std::string& peer,
                                                                                   const core::Message& message) {
  return o_.sender.send_to_link_peer(peer, message);
}

BatteryReading ModuleContext::battery_reading() const { return o_.transports.battery_reading(); }

// The message is signed in place. The check for MLS comes first so that a call before
// initialisation gets that specific error and does not reach the signing code.
std::expected<void, ProtocolError> ModuleContext::sign_with_identity(core::Message& message) {
  if (!o_.installation.has_mls()) return std::unexpected(ProtocolError::mls_not_initialized());
  return sign_control_message(message, o_.installation, o_.peers, o_.modules.sealer());
}

// The filter's answer is dropped on purpose: recording the id is all that matters, and finding it
// already recorded is not an error.
void ModuleContext::record_outbound_id(const std::string& id_text) {
  (void)o_.seen.filter().check_and_record_outbound(id_text);
}

bool ModuleContext::outbox_holds(const core::MessageId& id) const { return o_.send_road.outbox().contains(id); }

bool ModuleContext::has_confirmed_session(const std::string& peer) {
  Sealer* sessions = o_.modules.sealer();
  // The null test short-circuits, so without a sealer no session counts as confirmed.
  return sessions && sessions->session_confirmed(peer);
}

bool ModuleContext::advertises_custody_receipts(const std::string& peer) {
  Sealer* sessions = o_.modules.sealer();
  // Without a sealer the peer is taken not to advertise receipts.
  return sessions && sessions->advertises_custody_receipts(peer);
}

// The result is a view that does not own its text, so a caller that needs it beyond the next
// change to the queue should copy it. An empty optional is different from a present but empty
// text.
std::optional<std::string_view> ModuleContext::queued_plaintext(const core::Message& message) const {
  return o_.send_road.queued_plaintext(message);
}

}  // namespace kestrane::protocol
