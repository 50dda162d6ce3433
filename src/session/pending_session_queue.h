#pragma once

// User messages for peers whose session is not confirmed yet: per
// recipient, bounded in count and bytes, persisted, expiring, and failed
// with a reason when given up.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "core/pending_message.h"
#include "persistence/persist_context.h"
#include "protocol_api/error/protocol_error.h"
#include "session/session_ports.h"
#include "session/welcome_lifecycles.h"

namespace kestrane::session {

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
}  // namespace pending_reason

class PendingSessionQueue {
 public:
  using Lists = std::map<std::string, std::vector<core::PendingMessage>, std::less<>>;

  PendingSessionQueue(const persistence::PersistContext& ctx, base::Env& env, SessionPorts& ports,
                      const WelcomeLifecycles& welcomes, std::uint64_t lifetime_ms)
      : ctx_(ctx), env_(env), ports_(ports), welcomes_(welcomes), lifetime_ms_(lifetime_ms) {}

  // Queues the message; a nil `message_id` or a default `queued_at` is
  // filled in, otherwise the earlier identity is kept. Returns the id.
  std::expected<core::MessageId, protocol::ProtocolError> queue(std::string_view recipient,
                                                                core::PendingMessage message,
                                                                std::string_view source);
  std::optional<core::PendingMessage> remove_at(std::string_view recipient, std::size_t position);
  std::optional<std::pair<std::string, core::PendingMessage>> evict_oldest();
  // Takes the recipient's whole list for sending, oldest first; the
  // persisted records stay until each message is handed on.
  std::vector<core::PendingMessage> take(std::string_view recipient);
  std::size_t drop(std::string_view recipient, std::string_view reason);
  void report_welcome_retry_exhausted(std::string_view recipient);
  // Gives up the entries past their lifetime, at most 64 per pass; events
  // only while `running`.
  void expire(std::int64_t now_ms, bool running);
  void collect_earliest_deadline();
  std::optional<std::int64_t> earliest_deadline_ms() const { return earliest_deadline_ms_; }
  void set_lifetime_ms(std::uint64_t lifetime_ms) { lifetime_ms_ = lifetime_ms; }
  // Runs once a message is queued, with the queueing's source label, before
  // the recipient's Welcome is checked for expiry.
  void set_queued_hook(std::function<void(std::string_view)> hook) { on_queued_ = std::move(hook); }

  const Lists& lists() const { return lists_; }
  std::size_t size() const;

 private:
  std::optional<std::int64_t> deadline_of(const core::PendingMessage& m) const;
  void persist(std::string_view recipient, const core::PendingMessage& m);
  void fail(const core::PendingMessage& m, std::string_view reason);

  const persistence::PersistContext& ctx_;
  base::Env& env_;
  SessionPorts& ports_;
  const WelcomeLifecycles& welcomes_;
  std::uint64_t lifetime_ms_;
  Lists lists_;
  std::optional<std::int64_t> earliest_deadline_ms_;
  std::function<void(std::string_view)> on_queued_;
};

}  // namespace kestrane::session
