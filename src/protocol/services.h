#pragma once

// The operations of neighbouring subsystems that the protocol core calls
// while it runs its lifecycle, tick and flushes. An interface left unset
// does nothing, as a subsystem with nothing to do would.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "protocol/group_relay_table.h"
#include "protocol/outbox.h"
#include "protocol/transfer_table.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

class ProtocolCore;

// The send pipeline and the outbox.
class SendServices {
 public:
  virtual ~SendServices() = default;
  // Admits the message to its outbox, evicting the oldest entry when full.
  virtual void enforce_outbox_capacity(ProtocolCore&, const core::Message&) {}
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
  // Retires the message everywhere and aborts its media transfer.
  virtual std::optional<OutboxEntry> abort_media_transfer_for_message(ProtocolCore& core, const MessageId& id,
                                                                      std::string_view reason);
  virtual void park_unreachable_dm(ProtocolCore&, const MessageId&, const std::string& /*recipient*/,
                                   std::uint32_t /*count*/, bool) {}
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
  // The peer has a confirmed one-to-one session.
  virtual bool session_confirmed(ProtocolCore&, const std::string& /*peer*/) { return false; }
  // The peer's capability record advertises custody receipts.
  virtual bool advertises_custody_receipts(ProtocolCore&, const std::string& /*peer*/) { return false; }
  // Adds the control signature fields under the local identity.
  virtual std::expected<void, ProtocolError> sign_control_message(ProtocolCore&, core::Message&) {
    return std::unexpected(ProtocolError::mls_not_initialized());
  }
};

// Acknowledgements that found no route.
class RelayServices {
 public:
  virtual ~RelayServices() = default;
  virtual bool route_unrouted_ack(ProtocolCore&, const core::Message&, TransportType) { return false; }
  // Gives the message to mesh neighbours to carry; how many took it.
  virtual std::uint32_t hand_to_neighbors(ProtocolCore& core, const core::Message& message);
  // Whether the recipient looks reachable by some link now.
  virtual bool recipient_reachable(ProtocolCore&, const std::string& /*recipient*/) { return true; }
};

// Groups: relay registration and delivery.
class GroupServices {
 public:
  virtual ~GroupServices() = default;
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
};

// Durable protocol state.
class PersistenceServices {
 public:
  virtual ~PersistenceServices() = default;
  // Writes the deduplicator's seen set; true on success.
  virtual bool persist_dedup_seen_set(ProtocolCore&) { return false; }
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
  // Removes inbound transfers idle longer than the window and returns them.
  virtual std::vector<ExpiredInboundTransfer> expire_stale(ProtocolCore&, std::uint64_t /*window_ns*/) { return {}; }
};

// The data layer.
class DataServices {
 public:
  virtual ~DataServices() = default;
  virtual void on_data_transfer_failed(ProtocolCore&, const std::string& /*file_id*/, const DataPurpose&,
                                       std::string_view /*reason*/) {}
};

struct CoreServices {
  std::shared_ptr<SendServices> send = std::make_shared<SendServices>();
  std::shared_ptr<SessionServices> session = std::make_shared<SessionServices>();
  std::shared_ptr<RelayServices> relay = std::make_shared<RelayServices>();
  std::shared_ptr<GroupServices> group = std::make_shared<GroupServices>();
  std::shared_ptr<PersistenceServices> persistence = std::make_shared<PersistenceServices>();
  std::shared_ptr<FileTransferServices> files = std::make_shared<FileTransferServices>();
  std::shared_ptr<DataServices> data = std::make_shared<DataServices>();
};

}  // namespace kestrane::protocol
