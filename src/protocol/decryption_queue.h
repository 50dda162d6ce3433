#pragma once

// Messages that arrived before the session that opens them: held per sender
// until the session exists, until they age out, or until the queue's bounds
// push them out. Every drop and eviction is handed back to the caller, who
// stores, deletes and announces; the queue only counts and logs.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/message.h"
#include "core/transport_type.h"
#include "protocol_api/config/protocol_config.h"

namespace kestrane::protocol {

inline constexpr const char* kDecryptionQueueTarget = "kestrane::protocol::decryption_queue";

enum class QueueLimit : std::uint8_t { PerPeer, Global, PerPeerBytes, GlobalBytes };
enum class DropReason : std::uint8_t { OverflowDropOldest, OverflowDropNewest, TtlExpired };

std::string_view queue_limit_name(QueueLimit limit);
std::string_view drop_reason_code(DropReason reason);

// What the byte budgets charge a message.
std::uint64_t approx_message_size(const core::Message& message);

struct PendingDecryptEntry {
  core::Message message;
  std::string peer_id;
  std::string message_id;
  std::uint64_t received_at_ns = 0;  // monotonic
  std::uint64_t sequence = 0;
  std::optional<core::TransportType> received_via;
};

using DroppedMessage = std::pair<core::Message, DropReason>;

struct EnqueueOutcome {
  std::optional<DroppedMessage> refused;
  std::vector<DroppedMessage> evicted;
  bool accepted = false;
};

class DecryptionQueue {
 public:
  explicit DecryptionQueue(PendingQueueConfig config) : config_(config) {}

  const PendingQueueConfig& config() const { return config_; }

  EnqueueOutcome enqueue(const std::string& peer_id, const core::Message& message,
                         std::optional<core::TransportType> received_via, std::uint64_t now_ns);
  // Oldest first; the peer's aged-out entries are dropped first.
  std::vector<PendingDecryptEntry> drain_for_peer(const std::string& peer_id, std::uint64_t now_ns);
  std::vector<DroppedMessage> expire_peer(const std::string& peer_id, std::uint64_t now_ns);
  // In arrival order, at most `budget`; stale references cost nothing.
  std::vector<DroppedMessage> expire_global(std::uint64_t now_ns, std::uint64_t budget);

  std::uint64_t peer_bytes(const std::string& peer_id) const;
  std::size_t peer_count(const std::string& peer_id) const;
  std::uint64_t total_count() const { return total_count_; }
  std::uint64_t total_bytes() const { return total_bytes_; }
  std::uint64_t gauge_count() const { return gauge_count_; }
  std::uint32_t overflow_hits(const std::string& peer_id) const;
  // Keyed "<reason>:<limit or ttl>".
  std::uint64_t drop_count(std::string_view key) const;
  std::uint64_t eviction_failures() const { return eviction_failures_; }
  std::uint64_t invariant_violations() const { return invariant_violations_; }
  std::size_t global_order_size() const { return global_order_.size(); }

 private:
  struct GlobalOrderRef {
    std::string peer_id;
    std::string message_id;
    std::uint64_t sequence = 0;
  };

  bool aged_out(const PendingDecryptEntry& e, std::uint64_t now_ns) const;
  std::optional<PendingDecryptEntry> evict_global_oldest(QueueLimit limit);
  std::optional<PendingDecryptEntry> remove_by_sequence(const std::string& peer_id, std::uint64_t sequence);
  void prune_global_order();
  void check_invariants(std::string_view context);
  void report_drop(DropReason reason, std::optional<QueueLimit> limit, const std::string& peer_id,
                   const std::string& message_id, OverflowPolicy policy);
  void report_eviction_failure(QueueLimit limit, const std::string& peer_id, const std::string& message_id,
                               std::string_view detail);
  void note_overflow_hit(const std::string& peer_id, std::uint64_t per_peer_limit);
  // Evicts the peer's head; false when there was nothing to evict.
  bool evict_peer_head(const std::string& peer_id, QueueLimit limit, std::vector<DroppedMessage>& evicted);

  PendingQueueConfig config_;
  std::deque<GlobalOrderRef> global_order_;
  std::unordered_map<std::string, std::deque<PendingDecryptEntry>> queues_;
  std::unordered_set<std::uint64_t> live_sequences_;
  std::unordered_map<std::string, std::uint64_t> peer_bytes_;
  std::unordered_map<std::string, std::uint32_t> overflow_hits_;
  std::unordered_map<std::string, std::uint64_t> drop_counts_;
  std::uint64_t eviction_failures_ = 0;
  std::uint64_t invariant_violations_ = 0;
  std::uint64_t gauge_count_ = 0;
  std::uint64_t total_count_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace kestrane::protocol
