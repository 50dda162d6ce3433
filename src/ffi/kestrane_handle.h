#pragma once

// The protocol handle `Kestrane`: the protocol core behind its inner lock,
// the handle's own slots, and the bodies of its exported methods. Every body
// that reaches the core takes the inner lock through InnerGuard, which records
// the holder for protocol_lock_diagnostics and, once the lock is let go,
// hands the host the events the call raised. It costs no allocation, no
// second lock and no precise clock reading: every exported call pays it.

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/env.h"
#include "base/sync.h"
#include "ffi/ffi_error.h"
#include "ffi/generated/kestrane_types.h"
#include "ffi/host_events.h"
#include "ffi/lock_holder.h"
#include "ffi/object_handle.h"
#include "ffi/transport_wiring.h"
#include "file_store/file_store_opening.h"
#include "protocol/address_declarations.h"
#include "protocol/protocol_core.h"
#include "router/mesh_visualizer.h"
#include "telemetry/telemetry_pipe.h"
#include "transport/mesh_link_edges.h"

namespace kestrane::session {
class SessionsModule;
}

namespace kestrane::services {
class ServicesModule;
}

namespace kestrane::file_transfer {
class FileTransferModule;
}

namespace kestrane::data_sync {
class DataSyncModule;
}

namespace kestrane::nostr_discovery {
class NostrDiscoveryModule;
}

namespace kestrane::groups {
class GroupsModule;
class GroupsModuleOwner;
}  // namespace kestrane::groups

namespace kestrane::group_delivery {
class GroupDeliveryModule;
}

namespace kestrane::signals {
class SignalsModule;
}

namespace kestrane::relay {
class RelayModule;
}

namespace kestrane::ffi {


inline constexpr const char* kEmptyPeerId = "Peer ID cannot be empty";

class Kestrane {
 public:
  using CoreSlot = base::Mutex<std::unique_ptr<protocol::ProtocolCore>>;

  // The exported constructor: the host's record, validated and built into a
  // core with the handle's components and the host-fed transports the record
  // enables, with the event listener registered.
  static std::expected<ObjectRef<Kestrane>, FfiError> construct_new(FfiConfig config);
  // The same on the given Env (tests hand it a FakeEnv, so no test waits on real time).
  static std::expected<ObjectRef<Kestrane>, FfiError> construct_new(FfiConfig config, std::shared_ptr<base::Env> env);
  // The same from a built core and the session layer installed in it, or
  // none (tests bring their own components).
  static std::expected<ObjectRef<Kestrane>, FfiError> from_core(std::unique_ptr<protocol::ProtocolCore> core,
                                                                std::shared_ptr<session::SessionsModule> sessions,
                                                                std::shared_ptr<base::Env> env,
                                                                TransportSwitches switches,
                                                                std::shared_ptr<services::ServicesModule> services = nullptr,
                                                                std::shared_ptr<data_sync::DataSyncModule> data_sync = nullptr);

  // The visualizer is fed every event the core raises, so it is shared with
  // the core's listener.
  using VisualizerSlot = base::Mutex<router::MeshVisualizer>;
  Kestrane(std::unique_ptr<protocol::ProtocolCore> core, std::shared_ptr<session::SessionsModule> sessions,
           std::shared_ptr<base::Env> env, std::shared_ptr<HostEvents> events, std::shared_ptr<VisualizerSlot> visualizer,
           TransportSwitches switches, std::shared_ptr<services::ServicesModule> services = nullptr,
           std::shared_ptr<data_sync::DataSyncModule> data_sync = nullptr);
  Kestrane(const Kestrane&) = delete;
  Kestrane& operator=(const Kestrane&) = delete;

  // The core's session layer, or null; used with the inner lock held.
  session::SessionsModule* session_layer() const { return sessions_.get(); }
  // The services module registered in the core, or null; used with the inner lock held.
  services::ServicesModule* mesh_services() const { return services_.get(); }
  // The file-transfer module registered in the core, or null; used with the inner lock held.
  file_transfer::FileTransferModule* file_transfers() const { return files_.get(); }
  // The data-sync module registered in the core (it owns the data layer), or
  // null; used with the inner lock held.
  data_sync::DataSyncModule* data_sync() const { return data_sync_.get(); }

  // The Nostr discovery module registered in the core, or null; set once by
  // the composer, before the handle is shared, and used with the inner lock held.
  void set_nostr_discovery(std::shared_ptr<nostr_discovery::NostrDiscoveryModule> module) {
    nostr_discovery_ = std::move(module);
  }
  nostr_discovery::NostrDiscoveryModule* nostr_discovery() const { return nostr_discovery_.get(); }

  // The peer-signals module registered in the core (presence, typing, read
  // receipts, connection requests), or null; set once by the composer,
  // before the handle is shared, and used with the inner lock held.
  void set_signals(std::shared_ptr<signals::SignalsModule> module) { signals_ = std::move(module); }
  signals::SignalsModule* signals() const { return signals_.get(); }
  // The relay and custody module registered in the core, or null; set like
  // the signals module.
  void set_relay(std::shared_ptr<relay::RelayModule> module) { relay_ = std::move(module); }
  relay::RelayModule* relay() const { return relay_.get(); }

  // Nostr relays' feed (nostr_methods.cpp).
  std::optional<NostrOutbound> nostr_get_next_message();
  std::optional<NostrQuery> nostr_get_next_query();
  void nostr_confirm_sent(std::string message_id);
  void nostr_send_failed(std::string message_id);
  void nostr_send_failed_with_reason(std::string message_id, std::optional<std::string> reason);
  std::expected<void, FfiError> nostr_message_received(std::string sender_pubkey, base::ByteView data);
  std::expected<void, FfiError> nostr_message_received_at(std::string sender_pubkey, base::ByteView data,
                                                          std::uint64_t created_at);
  std::expected<void, FfiError> nostr_query_event_received(std::string query_id, std::string event_json);
  void nostr_query_completed(std::string query_id);
  std::expected<void, FfiError> nostr_status_changed(bool is_connected);
  std::optional<std::string> nostr_get_public_key();
  std::optional<std::string> nostr_get_subscription_filter(std::string subscription_id);
  std::expected<bool, FfiError> resolve_username(std::string username);

  // The inner lock with its holder recorded, on the caller's stack; the
  // holder is cleared and the call's events are delivered when it ends.
  class InnerGuard {
   public:
    InnerGuard(Kestrane& owner, CoreSlot::Guard guard, std::source_location site);
    ~InnerGuard();
    InnerGuard(const InnerGuard&) = delete;
    InnerGuard& operator=(const InnerGuard&) = delete;
    protocol::ProtocolCore& core() const { return **guard_; }
    // The owners the core composed, which the host's calls go to.
    const protocol::CoreOwners& owners() const { return (**guard_).owners(); }
    // Call sites name the core as `guard->core()` whether they hold the
    // guard itself or the expected that carries it.
    const InnerGuard* operator->() const { return this; }
    // The lock was poisoned when this guard took it (the recovering form).
    bool was_poisoned() const { return guard_.was_poisoned(); }
    // Whether frames must stay where they are: what the stores took has not
    // reached the disk.
    bool outputs_withheld() const { return owner_.outputs_withheld(); }
    // For a call that brings input (a received frame, the tick): while the
    // stores cannot sync it is refused, after one more try, so that the peer
    // sends again later rather than outputs pile up withheld.
    std::expected<void, FfiError> admit_input() const { return owner_.admit_input(); }

   private:
    Kestrane& owner_;
    HostEvents::Collecting collecting_;  // ends after guard_: the events reach the host with the lock free
    CoreSlot::Guard guard_;
  };

  // Strict: a poisoned inner lock is "Internal lock poisoned: inner: ...".
  std::expected<InnerGuard, FfiError> lock_inner(std::source_location site = std::source_location::current());
  // Recovering: warns and goes on.
  InnerGuard lock_inner_recovering(std::source_location site = std::source_location::current());

  // Exported methods.
  std::expected<void, FfiError> start();
  std::expected<void, FfiError> stop();
  std::expected<void, FfiError> pause();
  std::expected<void, FfiError> resume();
  std::expected<void, FfiError> process();
  std::optional<std::string> poll_event();
  // The same event as the host's buffer, its text written there when it was raised.
  KestraneByteBuffer poll_event_in_host_form();
  void set_event_callback(std::shared_ptr<EventCallback> callback);
  void emit_test_event();
  // Stored (replacing an earlier one) and attached to the registered
  // transport of the kind; without one only stored.
  void set_ble_transport_callback(std::shared_ptr<BleTransportCallback> callback);
  void set_wifi_direct_transport_callback(std::shared_ptr<WifiDirectTransportCallback> callback);
  void set_reticulum_transport_callback(std::shared_ptr<ReticulumTransportCallback> callback);
  void set_nostr_transport_callback(std::shared_ptr<NostrTransportCallback> callback);
  // The next outbound BLE fragment and its link peer, or nothing.
  std::optional<OutboundPacket> ble_get_next_fragment();
  std::expected<void, FfiError> ble_set_peer_mtu(std::string peer_id, std::uint32_t mtu);
  std::expected<void, FfiError> ble_clear_peer_mtu(std::string peer_id);
  std::uint64_t ble_fragment_fallback_count();
  std::uint64_t ble_recipient_not_among_peers_count();
  std::uint64_t ble_undersized_mtu_reports();
  // Does nothing: the call's own reference to the handle is released as it returns.
  void ble_return_fragment() {}
  // Kept for hosts built against it: both values are lifted (so malformed
  // input is refused) and discarded; the first call logs that once.
  void update_transport_metrics(TransportType transport_type, TransportMetricsReport metrics);
  std::expected<void, FfiError> internet_status_changed(bool is_connected);
  std::expected<void, FfiError> reticulum_status_changed(bool is_connected);
  // Sending and blocking.
  // The next message the inbound road yields for this user, as its received-message JSON.
  std::optional<std::string> receive_message();
  std::expected<std::string, FfiError> send_message(std::string recipient, std::string content,
                                                    MessagePriority priority, std::optional<std::string> reply_to_msg);
  std::expected<std::string, FfiError> forward_message(std::string original_message_json, std::string recipient,
                                                       std::optional<MessagePriority> priority);
  std::expected<std::string, FfiError> send_message_rich(std::string recipient, std::string content,
                                                         RichMessageOptions options);
  // Files and media: outbound transfers return their file id; the inbound
  // ones work on assemblies (file_methods.cpp). The file is read where the
  // host's buffer holds it, for the length of the call.
  std::expected<std::string, FfiError> send_file(std::string recipient, base::ByteView file_data, std::string file_name);
  std::expected<std::string, FfiError> send_media(std::string recipient, base::ByteView file_data, std::string file_name,
                                                  ContentType content_type, std::optional<MediaMetadata> media_metadata);
  std::expected<std::string, FfiError> send_media_rich(std::string recipient, base::ByteView file_data,
                                                       std::string file_name, ContentType content_type,
                                                       RichMediaOptions options);
  std::expected<void, FfiError> process_file_chunk(std::string file_id, std::uint32_t chunk_index,
                                                   std::uint32_t total_chunks, std::uint64_t file_size,
                                                   std::string file_name, std::string file_checksum, base::Bytes data);
  std::expected<void, FfiError> cancel_file_transfer(std::string file_id);
  std::expected<void, FfiError> finalize_file(std::string file_id);
  std::optional<FileProgress> get_file_progress(std::string file_id);
  // Peer signals and connection requests: the control message's id.
  std::expected<std::string, FfiError> send_read_receipt(std::string recipient, std::vector<std::string> message_ids);
  std::expected<std::string, FfiError> send_typing_indicator(std::string recipient, std::string conversation_id,
                                                             bool is_typing);
  std::expected<std::string, FfiError> send_presence_update(std::string recipient, PresenceStatus status);
  std::expected<std::string, FfiError> send_connection_request(std::string recipient, std::string sender_name,
                                                               std::optional<base::Bytes> key_package,
                                                               std::optional<std::string> initial_message);
  std::expected<std::string, FfiError> accept_connection_request(std::string user_id, std::string display_name,
                                                                 std::optional<base::Bytes> key_package);
  std::expected<std::string, FfiError> cancel_connection_request(std::string user_id);
  std::expected<std::string, FfiError> reject_connection_request(std::string user_id);
  std::expected<void, FfiError> block_user(std::string user_id);
  std::expected<void, FfiError> unblock_user(std::string user_id);
  bool is_user_blocked(std::string user_id);
  std::vector<std::string> get_blocked_users();
  // The carriers' feeds.
  std::expected<void, FfiError> internet_message_received(std::string sender, base::ByteView data);
  std::optional<InternetOutboundFrame> internet_get_next_message();
  void internet_confirm_sent(std::string message_id);
  void internet_send_failed(std::string message_id);
  void internet_send_failed_with_reason(std::string message_id, std::optional<std::string> reason);
  std::expected<void, FfiError> reticulum_message_received(std::string sender, base::ByteView data);
  std::optional<ReticulumOutboundFrame> reticulum_get_next_message();
  void reticulum_confirm_sent(std::string message_id);
  void reticulum_send_failed(std::string message_id);
  void reticulum_send_failed_with_reason(std::string message_id, std::optional<std::string> reason);
  std::expected<void, FfiError> reticulum_gateway_capabilities(std::vector<std::string> capabilities);
  // Presence the relay and the gateway report, and whom the host should ask about.
  void internet_peer_presence(std::string peer_id, bool online, std::optional<std::uint64_t> last_seen_ms);
  void reticulum_peer_presence(std::string peer_id, bool online, std::optional<std::uint64_t> last_seen_ms);
  std::vector<std::string> internet_presence_watchlist();
  std::vector<std::string> reticulum_presence_watchlist();
  // What the relay and the gateway answer to this device's address declaration.
  void internet_address_declared(std::string address);
  void internet_address_declaration_refused(std::string reason);
  std::expected<void, FfiError> internet_relay_capabilities(std::vector<std::string> capabilities);
  std::expected<void, FfiError> internet_group_report_received(std::string report_json);
  void reticulum_address_declared(std::string address);
  void reticulum_address_declaration_refused(std::string reason);
  std::expected<GatewayAddressDeclaration, FfiError> gateway_address_declaration(base::ByteView challenge);
  // The mesh links' feeds.
  std::expected<void, FfiError> wifi_direct_message_received(std::string sender, base::ByteView data);
  std::optional<OutboundPacket> wifi_direct_get_next_message();
  std::expected<void, FfiError> wifi_direct_peer_connected(std::string peer_id);
  std::expected<void, FfiError> wifi_direct_peer_disconnected(std::string peer_id);
  std::expected<void, FfiError> wifi_direct_status_changed(bool is_connected);
  std::expected<void, FfiError> ble_peer_discovered(std::string peer_id, std::int16_t rssi);
  std::expected<void, FfiError> ble_peer_lost(std::string peer_id);
  std::expected<void, FfiError> ble_status_changed(bool is_available);
  std::expected<void, FfiError> ble_fragment_received(std::string peer_id, base::ByteView fragment);
  std::uint32_t ble_get_peer_count();
  // MLS over the host's providers, each behind its storage adapter; only
  // while stopped, and once: a later call succeeds without touching them.
  std::expected<void, FfiError> initialize_mls(std::shared_ptr<MlsStorageProvider> mls_storage,
                                               std::shared_ptr<ProtocolStateStorageProvider> state_storage);
  // MLS over the library's sealed file stores under the two roots.
  std::expected<void, FfiError> initialize_mls_with_file_stores(std::string mls_root, std::string state_root,
                                                                base::ByteView store_key);
  // Gives the file stores up for good: only once stopped, unless the inner
  // lock is poisoned; a handle without open stores is left as it is.
  std::expected<void, FfiError> close_file_stores();
  LockDiagnostics protocol_lock_diagnostics() const;
  ProtocolState get_state() const;
  // MLS by hand. The session methods hold the inner lock and go through the
  // session layer, which keeps its bookkeeping; the manager methods take the
  // inner lock only to fetch the manager, then its own lock.
  bool is_mls_initialized();
  std::expected<WelcomeMessage, FfiError> mls_create_session(std::string user_id);
  std::expected<void, FfiError> mls_delete_session(std::string user_id);
  std::expected<GroupDetails, FfiError> mls_join_session(WelcomeMessage welcome);
  std::expected<GroupDetails, FfiError> mls_process_welcome(WelcomeMessage welcome);
  std::expected<std::optional<base::Bytes>, FfiError> mls_decrypt(EncryptedMessage encrypted);
  std::expected<std::optional<base::Bytes>, FfiError> mls_decrypt_from_user(EncryptedMessage encrypted);
  std::expected<void, FfiError> mls_import_key_package(std::string user_id, base::Bytes key_package_data);
  std::expected<EncryptedMessage, FfiError> mls_encrypt_for_user(std::string user_id, base::Bytes plaintext);
  std::expected<void, FfiError> mls_clear_pending_welcome(std::string user_id);
  std::expected<MlsKeyPackage, FfiError> mls_generate_key_package();
  std::expected<MlsKeyPackage, FfiError> mls_get_or_create_key_package();
  std::expected<void, FfiError> mls_mark_key_package_synced(std::string package_id);
  bool mls_has_session(std::string user_id);
  std::vector<std::string> mls_list_sessions();
  std::optional<WelcomeMessage> mls_get_pending_welcome(std::string user_id);
  std::vector<MlsKeyPackage> mls_get_pending_key_packages();
  bool has_pending_key_package(std::string user_id);
  std::expected<bool, FfiError> rekey_session(std::string user_id);
  std::expected<std::optional<WelcomeMessage>, FfiError> establish_secure_session(std::string user_id);
  std::expected<SessionReadiness, FfiError> get_establishment_state(std::string user_id);
  // The identity.
  std::expected<std::string, FfiError> create_invite(std::optional<std::string> petname, bool sign);
  std::expected<base::Bytes, FfiError> identity_assertion(base::Bytes signed_data);
  std::expected<base::Bytes, FfiError> sign_data(base::Bytes data);
  std::expected<base::Bytes, FfiError> get_identity_public_key();
  std::expected<bool, FfiError> verify_signature(base::Bytes public_key, base::Bytes data, base::Bytes signature);
  std::optional<std::string> local_address();
  // The user id text of any bytes taken as a public key; consults nothing of the handle.
  std::string derive_user_id_from_public_key(base::ByteView public_key);
  // Groups: the groups module the composer registered (null when none), used
  // with the inner lock held, and the host's group operations over it.
  groups::GroupsModule* groups_module() const { return groups_.get(); }
  void attach_groups_module(std::shared_ptr<groups::GroupsModule> module) { groups_ = std::move(module); }
  // The relay delivery road beside the groups, with the door it reaches them through.
  group_delivery::GroupDeliveryModule* group_delivery_module() const { return group_delivery_.get(); }
  void attach_group_delivery(std::shared_ptr<group_delivery::GroupDeliveryModule> module,
                             std::shared_ptr<groups::GroupsModuleOwner> owner) {
    group_delivery_ = std::move(module);
    group_owner_ = std::move(owner);
  }
  std::expected<GroupDetails, FfiError> create_group(std::string name);
  std::expected<std::vector<std::string>, FfiError> list_groups();
  std::expected<std::optional<GroupDetails>, FfiError> get_group_info(std::string group_id);
  std::expected<std::map<std::string, std::string>, FfiError> get_group_roles(std::string group_id);
  std::expected<std::string, FfiError> get_member_role(std::string group_id, std::string user_id);
  std::expected<void, FfiError> invite_to_group(std::string group_id, std::string user_id);
  std::expected<void, FfiError> set_member_role(std::string group_id, std::string user_id, std::string role);
  std::expected<void, FfiError> remove_from_group(std::string group_id, std::string user_id);
  std::expected<void, FfiError> rename_group(std::string group_id, std::string new_name);
  std::expected<void, FfiError> leave_group(std::string group_id);
  std::expected<std::vector<std::string>, FfiError> send_group_message(std::string group_id, std::string content,
                                                                       std::optional<MessagePriority> priority,
                                                                       std::optional<std::string> reply_to_msg);
  std::expected<std::vector<std::string>, FfiError> forward_message_to_group(std::string original_message_json,
                                                                             std::string group_id,
                                                                             std::optional<MessagePriority> priority);
  std::expected<GroupRichReadiness, FfiError> group_rich_readiness(std::string group_id);
  std::expected<GroupRelaySyncState, FfiError> group_relay_sync_state(std::string group_id);
  std::expected<bool, FfiError> request_group_relay_registration(std::string group_id);
  // The manager's holder, fetched under the inner lock and released with it:
  // "MLS not initialized" before MLS initialisation.
  std::expected<std::shared_ptr<protocol::MlsLock>, FfiError> mls_manager_handle();
  // Telemetry. Enabling and disabling are serialised by the lifecycle lock
  // and wait for an old pipe's worker only with the inner lock released; the
  // pipe's own methods take only the pipe slot, and only to copy the pipe.
  std::expected<void, FfiError> enable_telemetry(FfiTelemetryConfig config, AppState app_state);
  std::expected<void, FfiError> disable_telemetry();
  void end_telemetry_session();
  void flush_telemetry();
  bool flush_telemetry_blocking(std::uint64_t timeout_ms);
  void set_telemetry_enabled(bool enabled);
  std::optional<std::string> telemetry_install_id();
  std::optional<TelemetryStats> telemetry_stats();
  void notify_app_state(AppState state);
  // Relay, custody, tunables and statistics.
  std::expected<void, FfiError> update_ack_config(AckConfig config);
  std::expected<void, FfiError> update_dedup_config(DedupConfig config);
  std::expected<void, FfiError> update_retry_config(RetryConfig config);
  std::expected<void, FfiError> update_relay_config(RelayConfig config);
  std::expected<void, FfiError> set_relay_priority(RelayPriority priority);
  RelayConfig get_relay_config();
  RelayPriority get_relay_priority();
  std::expected<void, FfiError> set_battery_level(std::uint8_t level);
  std::expected<void, FfiError> set_battery_state(std::uint8_t level, bool is_charging);
  std::optional<std::uint8_t> get_battery_level();
  bool get_is_charging();
  bool is_relay();
  bool should_escalate_to_wifi();
  std::expected<void, FfiError> remove_transport(TransportType transport_type);
  std::vector<std::string> get_active_transports();
  std::expected<void, FfiError> erase_custody();
  MeshRelayStats get_mesh_relay_stats();
  CustodyStats get_custody_stats();
  DedupStats get_dedup_stats();
  // Messages awaiting an acknowledgement, and entries of the retry queue.
  std::uint64_t get_pending_ack_count();
  std::uint64_t get_retry_queue_size();
  std::expected<TopologySnapshot, FfiError> get_topology();
  std::vector<MessageStat> get_message_stats();
  std::optional<std::uint8_t> get_median_hops();
  std::optional<std::uint64_t> get_median_latency();
  float get_delivery_success_rate();
  MeshRelayTunables get_mesh_relay_tunables();
  DorsConfig get_dors_config();
  std::expected<void, FfiError> update_dors_config(DorsConfig config);
  std::optional<TransportMetricsReport> get_transport_metrics(TransportType transport_type);
  std::expected<void, FfiError> force_transport(TransportType transport_type);
  void release_transport_lock();
  // The kind force_transport set, read by the send adapters under the inner lock.
  std::optional<core::TransportType> read_forced_transport() const;

  // Delivers an event raised by a method body itself (after its inner lock is released).
  void push_event_json(const protocol::ProtocolEvent& event);
  // What the visualizer learns of an event, taken with its own lock alone
  // or inside the inner lock (never the other way round).
  static void feed_visualizer(VisualizerSlot& visualizer, const protocol::ProtocolEvent& event, std::int64_t now_ms);
  // MLS initialisation: the visualizer's node for this device.
  void set_visualizer_local_id();
  const std::shared_ptr<HostEvents>& events() const { return events_; }
  const TransportSwitches& transport_switches() const { return switches_; }

 private:
  // Runs the core's receive loop until the transports' inbound queues are empty.
  static void drain_inbound(const InnerGuard& inner);
  // start, stop, pause and resume: the core's transition, then the state slot.
  template <class Op>
  std::expected<void, FfiError> transition(Op op, ProtocolState after, std::source_location site);
  // Makes what the file stores took survive power loss; the end of every
  // call that held the inner lock does it, before the call's events and
  // notifiers reach the host or its frames can be pulled. While it fails,
  // events and frames are withheld; a call that stored something tries again
  // (a failed sync is cured only by writing the journal again), one that did
  // not waits, and input is refused (`admit_input`). A call whose own writes
  // were not synced fails (ffi/call_sync.h).
  std::expected<void, std::string> sync_file_stores(
      file_store::CommitScope scope = file_store::CommitScope::Awaited,
      file_store::RetryFailedSync retry = file_store::RetryFailedSync::WhenWritten);
  bool outputs_withheld() const { return outputs_withheld_.load(std::memory_order_acquire); }
  std::expected<void, FfiError> admit_input();
  void record_lock_holder(std::source_location site);
  void release_lock_holder();
  template <class Read>
  std::uint64_t ble_counter(Read read);
  // Sets the carrier's transport status and hands the report to the core,
  // then raises the events the core returns.
  std::expected<void, FfiError> carrier_status_changed(core::TransportType kind, bool is_connected);
  std::shared_ptr<telemetry::TelemetryPipe> current_telemetry_pipe() const;
  // A peer showed itself on a link: the core is told, the host gets
  // neighbor_discovered unless the peer is blocked or known already. An
  // empty id does nothing.
  std::expected<void, FfiError> note_neighbor_seen(const std::string& peer_id, const char* label,
                                                   std::optional<std::int16_t> rssi);
  // The neighbour is gone from every link: the core forgets it, the host gets neighbor_lost.
  std::expected<void, FfiError> declare_peer_lost(const std::string& peer_id);
  // The mesh links' edges (transport/mesh_link_edges.h) in order: a peer in
  // reach is noted, one out of reach declared lost, a link's rise or fall
  // raised as its transport_switched; the first failure stops them.
  std::expected<void, FfiError> raise_link_edges(const transport::LinkEdges& edges);
  // The mesh transports registered now, for the edge rules.
  transport::MeshLinks mesh_links(const protocol::CoreOwners& owners);
  // Runs one of the mesh-link rules under the inner lock, then raises its edges.
  template <class Rule>
  std::expected<void, FfiError> on_mesh_links(Rule rule);
  // Hands a frame to a carrier or Wi-Fi Direct transport and drains the inbound pipeline.
  std::expected<void, FfiError> frame_received(core::TransportType kind, const std::string& sender, base::ByteView data,
                                               const char* failure_text, const char* label);
  void carrier_verdict(core::TransportType kind, const std::string& message_id, bool sent,
                       const std::optional<std::string>& reason);
  // Under the inner lock, once MLS is initialised: the transports rebuilt
  // for the identity's address; a failed rebuild is tried again by the next
  // initialisation call.
  std::expected<void, FfiError> rebuild_transports(const protocol::CoreOwners& owners);
  // With the inner lock released: the host's stored callbacks attached to
  // the transports now registered.
  void attach_stored_transport_callbacks();
  // Refuses a handle whose file stores were closed, naming the method.
  std::expected<void, FfiError> check_not_closed(std::string_view method) const;
  // Stores into one member of the callback slot, then attaches it.
  template <class Callback, class Attach>
  void set_transport_callback(std::shared_ptr<Callback> StoredTransportCallbacks::*member,
                              std::shared_ptr<Callback> callback, Attach attach);

  std::shared_ptr<base::Env> env_;
  CoreSlot inner_;
  const std::shared_ptr<session::SessionsModule> sessions_;
  const std::shared_ptr<services::ServicesModule> services_;
  // Set once by construct_new, before the handle is shared.
  std::shared_ptr<file_transfer::FileTransferModule> files_;
  const std::shared_ptr<data_sync::DataSyncModule> data_sync_;
  std::shared_ptr<groups::GroupsModule> groups_;
  std::shared_ptr<groups::GroupsModuleOwner> group_owner_;
  std::shared_ptr<group_delivery::GroupDeliveryModule> group_delivery_;
  LockHolderRecord lock_telemetry_;
  base::RwLock<ProtocolState> state_{ProtocolState::Stopped};
  std::shared_ptr<HostEvents> events_;
  base::RwLock<StoredTransportCallbacks> transport_callbacks_;
  const TransportSwitches switches_;
  base::Mutex<bool> telemetry_lifecycle_;
  base::RwLock<std::shared_ptr<telemetry::TelemetryPipe>> telemetry_pipe_;
  struct FileStoresSlot {
    enum class Phase : std::uint8_t { NotOpened, Open, Closed };
    Phase state = Phase::NotOpened;
    file_store::FileStores stores;
  };
  mutable base::Mutex<FileStoresSlot> file_stores_;
  // Whether file stores are open, so a call on a handle without them pays
  // no lock for the sync; and whether the last sync failed.
  std::atomic<bool> file_stores_open_{false};
  std::atomic<bool> outputs_withheld_{false};
  // What the host reported of the BLE and Wi-Fi Direct links; read and
  // written only under the inner lock, kept across transport rebuilds.
  transport::MeshLinkEdges mesh_link_edges_;
  std::shared_ptr<VisualizerSlot> visualizer_;
  base::RwLock<std::optional<core::TransportType>> forced_transport_;
  // Read and written only under the inner lock.
  bool transports_for_identity_ = false;
  // Whether the core runs, set with each lifecycle change under the inner
  // lock: a tick of a core that does not run does nothing, so process
  // answers it without taking the lock.
  std::atomic<bool> core_running_{false};
  // The Nostr discovery module; see set_nostr_discovery.
  std::shared_ptr<nostr_discovery::NostrDiscoveryModule> nostr_discovery_;
  // The peer-signals module; see set_signals.
  std::shared_ptr<signals::SignalsModule> signals_;
  // The relay and custody module; see set_relay.
  std::shared_ptr<relay::RelayModule> relay_;
  // The relay's and the gateway's answers to the address declaration; used under the inner lock.
  protocol::AddressDeclarationAnswers address_answers_;
  // The Nostr frame feed's common body; `created_at` only for the timed form.
  std::expected<void, FfiError> nostr_frame_received(const std::string& sender_pubkey, base::ByteView data,
                                                     std::optional<std::uint64_t> created_at);
};

}  // namespace kestrane::ffi
