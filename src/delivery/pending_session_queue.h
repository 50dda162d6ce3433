#pragma once

// User messages for peers whose session is not confirmed yet: per
// recipient, bounded in count and bytes, stored while they wait, expiring,
// and failed with a reason when given up. The one queue of the handle: the
// session layer queues into it, the core restores, flushes and sweeps it.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "core/message_id.h"
#include "core/pending_message.h"
#include "persistence/persist_context.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::delivery {

inline constexpr std::size_t kPendingPerRecipientCount = 64;
inline constexpr std::uint64_t kPendingPerRecipientBytes = 2'097'152;
inline constexpr std::size_t kPendingTotalCount = 4'096;
inline constexpr std::uint64_t kPendingTotalBytes = 16'777'216;
inline constexpr std::size_t kPendingExpiryBatch = 64;

namespace pending_reason {
inline constexpr std::string_view kCapacity = "Pending session queue capacity exceeded";
inline constexpr std::string_view kLifetime = "Pending session lifetime exceeded";
inline constexpr std::string_view kUnblock = "Peer session state reset on unblock";
inline constexpr std::string_view kWelcomeExhausted = "Welcome delivery failed: RETRY_EXHAUSTED";
inline constexpr std::string_view kKeyExchangeExhausted = "Key package exchange failed: RETRY_EXHAUSTED";
}  // namespace pending_reason

class PendingSessionQueue {
 public:
  using Lists = std::map<std::string, std::vector<core::PendingMessage>, std::less<>>;
  // The stores as they are now: they arrive with MLS initialisation.
  using ContextSource = std::function<persistence::PersistContext()>;
  using EventSink = std::function<void(protocol::ProtocolEvent)>;

  explicit PendingSessionQueue(std::uint64_t lifetime_ms = 86'400'000) : lifetime_ms_(lifetime_ms) {}

  // Must be called before the queue is used.
  void bind(base::Env& env, ContextSource context, EventSink events);

  // Queues and stores the message; a nil `message_id` or a default
  // `queued_at` is filled in, otherwise the earlier identity is kept.
  // Returns the id.
  std::expected<core::MessageId, protocol::ProtocolError> queue(std::string_view recipient, core::PendingMessage message,
                                                      std::string_view source);
  std::optional<core::PendingMessage> remove_at(std::string_view recipient, std::size_t position);
  // The message queued longest ago across every recipient, taken out.
  std::optional<std::pair<std::string, core::PendingMessage>> evict_oldest();
  // Takes the recipient's whole list for sending, oldest first; the stored
  // records stay until each message is handed on (`clear_record`).
  std::vector<core::PendingMessage> take(std::string_view recipient);
  // Gives up the recipient's messages, deleting their records.
  std::size_t drop(std::string_view recipient, std::string_view reason);
  // The recipient's session will not come: its Welcome, or our key package
  // pushed as often as retries allow, brought none. Its messages fail with
  // the reason and secure_session_failed is raised.
  void report_welcome_retry_exhausted(std::string_view recipient);
  void report_key_exchange_exhausted(std::string_view recipient);
  // Gives up the entries past their lifetime, at most 64 per pass; events
  // only while `running`.
  void expire(std::int64_t now_ms, bool running);
  void clear_record(const core::MessageId& id) const;

  // Messages read back from storage (already stored): they are older than
  // anything queued since, so they go first; a live message they also hold
  // is not doubled.
  void restore(const std::string& recipient, std::vector<core::PendingMessage> restored);
  // What a flush could not send goes back, in the order the flush captured
  // (`positions`: the ids' texts as they were queued).
  void requeue(const std::string& recipient, std::vector<core::PendingMessage> leftovers,
               const std::vector<std::string>& positions);

  void collect_earliest_deadline();
  std::optional<std::int64_t> earliest_deadline_ms() const { return earliest_deadline_ms_; }
  std::uint64_t lifetime_ms() const { return lifetime_ms_; }
  void set_lifetime_ms(std::uint64_t lifetime_ms);

  const Lists& lists() const { return lists_; }
  std::size_t size() const;
  // For a failed MLS initialisation's rollback.
  void assign(Lists lists);

 private:
  void report_session_setup_failed(std::string_view recipient, std::string_view reason);
  std::optional<std::int64_t> deadline_of(const core::PendingMessage& m) const;
  void note_deadline(const core::PendingMessage& m);
  void persist(std::string_view recipient, const core::PendingMessage& m) const;
  void fail(const core::PendingMessage& m, std::string_view reason) const;
  void deliver(protocol::ProtocolEvent event) const;

  base::Env* env_ = nullptr;
  ContextSource context_;
  EventSink events_;
  std::uint64_t lifetime_ms_;
  Lists lists_;
  std::optional<std::int64_t> earliest_deadline_ms_;
};

}  // namespace kestrane::delivery
