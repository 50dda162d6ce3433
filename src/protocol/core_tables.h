#pragma once

// The tables the protocol core keeps between calls. They are reached only
// under the handle's lock, one caller at a time, so they need no lock.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/data_purpose.h"
#include "core/forward_info.h"
#include "core/message.h"
#include "protocol_api/ports/reliability.h"
#include "protocol_api/ports/transport.h"

namespace kestrane::protocol {

// A sent message waiting for its acknowledgement.
struct OutboxEntry {
  core::Message message;
  std::uint32_t attempt_count = 0;
  std::int64_t first_sent_at_ms = 0;  // wall clock
  std::int64_t last_sent_at_ms = 0;
  std::optional<TransportType> last_transport;
  bool relay_pushed = false;
};

inline constexpr std::size_t kOutboxCapacity = 500;
inline constexpr std::size_t kChunkOutboxCapacity = 100;
inline constexpr std::size_t kHeldAckCapacity = 500;

// An acknowledgement that found no route back when it was made.
struct HeldAck {
  core::Message ack;
  TransportType inbound{};
  std::uint64_t first_held_ns = 0;  // monotonic
};

struct ConnectionRequestRecord {
  std::string recipient;
  std::uint64_t sent_at_ns = 0;  // monotonic
};

using core::DataPurpose;

struct InboundTransferContext {
  std::optional<DataPurpose> purpose;
  std::uint64_t recorded_at_ns = 0;  // monotonic
};

struct OutboundTransferRecord {
  std::optional<TransportType> preferred_transport;
  std::uint64_t recorded_at_ns = 0;  // monotonic
};

// A restorable description of an outbound media transfer.
struct MediaTransferDescriptor {
  std::string file_id;
  std::string recipient;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::optional<std::string> app_id;
  std::optional<DataPurpose> data_purpose;
};

// A group message as the Internet relay carries it.
struct GroupEnvelope {
  std::string group_id;
  std::vector<std::uint8_t> ciphertext;
  std::uint64_t epoch = 0;
  std::optional<std::string> reply_to;
  std::optional<core::ForwardInfo> forward_info;
  std::string message_id;
};

// A relay broadcast waiting for its delivery report.
struct RelayBroadcastTracker {
  GroupEnvelope envelope;
  std::int64_t sent_at_ms = 0;  // wall clock
  std::uint32_t attempts = 1;
};

struct PendingRelayRegistration {
  std::int64_t sent_at_ms = 0;  // wall clock
  std::uint32_t attempts = 0;
};

struct CoreTables {
  // Send and receive.
  std::map<MessageId, OutboxEntry> outbox;
  std::map<MessageId, OutboxEntry> chunk_outbox;
  std::unordered_map<std::string, std::uint32_t> parked_recipients;
  std::unordered_map<std::string, std::vector<core::Message>> pending_session_messages;
  std::unordered_map<std::string, ConnectionRequestRecord> connection_requests;  // by hyphenated message id
  std::unordered_map<std::string, std::uint64_t> known_peers;  // peer -> monotonic ns last seen
  std::unordered_set<std::string> blocked_users;
  std::unordered_set<std::string> encryption_capable_peers;
  std::optional<std::int64_t> pending_expiry_deadline_ms;

  // Relaying.
  std::deque<HeldAck> held_acks;
  std::map<MessageId, std::map<std::string, std::int64_t>> handoff_cooldowns;  // id -> peer -> until ms

  // Groups and the Internet relay.
  std::map<std::string, std::vector<std::string>> group_members;
  std::set<std::string> relay_synced_groups;
  std::map<std::string, PendingRelayRegistration> relay_pending_registrations;
  std::set<std::string> relay_capabilities;
  std::map<std::string, RelayBroadcastTracker> relay_broadcasts;

  // File and media transfer.
  std::map<std::string, InboundTransferContext> inbound_transfer_contexts;
  std::map<std::string, OutboundTransferRecord> outbound_transfers;
  std::map<MessageId, std::string> message_transfers;  // message id -> file id
  std::set<std::string> chunk_pumps;
  std::map<std::string, MediaTransferDescriptor> media_descriptors;
};

}  // namespace kestrane::protocol
