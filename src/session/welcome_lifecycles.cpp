/*
 * Keeps one Welcome delivery record per peer and lets its state move only along a fixed table.
 * create() puts a record in the map, and transition() then checks each move against the table.
 * Both change memory first, then call persist(), which writes whatever the map holds, and log the
 * change only once that write succeeds. Removal has two halves: forget() drops the record from
 * memory and clear_record() deletes the stored one, so a caller that wants both gone must call
 * both.
 */
#include "session/welcome_lifecycles.h"

#include <fmt/format.h>

#include "base/log.h"

namespace kestrane::session {
namespace {

constexpr const char* kTraceTarget = "kestrane::protocol";

using S = WelcomeLifecycleState;

void trace_transition(std::string_view peer, std::string_view from, std::string_view to, std::string_view reason,
                      std::uint32_t attempt) {
  KLOG_INFO(kTraceTarget, "welcome_lifecycle_transition", {"event", "welcome_lifecycle_transition"},
            {"session_or_group_id", std::string(peer)}, {"previous_state", std::string(from)},
            {"new_state", std::string(to)}, {"source_event", std::string(reason)}, {"attempt", std::to_string(attempt)});
}

}  // namespace

std::string_view welcome_state_name(WelcomeLifecycleState state) {
  switch (state) {
    case S::Created: return "Created";
    case S::SendAttempted: return "SendAttempted";
    case S::Sent: return "Sent";
    case S::Failed: return "Failed";
    case S::Expired: return "Expired";
  }
  return "Created";
}

// Expired is final: only a new record from create() or a restore replaces it. Sent can still fall
// back to Failed when a later verdict says the peer was unreachable. Failed may go straight to
// Sent, for a confirmation that arrives late, but Created must pass through SendAttempted first.
bool welcome_transition_allowed(WelcomeLifecycleState from, WelcomeLifecycleState to) {
  switch (from) {
    case S::Created: return to == S::SendAttempted || to == S::Expired;
    case S::SendAttempted: return to == S::Sent || to == S::Failed;
    case S::Sent: return to == S::Failed;
    case S::Failed: return to == S::SendAttempted || to == S::Sent || to == S::Expired;
    case S::Expired: return false;
  }
  return false;
}

const WelcomeLifecycleRecord* WelcomeLifecycles::find(std::string_view peer) const {
  auto it = records_.find(peer);
  return it == records_.end() ? nullptr : &it->second;
}

// The pointer leads into the map: it is null without a record and dangles once forget(),
// clear_all() or assign() drops that record. Changes made through it reach storage only with the
// next persist().
WelcomeLifecycleRecord* WelcomeLifecycles::find(std::string_view peer) {
  auto it = records_.find(peer);
  return it == records_.end() ? nullptr : &it->second;
}

bool WelcomeLifecycles::expired(std::string_view peer) const {
  const WelcomeLifecycleRecord* record = find(peer);
  return record && record->state == S::Expired;
}

std::optional<std::string> WelcomeLifecycles::peer_for_message(const core::MessageId& id) const {
  // The map is keyed by peer, so an id is found by scanning all records; the peer is returned as a
  // copy.
  for (const auto& [peer, record] : records_) {
    if (record.welcome_message.id == id) return peer;
  }
  return std::nullopt;
}

std::expected<void, protocol::ProtocolError> WelcomeLifecycles::create(std::string_view peer, std::string group_id,
                                                                       core::Message welcome_message,
                                                                       std::string_view reason) {
  // An absent, Sent or Expired record may be replaced. A Failed one is refused because it can
  // still be retried.
  if (const auto* old = find(peer); old && old->state != S::Sent && old->state != S::Expired) {
    return std::unexpected(protocol::ProtocolError::invalid_state(fmt::format(
        "Refusing to overwrite active welcome lifecycle for {} in state {}", peer, welcome_state_name(old->state))));
  }
  // One clock reading serves both times, nanoseconds included, so a record created at second 1,000
  // expires exactly at 1,300.
  const base::UtcDateTime created = now();
  WelcomeLifecycleRecord record{
      .peer_id = std::string(peer),
      .group_id = std::move(group_id),
      .state = S::Created,
      .attempt = 0,
      .unreachable_parks = 0,
      .welcome_message = std::move(welcome_message),
      .next_retry_at = std::nullopt,
      .last_reason_code = std::nullopt,
      .last_transport_error = std::nullopt,
      .created_at = created,
      .expires_at = base::UtcDateTime::from_unix(created.unix_seconds() + kWelcomeLifetimeSecs, created.nanos()),
  };
  // Must precede persist(), which reads the record from the map. If the write fails, the error is
  // returned and the new record stays in memory.
  records_.insert_or_assign(std::string(peer), std::move(record));
  if (auto stored = persist(peer); !stored) return stored;
  trace_transition(peer, "Absent", "Created", reason, 0);
  return {};
}

std::expected<void, protocol::ProtocolError> WelcomeLifecycles::transition(std::string_view peer,
                                                                           WelcomeLifecycleState target,
                                                                           std::string_view reason) {
  auto* record = find(peer);
  if (!record) {
    return std::unexpected(
        protocol::ProtocolError::invalid_state(fmt::format("Missing welcome lifecycle for transition: {}", peer)));
  }
  const S from = record->state;
  // Repeating the current state succeeds without a write or a log line, even for Expired.
  if (from == target) return {};
  if (!welcome_transition_allowed(from, target)) {
    return std::unexpected(protocol::ProtocolError::invalid_state(fmt::format(
        "Illegal welcome lifecycle transition for {}: {} -> {}", peer, welcome_state_name(from),
        welcome_state_name(target))));
  }
  record->state = target;
  // These states have no retry to wait for. A move to Failed or SendAttempted keeps the time
  // already set.
  if (target == S::Sent || target == S::Expired) record->next_retry_at.reset();
  if (auto stored = persist(peer); !stored) return stored;
  trace_transition(peer, welcome_state_name(from), welcome_state_name(target), reason, record->attempt);
  return {};
}

std::expected<void, protocol::ProtocolError> WelcomeLifecycles::persist(std::string_view peer) {
  const auto* record = find(peer);
  // With no record in memory there is nothing to write, and that counts as success.
  if (!record) return {};
  return persistence::persist_welcome_lifecycle(ctx_, *record);
}

std::expected<void, protocol::ProtocolError> WelcomeLifecycles::clear_record(std::string_view peer) {
  if (!ctx_.state_store) return {};
  if (auto removed = ctx_.state_store->remove(persistence::kWelcomeLifecyclesKeyType, peer); !removed) {
    return std::unexpected(protocol::ProtocolError::internal(
        fmt::format("Failed to clear welcome lifecycle for {}: {}", peer, removed.error().display())));
  }
  return {};
}

}  // namespace kestrane::session
