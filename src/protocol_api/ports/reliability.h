#pragma once

// What the protocol core asks of the reliability tables: the pending
// acknowledgements, the retry queue and the deduplicator. The reliability subsystem implements them.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "core/message_id.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/reliability_error.h"

namespace kestrane::protocol {

using core::MessageId;

// A pending acknowledgement that has just timed out. Deadlines are kept on
// the monotonic clock, in ms.
struct TimedOutAck {
  MessageId id;
  std::int64_t deadline_ms = 0;
  std::uint32_t attempts = 0;
};

// The entry a full table displaced to make room for a new one.
struct AckEviction {
  MessageId message_id;
  core::MessagePriority priority = core::MessagePriority::Medium;

  bool operator==(const AckEviction&) const = default;
};

class AckTracker {
 public:
  virtual ~AckTracker() = default;
  // Starts waiting for the id's acknowledgement (priority Medium; no time-out
  // given means the default one). Refused at the limit.
  virtual std::expected<std::optional<AckEviction>, ReliabilityError> track(
      const MessageId& id, std::optional<std::uint64_t> timeout_ms) = 0;
  // True while an entry exists for the id, acknowledged or not.
  virtual bool is_pending(const MessageId& id) const = 0;
  // Marks and returns every entry whose deadline has passed and that is not marked yet.
  virtual std::vector<TimedOutAck> collect_timeouts() = 0;
  virtual void set_attempts(const MessageId& id, std::uint32_t attempts) = 0;
  // Attempts + 1, sent now, time-out mark cleared.
  virtual void mark_resent(const MessageId& id) = 0;
  virtual std::size_t pending_count() const = 0;
  // Forgets the entry of the id, if any.
  virtual void remove(const MessageId& id) = 0;
  // Settles the id's entry: removes it and returns when it was sent (the
  // monotonic clock's ms), or nothing when no entry waited.
  virtual std::optional<std::int64_t> acknowledge_sent_at(const MessageId& id) = 0;
  // Drops entries marked timed out whose last send is at least `age_ms` old.
  virtual void purge_timed_out(std::int64_t age_ms) = 0;
  // New settings for what is tracked from now on; what is awaited stays.
  virtual void reconfigure(std::uint64_t default_timeout_ms, std::uint64_t max_pending_acks) = 0;
};

// The queue waits on the monotonic clock, so a step of the wall clock moves
// no retry; the wall-clock time is only what the host is told.
struct RetryEntry {
  core::Message message;
  MessageId id;
  std::int64_t next_retry_at_ms = 0;  // wall clock, when scheduled: the time the host is told
  std::uint32_t retry_count = 0;
  std::uint64_t due_ns = 0;           // monotonic
  std::uint64_t scheduled_at_ns = 0;  // monotonic; the lifetime purge counts from it
};

// Queued entries: all, those due now, and per message priority.
struct RetryStats {
  std::size_t total = 0;
  std::size_t due = 0;
  std::size_t critical = 0;
  std::size_t high = 0;
  std::size_t medium = 0;
  std::size_t low = 0;

  bool operator==(const RetryStats&) const = default;
};

class RetrySchedule {
 public:
  virtual ~RetrySchedule() = default;
  // Schedules the message with backoff unless its id is queued already;
  // returns the next retry time (wall clock), or nothing when it was queued already.
  virtual std::optional<std::int64_t> schedule_with_backoff(core::Message message, std::uint32_t retry_count) = 0;
  // The same with a delay of the caller's instead of the backoff's.
  virtual std::optional<std::int64_t> schedule(core::Message message, std::uint32_t retry_count,
                                               std::uint64_t delay_ms) = 0;
  // Removes and returns the earliest entry when it is due.
  virtual std::optional<RetryEntry> take_due() = 0;
  // Removes and returns the earliest due entry that `wanted` holds for,
  // passing over the due entries before it, which keep their places;
  // nothing when no due entry is wanted.
  virtual std::optional<RetryEntry> take_due_if(const std::function<bool(const RetryEntry&)>& wanted) = 0;
  virtual RetryStats stats() const = 0;
  // Drops entries queued longer than the outbox lifetime.
  virtual std::size_t purge_expired() = 0;
  // True when the id was queued.
  virtual bool remove(const std::string& message_id_text) = 0;
  // Whether a retry of the id is queued.
  virtual bool is_queued(const std::string& message_id_text) const = 0;
  // Removes every entry, due or not, in pop order.
  virtual std::vector<RetryEntry> drain_all() = 0;
  virtual std::size_t size() const = 0;
  // New settings for what is scheduled from now on; scheduled retries stay.
  virtual void reconfigure(const RetryConfig& config) = 0;
};

// Exact ids in a bounded map, or a rotating ring of Bloom filters.
enum class DedupStrategy : std::uint8_t { HashMap = 0, BloomFilter = 1 };

struct DedupStats {
  std::optional<double> estimated_false_positive_rate;  // Bloom filters only
  std::uint64_t tracked_count = 0;
  std::uint64_t recent_count = 0;  // seen within the last 60 s (Bloom: all)
  DedupStrategy strategy = DedupStrategy::HashMap;
  std::uint8_t fill_percent = 0;

  bool operator==(const DedupStats&) const = default;
};

// One element of the persisted seen set.
struct SeenId {
  std::string id;
  std::int64_t seen_at_ms = 0;

  bool operator==(const SeenId&) const = default;
};

class DuplicateFilter {
 public:
  virtual ~DuplicateFilter() = default;
  virtual DedupStats stats() const = 0;
  // Only looks.
  virtual bool contains(std::string_view id) const = 0;
  // True when the id was new and is now recorded as sent.
  virtual bool check_and_record_outbound(std::string_view id) = 0;
  // True when the id was new and is now recorded as received.
  virtual bool check_and_record_inbound(std::string_view id) = 0;
  // True when the id was seen; its retention starts over.
  virtual bool refresh_if_seen(std::string_view id) = 0;
  // True when an exact entry of the id was removed.
  virtual bool forget(std::string_view id) = 0;
  // Forgets ids remembered longer than the retention time; returns how many.
  virtual std::size_t expire() = 0;
  // Converts between exact and Bloom modes as needed.
  virtual void reconfigure(const DedupConfig& config) = 0;
  // The persisted seen set: the newest inbound ids, newest first, at most
  // `limit`; and stored ids put back, returning how many were taken. A
  // filter that keeps no exact ids exports none and takes none.
  virtual std::vector<SeenId> export_seen_ids(std::uint64_t /*limit*/) const { return {}; }
  virtual std::uint64_t restore(std::vector<SeenId> /*entries*/, std::int64_t /*now_ms*/) { return 0; }
};

}  // namespace kestrane::protocol
