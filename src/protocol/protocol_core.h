#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "core/message_factory.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol/control_admission.h"
#include "protocol/decryption_queue.h"
#include "protocol/event_road.h"
#include "protocol/mls_lock.h"
#include "protocol/module_context.h"
#include "protocol/module_registry.h"
#include "delivery/send_road.h"
#include "peers/peer_directory.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/ports/component_factory.h"
#include "protocol_api/ports/mls_storage.h"
#include "protocol_api/ports/reliability.h"
#include "protocol_api/ports/telemetry.h"
#include "protocol/shared_state.h"
#include "protocol/media_descriptors.h"
#include "protocol/transport_handoff.h"
#include "protocol_api/ports/transport_sender.h"
#include "protocol_api/sealer.h"
#include "protocol_api/transport/transport_registry.h"
#include "persistence/persist_context.h"

namespace kestrane::persistence {
struct DeleteBudget;
}  // namespace kestrane::persistence

namespace kestrane::mls {
class MlsManager;
}  // namespace kestrane::mls

namespace kestrane::protocol {

struct PreparedContent;
struct PreparedRequest;

inline constexpr const char* kProtocolTarget = "kestrane::protocol";
// The not-recorded marker of the last power state (low byte 2).
inline constexpr std::uint32_t kPowerStateNotRecorded = 2;

struct CapabilityRecordContext;
struct AckRoutingContext;
struct LaunchDeletePools;

// The protocol object inside the exported handle. The handle's inner lock
// serialises every call into it; only the shared state and the MLS manager
// are also reached from outside that lock and have locks of their own.
class ProtocolCore {
 public:
  // Validates the record, builds every component from it and registers the
  // modules: the core's own routes first, then `modules` in the order given
  // (module_registry.h). A marker or content type claimed twice fails it.
  static std::expected<std::unique_ptr<ProtocolCore>, ProtocolError> create(
      ProtocolConfig config, std::shared_ptr<base::Env> env, ComponentFactory& factory,
      std::vector<std::shared_ptr<Module>> modules = {});
  ~ProtocolCore();
  ProtocolCore(const ProtocolCore&) = delete;
  ProtocolCore& operator=(const ProtocolCore&) = delete;

  // What the registered modules are handed; the composer hands it to the
  // modules it calls for the host.
  ModuleContext& module_context() { return module_context_; }
  // The send road, which the composer hands to the host's messaging calls.
  delivery::SendRoad& send_road() { return send_road_; }
  // The one registry of the handle's transports (one per kind, a later one
  // replacing the earlier), the battery reading and the route scorer; the
  // composer registers the host's links in it and the host's calls read it.
  TransportRegistry& transports() { return transports_; }

  // Shared state and MLS.
  std::expected<SharedStateGuard, ProtocolError> lock_shared_state() { return shared_->lock(); }
  const std::shared_ptr<SharedStateCell>& shared_state() const { return shared_; }
  std::expected<MlsLock::ReadGuard, ProtocolError> lock_mls() const;
  void install_mls(std::shared_ptr<MlsLock> mls) { mls_ = std::move(mls); }
  // A share of the manager's holder, for callers that lock it themselves.
  std::shared_ptr<MlsLock> mls_handle() const { return mls_; }
  // Loads or mints the identity, builds the MLS manager over the secure
  // store, binds both stores and restores the per-install secrets; the
  // manager is installed only when all of it succeeded, and any failure
  // (an exception from a host provider included) puts the core back as it
  // was. A second call after a successful one changes nothing.
  std::expected<void, ProtocolError> initialize_mls(std::shared_ptr<MlsStorage> mls_store,
                                                    std::shared_ptr<ProtocolStateStorageProvider> state_store);
  bool identity_established() const { return identity_established_; }
  const std::optional<RecordKey>& record_key() const { return protocol_state_record_key_; }
  const std::shared_ptr<ProtocolStateStorageProvider>& protocol_state_store() const { return protocol_state_store_; }
  const std::shared_ptr<MlsStorage>& mls_store() const { return mls_store_; }
  // What the host must still be handed (handover_ledger.h); the host-event road reports hand-overs to it.
  const std::shared_ptr<HandoverLedger>& handover_ledger() const { return handover_; }
  bool has_mls() const { return mls_ != nullptr; }
  // Removes the telemetry hookup; returns the pipe, which the caller shuts down.
  std::shared_ptr<TelemetryUploader> detach_telemetry();
  // Installs the hookup in the shared state and the transport manager; a
  // poisoned shared-state lock installs nothing and is the error.
  std::expected<void, ProtocolError> attach_telemetry(std::shared_ptr<TelemetryUploader> pipe,
                                                      std::shared_ptr<TelemetryRecorder> recorder,
                                                      std::shared_ptr<TelemetryDispatch> dispatch,
                                                      bool routing_decisions = true);
  const std::shared_ptr<TelemetryUploader>& telemetry_pipe() const { return telemetry_pipe_; }
  // Hands the pipe the protocol-state store when one and its record key are
  // held, and refreshes the pipe's install id.
  void attach_telemetry_store();
  // The store that protocol state is kept in, once MLS initialisation has one.
  void set_protocol_state_store(std::shared_ptr<ProtocolStateStorageProvider> store,
                                std::optional<RecordKey> record_key);
  // The scrub secret while it is the persistent per-install one.
  std::optional<std::array<std::uint8_t, 16>> persistent_scrub_secret() const;

  // The road events leave the core by: listeners, emitting now or once
  // running, and the hooks handed to other components.
  EventRoad& events() { return events_; }

  // Lifecycle.
  std::expected<void, ProtocolError> start();
  std::expected<void, ProtocolError> pause();
  std::expected<void, ProtocolError> resume();
  std::expected<void, ProtocolError> stop();
  // The run state, or the lock error.
  std::expected<RunState, ProtocolError> run_state();

  // Carriers and flushes.
  void carrier_status_changed();
  // The host's report of the Internet relay's or the Reticulum daemon's link:
  // keeps the carrier's last connected value, flushes on a rising edge and
  // returns the transport_switched event of an edge (none without one).
  std::vector<ProtocolEvent> carrier_status_changed(TransportType kind, bool connected);
  void flush_outbox_for_peer(const std::string& peer_id, std::optional<TransportType> preferred);
  void handle_peer_lost(const std::string& peer_id);
  // The last link report of a host-fed carrier (false before any).
  bool carrier_connected(TransportType kind) const;
  // A neighbour showed itself on a link: remembered as seen, and its outbox
  // messages handed to sending again.
  void handle_neighbor_discovered(const std::string& peer_id, std::optional<TransportType> hint);
  // The Reticulum gateway's report replaces the set; a carrier drop empties it.
  void set_gateway_capabilities(const std::vector<std::string>& names);
  const std::set<std::string>& gateway_capabilities() const { return gateway_capabilities_; }

  // The periodic work of one call of process.
  std::expected<void, ProtocolError> process_tick();
  void run_maintenance_pass();
  void sample_telemetry();

  // --- Receive, peers, the session layer and the host's links.
  // The next message for the local user; what else arrived is consumed on the way (receive_message.cpp).
  std::optional<core::Message> receive_message();
  // The host-named senders of the frames received since the last call that
  // decoded and passed admission; the set is emptied. Only those are noted
  // as neighbours, so a stranger's junk costs no peer entry or key package.
  std::set<std::string> take_admitted_link_peers() { return std::exchange(admitted_link_peers_, {}); }
  // Messages that arrived before their session, held until it exists (pending_decrypt.cpp).
  void persist_pending_decrypt_entry(const std::string& peer, const core::Message& message,
                                     std::optional<TransportType> received_via);
  void drain_pending_decrypt(const std::string& peer);
  // Raises a security warning of that kind at most once per peer (control_admission.cpp).
  void emit_security_warning_once(const std::string& peer, SecurityWarningKind kind, std::string detail);
  // Whether a received control message may be acted on; `arrived_on` is
  // absent for one that did not come from a transport (control_admission.cpp).
  AdmissionOutcome admit_control_message(const core::Message& message, std::optional<TransportType> arrived_on);
  // Moves the peer's spent-reset mark; kept across restarts for an
  // encryption-capable peer (encryption_capability.cpp).
  void record_spent_reset_mark(const std::string& peer, std::uint64_t mark);
  bool control_freshness_proved(const std::string& peer) const { return peers_.control_freshness_proved(peer); }
  std::optional<std::uint64_t> spent_reset_mark(const std::string& peer) const { return peers_.spent_reset_mark(peer); }
  // The host's list of blocked users (user_blocking.cpp); the list in ascending byte order.
  std::expected<void, ProtocolError> block_user(const std::string& user_id);
  std::expected<void, ProtocolError> unblock_user(const std::string& user_id);
  std::vector<std::string> get_blocked_users() const;
  // --- end receive and peers

  // Encryption-capable peers: true when the peer is in the set after the call.
  bool mark_encryption_capable(const std::string& peer_id) { return peers_.mark_encryption_capable(peer_id); }
  bool is_encryption_capable_peer(const std::string& peer_id) const { return peers_.is_encryption_capable_peer(peer_id); }
  bool is_blocked(const std::string& user_id) const { return peers_.is_blocked(user_id); }
  bool is_known_peer(const std::string& peer_id) const { return peers_.known_peers().contains(peer_id); }
  // False for connection requests; else whether the outbox holds the message.
  bool has_outbox_entry(const MessageId& id) const;
  // Forgets the message in the outbox, the retry queue, the pending
  // acknowledgements, its transfer link and hand-off cooldowns, and charges a
  // link failure to the transport that last carried it.
  std::optional<delivery::OutboxEntry> retire_message(const MessageId& id);

  // --- Delivery and outbox: acknowledgements, sends and
  // the tunables of the delivery machinery.
  // The sender's side of a delivery acknowledgement (ack_intake.cpp): `ack`
  // is addressed to the local user, its sender is not blocked, and it
  // carries "ack_for".
  void receive_delivery_ack(const core::Message& ack);
  // The 16 newest media descriptors not older than the outbox lifetime, read
  // into the transfer table; corrupt, expired and surplus records are deleted
  // within `share`. Fails only when the store cannot list them (media_descriptors.cpp).
  std::expected<void, ProtocolError> restore_media_descriptors(persistence::DeleteBudget& share);
  // Tunables the host changes while running (tunable_updates.cpp): each is
  // applied only when the whole new configuration validates.
  // Pending acknowledgements stay awaited; the new time-out holds for what is tracked from now on.
  std::expected<void, ProtocolError> update_ack_config(std::uint64_t default_timeout_ms, std::uint64_t max_pending_acks);
  // Always exact mode; the seen set is saved again.
  std::expected<void, ProtocolError> update_dedup_config(std::uint64_t max_tracked_messages,
                                                         std::uint64_t retention_time_secs);
  // Scheduled retries stay scheduled; pending sessions older than the new lifetime are given up at once.
  std::expected<void, ProtocolError> update_retry_config(const RetryConfig& retry);
  // Every value is accepted; the gates read it at their next use.
  std::expected<void, ProtocolError> apply_relay_config(const RelayConfig& relay);
  // Never fails: each message queued for the peer's session is sent, dropped
  // with its stored copy, or left queued in its order for the next flush and
  // the maintenance pass (pending_flush.cpp).
  void flush_pending_messages(const std::string& peer);
  // The host's verdicts on frames it pulled (send_verdicts.cpp): not
  // end-to-end results; only unreachable recipients, relay pushes and
  // connection requests react.
  std::expected<void, ProtocolError> handle_confirm_sent(const std::string& message_id);
  std::expected<void, ProtocolError> handle_send_failed(const std::string& message_id,
                                                        const std::optional<std::string>& reason,
                                                        std::optional<TransportType> transport);
  std::expected<void, ProtocolError> handle_send_failed_without_transport(const std::string& message_id,
                                                                          const std::optional<std::string>& reason);
  // --- end delivery and outbox

  // Every module writes what it holds in memory (its closing call); before
  // the stores close and when the core goes away. Never fails.
  void close_modules();

  // Members the neighbouring subsystems work on.
  const ProtocolConfig& config() const { return config_; }
  // A tunables update: the change is applied to a copy of the stored record,
  // the whole copy is validated, and it is stored only when it passes.
  std::expected<void, ProtocolError> update_config(const std::function<void(ProtocolConfig&)>& change);
  base::Env& env() const { return *env_; }
  const std::string& local_user_id() const { return local_user_id_; }
  const std::array<std::uint8_t, 16>& scrub_secret() const { return scrub_secret_; }
  // The protocol-state store MLS initialisation installed, or null.
  ProtocolStateStorageProvider* state_store() const { return protocol_state_store_.get(); }
  // What the record writers and readers need: the store, the record key, the Env.
  persistence::PersistContext persist_context() const;
  // The install's Lamport clock, kept by the builder of outgoing messages.
  std::uint64_t lamport_clock() const { return messages_.lamport_clock(); }
  // Seen-set changes not yet written; raised, saturating, where the set changes.
  void note_dedup_change();
  std::uint32_t dedup_changes() const { return dedup_changes_; }
  std::optional<double> retry_pacing_tokens() const;

  // --- The sending side: placing and acknowledging frames (carrying for others is the mesh carrier's).
  // What the host reads of deduplication.
  DedupStats dedup_stats() const { return dedup_->stats(); }
  // Builds the delivery acknowledgement of a received message and sends it
  // back, or holds it until the next carrier edge when no route is there.
  std::expected<void, ProtocolError> send_delivery_ack(const core::Message& received, TransportType arrived_on);
  // --- end the sending side

 private:
  // Tests look at the owners the core keeps to itself through it.
  friend struct ProtocolCoreProbe;
  // The modules' view of the core's owners.
  friend class ModuleContext;

  // Reached by the module context (its friend) and the core itself only.
  // An acknowledgement with no route back, held until the next carrier edge
  // (at most 500, the oldest dropped).
  void hold_unrouted_ack(core::Message ack, TransportType inbound, std::uint64_t held_since_ns);
  // A carrier's word that the peer is there or gone, or a presence report's.
  void note_peer_reachability(const std::string& peer, TransportType kind, bool present, bool from_presence);
  // Some registered transport is Available; with `mesh_only`, BLE or Wi-Fi Direct.
  bool any_transport_available(bool mesh_only = false) const;
  // Recipients of outbox messages no acknowledgement is awaited for, in outbox order, once each.
  std::vector<std::string> outbox_recipients_not_in_flight() const;
  // Retires the peer's outbox messages whose content starts with the marker.
  void retire_outbox_messages(const std::string& peer, std::string_view marker);
  void set_nostr_peer_key(const std::string& peer, const std::optional<std::string>& key);
  // The encryption policy for plaintext traffic and its two security
  // warnings, each raised once per peer (plaintext_policy.cpp).
  bool plaintext_receive_allowed(const std::string& sender);
  void warn_plaintext_send_once(const std::string& recipient);
  void warn_plaintext_rejected_once(const std::string& sender, const std::string& reason);
  // Retires the message everywhere and has its media transfer aborted.
  std::optional<delivery::OutboxEntry> abort_media_transfer_for_message(const MessageId& id, std::string_view reason);
  // A delivered message: forgets its hand-off cooldowns, takes it out of the
  // outbox and deletes its record.
  std::optional<delivery::OutboxEntry> settle_message(const MessageId& id);
  // The peer's messages queued for its session go out on the send road.
  std::expected<void, ProtocolError> flush_session_queue(const std::string& peer);
  // Placing a built message on a transport. A protocol-internal control
  // message is built, signed and sent; transport failures are only logged.
  std::expected<MessageId, ProtocolError> send_internal_message(const std::string& recipient, std::string content,
                                                                core::MessagePriority priority,
                                                                InternalDelivery delivery = InternalDelivery::Reliable);

  // Steps of the core's own roads, reached by its members and the context only.
  // The host's messages (the context's send_application_message): a new
  // Message from the install's factory and Lamport clock
  // (user_message_send.cpp); the content it carries: plain, sealed, or
  // nothing yet while it waits for the recipient's session
  // (prepared_content.cpp); a sealed one awaiting its acknowledgement
  // leaves its origin for the outbox entry the send records.
  std::expected<core::Message, ProtocolError> build_outgoing_message(const std::string& recipient, std::string content,
                                                                     core::MessagePriority priority,
                                                                     std::optional<MessageId> reply_to,
                                                                     std::optional<core::AppId> app_id);
  std::expected<PreparedContent, ProtocolError> send_prepared_message(const PreparedRequest& request);
  std::expected<MessageId, ProtocolError> send_keeping_origin(
      const core::Message& message, const PreparedRequest& request,
      const std::function<std::expected<MessageId, ProtocolError>()>& send);
  // `host_content` is the text the host sent, which its message_sent event
  // carries; the message itself may carry it sealed.
  std::expected<MessageId, ProtocolError> send_via_direct_link(const core::Message& message,
                                                               std::string_view host_content);
  std::expected<MessageId, ProtocolError> send_via_forced_transport(const core::Message& message,
                                                                    std::string_view host_content, TransportType kind);
  // Hands an MLS record to telemetry while it records, at any MLS verbosity
  // but the lowest; identifiers come scrubbed.
  void record_mls_telemetry(MlsTelemetryRecord record);
  std::optional<TransportType> send_outbox_entry(core::Message message, std::uint32_t attempts,
                                                 std::optional<TransportType> preferred);
  // Before a resend: a sealed message whose outbox entry kept its origin is
  // sealed again under the recipient's current session, so a re-key since
  // the last send does not leave it unreadable. Otherwise, and on any
  // failure, the message stays as it was (prepared_content.cpp).
  void resend_resealed_messages(core::Message& message);
  void clear_gateway_capabilities();
  // An Internet transport is registered and Available.
  bool internet_relay_available() const;
  // Gives up the queued messages past their lifetime; announced only while running.
  void expire_pending_sessions(std::int64_t now_ms);
  // Outbox, neighbours and retry queue; the next retry time (Unix ms), or
  // none when the retry queue already held the id.
  std::optional<std::int64_t> defer_after_send_error(const core::Message& message, std::optional<TransportType> kind);
  std::expected<void, ProtocolError> hand_unreachable_to_neighbors(const core::Message& message,
                                                                   std::optional<TransportType> kind);

  ProtocolCore(ProtocolConfig config, std::shared_ptr<base::Env> env, ComponentFactory& factory);

  // The registered owner of one-to-one sessions, or null.
  Sealer* sealer() const { return modules_.sealer(); }

  // Tick steps that belong to the tick itself.
  void sweep_handoffs();
  std::uint32_t retry_budget(std::uint64_t now_ns);
  std::expected<void, ProtocolError> process_due_retries(std::uint32_t budget);
  std::expected<void, ProtocolError> process_ack_timeouts();
  // Writes the deduplicator's seen set; false without a store or when the write failed.
  bool persist_dedup_seen_set();
  void persist_dedup_seen_set_if_due();
  // --- Receive and peers steps.
  CapabilityRecordContext capability_records();
  // Marked content past admission, to its marker's owner (control_dispatch.cpp).
  DispatchOutcome dispatch_control_message(const core::Message& message, std::uint8_t transport_code);
  // A message of a content type a module claimed, to that module; Rejected when none did.
  DispatchOutcome receive_by_content_type(const core::Message& message, TransportType arrived_on);
  // The edge to every module, in registration order.
  void fan_out_peer_edge(PeerEdge edge, const std::string& peer);
  // Each module's tick in registration order; the first failure, after all ran.
  std::expected<void, ProtocolError> tick_modules();
  void fan_out_started();
  // Each module's restore in registration order; the rollbacks of those
  // that ran are appended, a failure stops the walk.
  std::expected<void, ProtocolError> restore_modules(std::uint64_t& pool, std::vector<std::function<void()>>& rollbacks);
  // Signed through the session services; unsigned without MLS (control_signing.cpp).
  std::expected<void, ProtocolError> sign_control_message(core::Message& message);
  // The delivery acknowledgement of a received message that asks for one,
  // back the way it came (none when that is unknown); a failure is logged.
  void acknowledge_or_log(const core::Message& m, std::optional<TransportType> kind, const char* target,
                          const char* failure);
  // Pending-decryption steps: the purge counts what went, the expiry takes at most 256 a tick.
  void process_drained(PendingDecryptEntry& entry);
  std::size_t purge_pending_decrypt_for_peer(const std::string& peer);
  void expire_pending_decrypt(std::uint64_t now_ns);
  void restore_pending_decrypt_entries(std::uint64_t& launch_counter);
  AdmissionOutcome check_control_freshness(const core::Message& message, bool freshness_bound);
  // --- end receive and peers steps
  // Maintenance steps.
  void evict_stale_known_peers(std::uint64_t now_ns);
  void sweep_outbox_lifetimes();
  // MLS initialisation steps.
  // Every durable family back into its owner, in a fixed order (state_restore.cpp).
  // The sealer's rollback is appended to `rollbacks`.
  std::expected<void, ProtocolError> restore_protocol_state(LaunchDeletePools& pools, mls::MlsManager& manager,
                                                            std::vector<std::function<void()>>& rollbacks);
  void restore_record_key();
  void restore_scrub_secret();
  void record_initialized_telemetry();

  // --- Delivery and outbox steps.
  // A relay pushed the message to an offline recipient: it is parked.
  std::expected<void, ProtocolError> relay_push_verdict(const std::string& id_text, bool stored,
                                                        std::optional<TransportType> transport);
  // --- end delivery and outbox steps

  // Start steps.
  void flush_confirmed_session_queues();
  void report_interrupted_media_transfers();

  // --- Relay and sending steps.
  AckRoutingContext ack_routing_context();
  // Gives the message to the mesh carrier's neighbours to carry; how many
  // took it (none without a carrier module).
  std::uint32_t hand_to_neighbors(const core::Message& message);
  // What follows a transport's acceptance of a frame.
  std::expected<MessageId, ProtocolError> settle_accepted(const core::Message& message, std::string_view host_content,
                                                          std::optional<TransportType> previous, TransportType kind);
  // --- end relay and sending steps

  ProtocolConfig config_;
  std::shared_ptr<base::Env> env_;
  std::string local_user_id_;
  std::array<std::uint8_t, 16> scrub_secret_{};
  bool persistent_scrub_ = false;

  TransportRegistry transports_;
  // The one owner of sending; the modules reach it through their context.
  delivery::SendRoad send_road_;
  std::unique_ptr<TransportSender> sender_;
  std::unique_ptr<DuplicateFilter> dedup_;
  DecryptionQueue pending_decrypt_queue_;
  std::shared_ptr<SharedStateCell> shared_ = std::make_shared<SharedStateCell>();
  std::shared_ptr<HandoverLedger> handover_ = std::make_shared<HandoverLedger>();
  EventRoad events_{shared_, handover_};
  std::set<std::string> admitted_link_peers_;
  std::shared_ptr<MlsLock> mls_;
  peers::PeerDirectory peers_;
  MediaDescriptorTable media_descriptors_;
  core::MessageFactory messages_;
  ModuleRegistry modules_;
  ModuleContext module_context_{*this};

  std::uint32_t dedup_changes_ = 0;
  std::uint64_t dedup_persisted_at_ns_ = 0;
  std::uint64_t handoff_sweep_at_ns_ = 0;
  std::optional<std::uint64_t> pacing_refilled_at_ns_;
  double pacing_tokens_ = 0.0;

  std::shared_ptr<TelemetryUploader> telemetry_pipe_;
  std::shared_ptr<TelemetryRecorder> telemetry_recorder_;
  std::shared_ptr<ProtocolStateStorageProvider> protocol_state_store_;
  std::optional<RecordKey> protocol_state_record_key_;
  std::shared_ptr<MlsStorage> mls_store_;
  bool identity_established_ = false;
  std::map<TransportType, TransportStatus> last_transport_statuses_;
  std::map<TransportType, bool> carrier_connected_;
  std::set<std::string> gateway_capabilities_;
  std::uint32_t last_power_state_ = kPowerStateNotRecorded;
  std::optional<std::uint64_t> last_network_sample_at_ns_;
};

}  // namespace kestrane::protocol
