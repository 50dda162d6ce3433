#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "core/message_id.h"
#include "core/message_priority.h"
#include "protocol_api/error/reliability_error.h"
#include "protocol_api/ports/reliability.h"

namespace kestrane::reliability {

inline constexpr const char* kAckLimitReached =
    "Maximum pending ACKs limit reached (no lower priority ACKs to evict)";

// One sent message waiting for its acknowledgement.
struct PendingAck {
  core::MessageId message_id;
  std::uint64_t timeout_ms = 0;
  std::uint32_t retry_count = 0;
  std::int64_t sent_at_ms = 0;  // monotonic clock, ms
  core::MessagePriority priority = core::MessagePriority::Medium;
  bool timed_out = false;

  bool operator==(const PendingAck&) const = default;
};

// The entry removed to make room for a newer one.
using protocol::AckEviction;

// The table of sent messages awaiting an acknowledgement. Entries time out
// once per send; at capacity a newer message of higher priority displaces the
// lowest-priority, oldest entry that has not timed out.
//
// Besides the table, three ordered indexes keep every operation logarithmic:
// deadlines and eviction candidates (entries not timed out), and last-send
// times of the timed-out entries (for the purge). A full table therefore
// costs no scan per insert.
class AckManager final : public protocol::AckTracker {
 public:
  AckManager(std::shared_ptr<base::Env> env, std::uint64_t default_timeout_ms, std::size_t max_pending_acks);

  // Priority Medium.
  std::expected<std::optional<AckEviction>, protocol::ReliabilityError> track(
      const core::MessageId& id, std::optional<std::uint64_t> timeout_ms = std::nullopt) override;
  std::expected<std::optional<AckEviction>, protocol::ReliabilityError> track_with_priority(
      const core::MessageId& id, std::optional<std::uint64_t> timeout_ms, core::MessagePriority priority);

  std::optional<PendingAck> acknowledge(const core::MessageId& id);
  bool is_pending(const core::MessageId& id) const override { return pending_.contains(id); }

  // Marks and returns, once, every entry whose time-out has passed.
  std::vector<PendingAck> check_timeouts();

  // Resent while tracked: one more retry (wrapping), sent now, mark cleared.
  void mark_retried(const core::MessageId& id);
  void set_retry_count(const core::MessageId& id, std::uint32_t count);

  // Drops timed-out entries last sent at least `max_age_ms` ago.
  void purge_timed_out(std::int64_t max_age_ms) override;

  std::size_t pending_count() const override { return pending_.size(); }
  std::optional<PendingAck> get(const core::MessageId& id) const;

  // The protocol core's names for the same operations.
  std::vector<protocol::TimedOutAck> collect_timeouts() override;
  void set_attempts(const core::MessageId& id, std::uint32_t attempts) override { set_retry_count(id, attempts); }
  void mark_resent(const core::MessageId& id) override { mark_retried(id); }
  void remove(const core::MessageId& id) override { acknowledge(id); }
  void reconfigure(std::uint64_t default_timeout_ms, std::uint64_t max_pending_acks) override {
    default_timeout_ms_ = default_timeout_ms;
    max_pending_acks_ = static_cast<std::size_t>(max_pending_acks);
  }
  std::optional<std::int64_t> acknowledge_sent_at(const core::MessageId& id) override {
    std::optional<PendingAck> settled = acknowledge(id);
    if (!settled) return std::nullopt;
    return settled->sent_at_ms;
  }

 private:
  struct AckSlot {
    PendingAck ack;
    std::uint64_t order = 0;
  };

  static std::int64_t deadline_of(const PendingAck& a);
  void index(const AckSlot& s);
  void unindex(const AckSlot& s);
  void erase_slot(std::unordered_map<core::MessageId, AckSlot>::iterator it);
  std::vector<PendingAck> sweep(std::int64_t now_ms);

  std::shared_ptr<base::Env> env_;
  std::uint64_t default_timeout_ms_;
  std::size_t max_pending_acks_;
  std::uint64_t next_order_ = 0;
  std::unordered_map<core::MessageId, AckSlot> pending_;
  std::set<std::tuple<std::int64_t, std::uint64_t, core::MessageId>> by_deadline_;
  std::set<std::tuple<std::uint8_t, std::int64_t, std::uint64_t, core::MessageId>> by_eviction_;
  std::set<std::tuple<std::int64_t, std::uint64_t, core::MessageId>> timed_out_;
};

}  // namespace kestrane::reliability
