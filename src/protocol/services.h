#pragma once

// The operations of neighbouring subsystems that the protocol core calls
// while it runs its lifecycle, tick and flushes. Each subsystem implements its
// interface over the core; an interface left unset does nothing, as a
// subsystem with nothing to do would.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "protocol/core_tables.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

class ProtocolCore;

// The send pipeline and the outbox.
class SendServices {
 public:
  virtual ~SendServices() = default;
  // Admits the message to its outbox, evicting the oldest entry when full.
  virtual void enforce_outbox_capacity(ProtocolCore&, const core::Message&) {}
  // Re-seals an MLS-sealed message about to be sent again.
  virtual void resend_resealed_messages(ProtocolCore&, core::Message&) {}
  virtual std::optional<TransportType> media_transport_preference_for(ProtocolCore&, const MessageId&) {
    return std::nullopt;
  }
  // True when the message was tracked now; false when it needs no
  // acknowledgement or was tracked already.
  virtual std::expected<bool, ProtocolError> register_pending_ack(ProtocolCore&, const core::Message&) {
    return false;
  }
  virtual void record_outbox_entry(ProtocolCore&, const core::Message&, std::optional<TransportType>,
                                   std::uint32_t /*attempts*/) {}
  // False for connection requests and Welcomes; else whether the outbox holds it.
  virtual bool has_outbox_entry(ProtocolCore& core, const MessageId& id);
  // Retires the message everywhere and aborts its media transfer.
  virtual std::optional<OutboxEntry> abort_media_transfer_for_message(ProtocolCore& core, const MessageId& id,
                                                                      std::string_view reason);
  virtual void park_unreachable_dm(ProtocolCore&, const MessageId&, const std::string& /*recipient*/,
                                   std::uint32_t /*count*/, bool) {}
  virtual void unpark_messages_for_peer(ProtocolCore&, const std::string& /*peer*/) {}
  virtual std::expected<void, ProtocolError> flush_pending_messages(ProtocolCore&, const std::string& /*peer*/) {
    return {};
  }
};

// Secure sessions.
class SessionServices {
 public:
  virtual ~SessionServices() = default;
  virtual std::expected<void, ProtocolError> process_welcome_retries(ProtocolCore&) { return {}; }
  virtual void process_confirmation_retries(ProtocolCore&, std::string_view /*caller*/) {}
  // Returns the next time a queued message expires, or nothing.
  virtual std::optional<std::int64_t> expire_pending_sessions(ProtocolCore&, std::int64_t /*now_ms*/) {
    return std::nullopt;
  }
  virtual std::expected<bool, ProtocolError> clear_stale_session_state(ProtocolCore&, const std::string&) {
    return false;
  }
  virtual void probe_unconfirmed_sessions(ProtocolCore&, std::string_view /*source*/) {}
  virtual bool throttle_peer(ProtocolCore&, const std::string&) { return true; }
};

// Relaying and acknowledgements that found no route.
class RelayServices {
 public:
  virtual ~RelayServices() = default;
  virtual void forward_queued_frames(ProtocolCore&, std::uint64_t /*now_ns*/) {}
  virtual bool route_unrouted_ack(ProtocolCore&, const core::Message&, TransportType) { return false; }
  // Holds the acknowledgement again (at most 500, the oldest dropped).
  virtual void hold_unrouted_ack(ProtocolCore& core, core::Message ack, TransportType inbound,
                                 std::uint64_t first_held_ns);
  virtual void delete_persisted_custody_record(ProtocolCore&, const MessageId&) {}
};

// Groups: membership, relay registration and delivery.
class GroupServices {
 public:
  virtual ~GroupServices() = default;
  // Removes the peer from the known peers and its companion tables.
  virtual void evict_known_peer(ProtocolCore& core, const std::string& peer);
  virtual void expire_transport_verdicts(ProtocolCore&, std::uint64_t /*now_ns*/) {}
  // The verified roster; nothing when the group has no state or it failed.
  virtual std::optional<std::vector<std::string>> verified_group_roster(ProtocolCore&, const std::string&) {
    return std::nullopt;
  }
  virtual std::expected<void, ProtocolError> register_group_with_relay(ProtocolCore&, const std::string& group_id,
                                                                       const std::optional<std::string>& name,
                                                                       const std::vector<std::string>& members) {
    (void)group_id, (void)name, (void)members;
    return {};
  }
  virtual std::expected<void, ProtocolError> send_group_envelope_via_relay(ProtocolCore&, const GroupEnvelope&) {
    return {};
  }
  virtual void downgrade_relay_broadcast(ProtocolCore&, const std::string& /*key*/, RelayBroadcastTracker) {}
  virtual void sweep_group_pending_state(ProtocolCore&) {}
  // Epoch forks, leave re-election and the relay-availability edge.
  virtual void run_group_upkeep(ProtocolCore&) {}
};

// The receive side's queue of messages that cannot be decrypted yet.
class ReceiveServices {
 public:
  virtual ~ReceiveServices() = default;
  virtual void expire_pending_decrypts(ProtocolCore&, std::uint64_t /*now_ns*/) {}
};

// Durable protocol state.
class PersistenceServices {
 public:
  virtual ~PersistenceServices() = default;
  virtual bool has_store(ProtocolCore&) { return false; }
  // Writes the deduplicator's seen set; true on success.
  virtual bool persist_dedup_seen_set(ProtocolCore&) { return false; }
  // Stores the Lamport clock; an error text on failure.
  virtual std::expected<void, std::string> persist_lamport_clock(ProtocolCore&, std::uint64_t) { return {}; }
  // Writes the Nostr receive watermark when it moved since the last write.
  virtual void persist_nostr_watermark_if_changed(ProtocolCore&) {}
  virtual void clear_media_descriptor(ProtocolCore& core, const std::string& file_id);
};

struct ExpiredInboundTransfer {
  std::string file_id;
  std::string file_name;
  std::string sender;
};

// File and media transfer.
class FileTransferServices {
 public:
  virtual ~FileTransferServices() = default;
  virtual void pump_media_chunks(ProtocolCore&) {}
  // Removes inbound transfers idle longer than the window and returns them.
  virtual std::vector<ExpiredInboundTransfer> expire_stale(ProtocolCore&, std::uint64_t /*window_ns*/) { return {}; }
};

// Mesh services.
class MeshServicesPort {
 public:
  virtual ~MeshServicesPort() = default;
  virtual void expire_seen_queries(ProtocolCore&) {}
};

// The data layer and its replication.
class DataServices {
 public:
  virtual ~DataServices() = default;
  virtual void data_sync_tick(ProtocolCore&, std::uint64_t /*now_ns*/) {}
  virtual void on_data_transfer_failed(ProtocolCore&, const std::string& /*file_id*/, const DataPurpose&,
                                       std::string_view /*reason*/) {}
  virtual void expire_blob_fetches(ProtocolCore&) {}
  virtual std::expected<std::vector<std::string>, ProtocolError> list_spaces(ProtocolCore&) {
    return std::unexpected(ProtocolError::data_layer_disabled());
  }
  virtual void offer_versions_to_peer(ProtocolCore&, const std::string& /*peer*/, std::string_view /*reason*/) {}
};

// Nostr publication and username discovery.
class NostrServices {
 public:
  virtual ~NostrServices() = default;
  virtual void maintain_key_package_slots(ProtocolCore&) {}
  virtual void maintain_discovery_claim(ProtocolCore&) {}
  virtual void expire_username_resolutions(ProtocolCore&) {}
  // Answers every resolution and lookup still open as the protocol stops.
  virtual void answer_open_resolutions_on_stop(ProtocolCore&) {}
};

struct CoreServices {
  std::shared_ptr<SendServices> send = std::make_shared<SendServices>();
  std::shared_ptr<SessionServices> session = std::make_shared<SessionServices>();
  std::shared_ptr<RelayServices> relay = std::make_shared<RelayServices>();
  std::shared_ptr<GroupServices> group = std::make_shared<GroupServices>();
  std::shared_ptr<ReceiveServices> receive = std::make_shared<ReceiveServices>();
  std::shared_ptr<PersistenceServices> persistence = std::make_shared<PersistenceServices>();
  std::shared_ptr<FileTransferServices> files = std::make_shared<FileTransferServices>();
  std::shared_ptr<MeshServicesPort> mesh = std::make_shared<MeshServicesPort>();
  std::shared_ptr<DataServices> data = std::make_shared<DataServices>();
  std::shared_ptr<NostrServices> nostr = std::make_shared<NostrServices>();
};

}  // namespace kestrane::protocol
