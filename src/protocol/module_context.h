#pragma once

// What a module is handed on every call (protocol_api/module.h): the one
// road to send on, the peer facts every module shares, the event sink, the
// Env, the configuration, the protocol-state stores and the MLS manager.
// Concrete on purpose: it is built over the real owners (the send road, the
// peer directory, the event road, the inbound road, the stores), with fakes
// only at the transports and the Env, so a module's tests build one without
// a core (tests/protocol/support/module_owners.h).
//
// The core builds the one context of a handle over its owners and outlives
// every module; a module must not keep references it returns past the call.
// Everything here runs under the handle's inner lock, as the module call does.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/env.h"
#include "core/message.h"
#include "core/message_id.h"
#include "core/message_priority.h"
#include "core/pending_message.h"
#include "core/transport_type.h"
#include "peers/peer_directory.h"
#include "persistence/persist_context.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/message/internal_delivery.h"
#include "protocol_api/module.h"
#include "protocol_api/ports/transport_sender.h"
#include "protocol_api/transport/transport_registry.h"
#include "core/media_transfer_descriptor.h"
#include "core/identifier.h"
#include "protocol_api/event/event_enums.h"

namespace kestrane::mls {
class MlsManager;
}  // namespace kestrane::mls

namespace kestrane::delivery {
class SendRoad;
struct PreparedRequest;
}  // namespace kestrane::delivery

namespace kestrane::protocol {

class DocumentCarrier;
class EventRoad;
class InboundRoad;
class Installation;
class MediaDescriptors;
class ModuleRegistry;
class PeerEdges;
class SeenSet;
class SharedStateCell;
class CarriedTransferReceiver;

class ModuleContext {
 public:
  // The owners the context speaks for; each outlives it.
  struct Owners {
    base::Env& env;
    const ProtocolConfig& config;
    Installation& installation;
    SharedStateCell& shared;
    peers::PeerDirectory& peers;
    EventRoad& events;
    delivery::SendRoad& send_road;
    InboundRoad& inbound;
    PeerEdges& edges;
    const ModuleRegistry& modules;
    TransportRegistry& transports;
    TransportSender& sender;
    SeenSet& seen;
    MediaDescriptors& media;
  };

  explicit ModuleContext(Owners owners) : o_(owners) {}
  ModuleContext(const ModuleContext&) = delete;
  ModuleContext& operator=(const ModuleContext&) = delete;

  // --- Sending.
  // A protocol-internal control message to the peer: built from the
  // install's factory, signed under the local identity (unsigned before MLS
  // is initialised), claimed against the outbound seen set and handed to the
  // transports. A reliable one awaits its acknowledgement and, when the
  // transport refuses it, is deferred to the outbox and the retry queue; a
  // transient one is neither. "Protocol not started" unless running; a
  // transport failure is not an error (the message is deferred).
  std::expected<core::MessageId, ProtocolError> send_internal(const std::string& peer, std::string content,
                                                              core::MessagePriority priority,
                                                              InternalDelivery delivery = InternalDelivery::Reliable);

  // --- The host's messages (module_context_messages.cpp).
  // Nothing when running; "Protocol not started" otherwise, or the error of
  // a poisoned shared-state lock.
  std::expected<void, ProtocolError> require_running() const;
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

  // --- Peer facts: the handle's one peer directory, and its answers.
  const peers::PeerDirectory& peers() const;
  // The identity's address once MLS is initialised, the configured id before.
  const std::string& local_user_id() const;
  bool is_blocked(const std::string& peer) const;
  // The peer's sessions or key packages showed it speaks sealed content.
  bool is_encryption_capable(const std::string& peer) const;
  // Peers seen on a link lately -> when (monotonic ns); a peer unseen for
  // 1,800 s drops out at the maintenance pass.
  const std::unordered_map<std::string, std::uint64_t>& known_peers() const;
  // What the carrier of that kind last said of the peer while it is fresh:
  // there (true) or gone (false); nothing when it said nothing lately.
  std::optional<bool> reachable(const std::string& peer, core::TransportType kind) const;
  // Some registered transport is Available; with `mesh_only`, BLE or Wi-Fi Direct.
  bool any_transport_available(bool mesh_only = false) const;

  // --- Events.
  // Delivered to the host after the handle's lock is let go.
  void emit(ProtocolEvent event);
  // Delivered while running; otherwise held until start or resume.
  void emit_or_defer(ProtocolEvent event);
  // The sessions module's word that the peer's session is confirmed: every
  // module after it hears the Confirmed edge.
  void session_confirmed(const std::string& peer);

  // --- Env, configuration, stores, MLS.
  base::Env& env() const;
  const ProtocolConfig& config() const;
  // The protocol-state store and record key MLS initialisation installed
  // (none before), with the Env.
  persistence::PersistContext persist_context() const;
  // Runs the call with the MLS manager under its read lock: "MLS encryption
  // not initialized" without one, "MLS lock poisoned" on a poisoned lock.
  std::expected<void, ProtocolError> with_mls(const std::function<void(mls::MlsManager&)>& call) const;

  // --- File and media transfer: what the transfers module needs of the
  // send road, the transports, the session layer and the descriptor table.
  // A new message to `recipient` from the install's factory (its checks
  // refuse a bad local id, recipient or app id).
  std::expected<core::Message, ProtocolError> new_outgoing_message(const std::string& recipient,
                                                                  std::optional<core::AppId> app_id);
  // Sends a chunk message on `kind` alone, recorded in the chunk outbox and
  // awaiting its acknowledgement; a refused send is deferred for retry.
  std::expected<void, ProtocolError> send_chunk_message(const core::Message& message, core::TransportType kind);
  // Chunk messages the chunk outbox takes before it would evict one.
  std::size_t chunk_outbox_room() const;
  // Available transports (mesh links included), the last one used, and
  // whether `peer` is linked over Wi-Fi Direct.
  std::vector<core::TransportType> available_carriers() const;
  // Those of them that reach `peer` now: a mesh link only when it is
  // connected to the peer.
  std::vector<core::TransportType> carriers_reaching(const std::string& peer) const;
  std::optional<core::TransportType> last_used_transport() const;
  bool linked_over_wifi_direct(const std::string& peer) const;
  // The one-to-one session with the peer is confirmed (stale state cleared on the way).
  std::expected<bool, ProtocolError> session_ready(const std::string& peer);
  // Starts or advances establishment; the "Session not ready" refusal naming its state.
  ProtocolError kick_session_establishment(const std::string& peer);
  bool peer_takes_rich_payloads(const std::string& peer) const;
  bool plaintext_receive_allowed(const std::string& peer);
  void warn_plaintext_send_once(const std::string& peer);
  void warn_plaintext_rejected_once(const std::string& peer, const std::string& reason);
  void emit_security_warning_once(const std::string& peer, SecurityWarningKind kind, std::string detail);
  // A sealed message from the peer opened: its session may now be confirmed.
  void confirm_session_by_decrypt(const std::string& peer);
  // A sealed message from the peer was of another epoch: its session is reset.
  void recover_session_after_desync(const std::string& peer);
  // Holds the message until the peer's session exists, then hands it back.
  void hold_until_session(const std::string& peer, const core::Message& message,
                          std::optional<core::TransportType> received_via);
  // The live and restored media descriptors.
  std::optional<core::MediaTransferDescriptor> media_descriptor(const std::string& file_id) const;
  std::vector<core::MediaTransferDescriptor> media_descriptors() const;
  void persist_media_descriptor(const core::MediaTransferDescriptor& descriptor);
  void clear_media_descriptor(const std::string& file_id);

  // Data-layer bytes over the media path: the module that carries them and
  // the one that takes them (protocol_api/ports/document_carriage.h), or null.
  DocumentCarrier* document_carrier() const;
  CarriedTransferReceiver* carried_transfer_receiver() const;

  // --- Sealed one-to-one content.
  // The content sealed under the peer's confirmed one-to-one session, sent
  // as an ordinary message (no signature, no host event): claimed against
  // the outbound seen set and handed to the transports; when they refuse
  // it, deferred to the outbox, the neighbours and the retry queue.
  // "Protocol not started" unless running; "Session not ready" (nothing
  // queued) without a confirmed session.
  std::expected<core::MessageId, ProtocolError> send_sealed(const std::string& peer, std::string_view content);

  // --- Nostr discovery.
  // The secure store MLS initialisation installed (the per-install secrets
  // live there), or null before it.
  MlsStorage* secure_store() const;
  // Whether the protocol is running (not stopped, not paused).
  bool running() const;
  // A control message found on a relay rather than received from a link
  // peer (a published key package): no link peer can vouch for its sender,
  // so only that check is waived; its signature and the binding of its
  // signing key to the sender's address are still required. It is then
  // handed to its owner as if it had arrived on `kind`.
  DispatchOutcome dispatch_found_control(core::Message message, core::TransportType kind);
  // Whether the message id is in the seen set: a received frame stays there
  // once it was admitted, and is forgotten when it was refused or could not
  // be opened.
  bool seen(std::string_view message_id) const;
  // The peers whose messages wait for a one-to-one session.
  std::vector<std::string> peers_awaiting_session() const;
  // A new control message from the identity's address to `peer`, signed
  // under the identity (unsigned before MLS is initialised); not sent.
  std::expected<core::Message, ProtocolError> signed_control_message(const std::string& peer, std::string content,
                                                                     core::MessagePriority priority);
  // --- The Internet relay's group road.
  // Control content for the relay itself: signed, addressed to the local
  // user, claimed against the outbound seen set and handed to the Internet
  // transport alone, never deferred or retried. Its carrying id, or why it
  // was not sent ("Protocol not started", "Duplicate message", the
  // transport's own error).
  std::expected<core::MessageId, ProtocolError> send_to_relay(std::string content);
  // The Internet transport is registered and Available.
  bool internet_relay_available() const;
  // --- The sessions module: what the owner of one-to-one sessions reads
  // and changes beyond its own tables (module_context_sessions.cpp).
  // MLS initialisation has installed the manager.
  bool mls_ready() const;
  // MLS initialisation loaded or minted the identity, whose address is the local user id.
  bool identity_established() const;
  // The install's per-run scrub secret, which telemetry identifiers derive from.
  const std::array<std::uint8_t, 16>& scrub_secret() const;
  // A new message to `peer` from the install's factory, unsigned.
  std::expected<core::Message, ProtocolError> build_message(const std::string& peer, std::string content,
                                                            core::MessagePriority priority);
  // Straight to the transports: false when the id was handed off before; an
  // accepted frame goes to the neighbours when the peer is out of direct
  // reach, a refused one is deferred for retry and its error returned.
  std::expected<bool, ProtocolError> send_direct_once(const core::Message& message);
  // Hands the message to the transports, or to the mesh neighbours as its
  // `resend`-th hand-off when no transport reaches the peer; nothing is kept
  // for retry (the send road's hand_to_transports).
  std::expected<void, ProtocolError> hand_to_transports(const core::Message& message, std::uint32_t resend);
  // Forgets the message in the outbox, the retry queue and the pending
  // acknowledgements (the send road's retire).
  void retire_message(const core::MessageId& id);
  // Retires every outbox entry to the peer whose content begins with the marker.
  void retire_outbox_messages(const std::string& peer, std::string_view marker);
  // The recipients' queue of messages waiting for their sessions: queues and
  // stores one; fails the recipient's messages once its Welcome ran out of
  // retries; whether any recipient has a list, even an emptied one.
  std::expected<core::MessageId, ProtocolError> queue_for_session(std::string_view recipient,
                                                                core::PendingMessage message,
                                                                std::string_view source);
  void fail_session_queue_on_welcome_exhausted(std::string_view recipient);
  // The same once our key package was pushed as often as retries allow and
  // no session came of it.
  void fail_session_queue_on_key_exchange_exhausted(std::string_view recipient);
  bool has_session_queues() const;
  // The peer's queued messages go out on the send road.
  std::expected<void, ProtocolError> flush_session_queue(const std::string& peer);
  // What arrived before the peer's session is opened now, or, when the
  // peer reset that session, let go unopened.
  void drain_pending_decrypt(const std::string& peer);
  void purge_pending_decrypt(const std::string& peer);
  // Peer facts the session layer writes: encryption capability, the spent
  // reset mark (kept in the peer's capability record), the Nostr key its
  // key package announced, and a carrier's or a presence report's word that
  // the peer is there or gone.
  void mark_encryption_capable(const std::string& peer);
  void spend_reset_mark(const std::string& peer, std::uint64_t mark);
  void set_nostr_peer_key(const std::string& peer, const std::optional<std::string>& key);
  // The Nostr key this install's own key packages announce; none without a Nostr transport.
  std::optional<std::string> nostr_public_key() const;
  // Whether the peer's last key package announced wire frame version 1.
  void set_wire_v1_peer(const std::string& peer, bool supported);
  void note_peer_reachability(const std::string& peer, core::TransportType kind, bool present, bool from_presence);
  // The peer's outbox messages are handed to sending again, preferring `kind`.
  void flush_outbox_for_peer(const std::string& peer, std::optional<core::TransportType> kind);
  // The peer's session is gone: its sealed outbox messages wait for the next
  // one, which seals them anew; how many wait.
  std::size_t hold_for_session(const std::string& peer);
  // The peer showed itself (a presence report): as a neighbour on a link.
  void neighbor_discovered(const std::string& peer, std::optional<core::TransportType> hint);
  // Recipients of outbox messages no acknowledgement is awaited for, in outbox order, once each.
  std::vector<std::string> outbox_recipients_not_in_flight() const;

  // --- Groups: held group messages and their late acknowledgements.
  // Takes a message id back from the receive deduplicator, so that the next
  // copy is looked at again; true when it was there.
  bool forget_seen(const std::string& message_id);
  // Raises a received group message; when the acknowledgement of the frame
  // that carried it (`carrying_id`) is due, it is kept until the host has it
  // (protocol/handover_ledger.h). Whether that acknowledgement may leave.
  bool raise_group_message(const std::string& carrying_id, bool ack_due, event::GroupMessageReceived event);
  // The delivery acknowledgement of a received message whose acknowledgement
  // was held until its content could be delivered (it keeps no hop count).
  std::expected<void, ProtocolError> send_deferred_delivery_ack(const std::string& sender,
                                                                const std::string& message_id,
                                                                core::TransportType received_via);
  // The key package the invitee announced, while live; once an invite used
  // it, `invite_key_package_used` drops it and sends the invitee ours.
  std::expected<base::Bytes, ProtocolError> invite_key_package(const std::string& peer);
  void invite_key_package_used(const std::string& peer);
  // A Welcome took us into a group: the inviter gets a fresh key package
  // of ours at once, so that it can invite us again elsewhere.
  std::expected<void, ProtocolError> send_fresh_key_package(const std::string& peer);
  // Our key package to each of the peers that was never sent one, so that
  // their capabilities become known.
  void send_backfill_key_packages(const std::vector<std::string>& peers);

  // --- Capabilities (module_context_capabilities.cpp): what a peer's key
  // packages announced and what verified group data attested for it.
  // A verified commit or Welcome vouches the member's versions; nothing for
  // a peer whose own key package announced the version.
  void attest_rich_versions(const std::string& peer, base::ByteView versions);
  void attest_data_versions(const std::string& peer, base::ByteView versions);
  // Rich version 1 announced or attested: what a group member must have for
  // rich content in the group.
  bool member_takes_rich_payloads(const std::string& peer) const;
  // The data version announced (1 to 7) or attested (2 and 6), while the
  // data layer is on.
  bool peer_speaks_data_version(const std::string& peer, std::uint8_t version) const;
  peers::AttestedCapabilities& attested_capabilities();

  // --- Group spaces (protocol_api/ports/group_space_ports.h): what groups
  // offer the data layer and the owner of group spaces, or null.
  GroupSpaces* group_spaces() const;
  GroupSpaceOwner* group_space_owner() const;

  // --- Carrying for others (the relay module).
  // The mesh link neighbours (Wi-Fi Direct first, then BLE), and how many.
  std::vector<LinkNeighbor> mesh_link_peers() const;
  std::size_t mesh_link_peer_count() const;
  // Sends the frame to one neighbour over its mesh link, as it is: no
  // signature, seen-set claim or retry. The kind that carried it.
  std::expected<core::TransportType, ProtocolError> send_to_link_peer(const std::string& peer,
                                                                      const core::Message& message);
  // The host's last battery reading.
  BatteryReading battery_reading() const;
  // Adds the control signature under the identity, in the form the peer
  // announced; refused without MLS.
  std::expected<void, ProtocolError> sign_with_identity(core::Message& message);
  // An id this device sends, recorded in the seen set so its echo from the
  // mesh is not taken as new.
  void record_outbound_id(const std::string& id_text);
  // The outbox holds the message (sent, not yet acknowledged or given up).
  bool outbox_holds(const core::MessageId& id) const;
  // The peer has a confirmed one-to-one session.
  bool has_confirmed_session(const std::string& peer);
  // The peer's capability record advertises custody receipts.
  bool advertises_custody_receipts(const std::string& peer);
  // The plaintext a sealed message was sealed from while the send road holds
  // it: waiting for its session, about to be sent, or kept by its outbox
  // entry; none otherwise.
  std::optional<std::string_view> queued_plaintext(const core::Message& message) const;

 private:
  Owners o_;
};

}  // namespace kestrane::protocol
