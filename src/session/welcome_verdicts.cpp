// What the host's send verdicts do to a Welcome and to the probes: a
// confirmed send settles the Welcome, an unreachable recipient parks it.

#include <algorithm>

#include "base/log.h"
#include "protocol_api/event/session_events.h"
#include "session/doubling_backoff.h"
#include "session/session_manager.h"

namespace kestrane::session {
namespace {

constexpr const char* kVerdictSendTarget = "protocol::send";
constexpr std::string_view kTransportConfirmed = "transport_confirmed";
constexpr std::string_view kRecipientUnreachableReason = "recipient_unreachable";
constexpr std::int64_t kUnreachableParkBaseSecs = 15;

using S = WelcomeLifecycleState;

// Same kind and wording as the error WelcomeLifecycles::transition gives for a missing record.
protocol::ProtocolError missing_for_transition(std::string_view peer) {
  return protocol::ProtocolError::invalid_state("Missing welcome lifecycle for transition: " + std::string(peer));
}

// Cuts nanoseconds down to whole milliseconds: 10 s and 250,900,000 ns give 10,250.
std::int64_t verdict_unix_ms(const base::UtcDateTime& t) {
  return t.unix_seconds() * 1000 + static_cast<std::int64_t>(t.nanos() / 1'000'000);
}

}  // namespace

// Settles a peer's Welcome as Sent, then emits the success event and probes for confirmation. A
// missing record is an error, while a record already Sent or Expired, or one that is parked, is
// left as it is and reported as success.
std::expected<void, protocol::ProtocolError> SessionManager::confirm_welcome_sent(std::string_view peer) {
  auto* record = welcomes_.find(peer);
  if (!record) return std::unexpected(missing_for_transition(peer));
  // A parked Welcome keeps its schedule: the confirmation may be of a frame
  // the relay could not hand on.
  if (record->state == S::Sent || record->state == S::Expired) return {};
  if (record->state == S::SendAttempted && record->unreachable_parks > 0) return {};
  // Failed for any other reason is not a park, so the confirmation still counts and the record
  // moves from Failed to Sent.
  if (record->state == S::Failed && record->last_reason_code == core::TransportErrorCode::PeerUnreachable) return {};
  // Cleared before the transitions, since each transition persists the whole record and would
  // otherwise store the old retry time and errors with the new state.
  record->next_retry_at.reset();
  record->last_reason_code.reset();
  record->last_transport_error.reset();
  // Created cannot become Sent directly: the confirmation says it was attempted.
  if (record->state == S::Created) {
    if (auto moved = welcomes_.transition(peer, S::SendAttempted, kTransportConfirmed); !moved) return moved;
  }
  if (auto moved = welcomes_.transition(peer, S::Sent, kTransportConfirmed); !moved) return moved;
  record = welcomes_.find(peer);
  if (!record) return std::unexpected(missing_for_transition(peer));
  emit(protocol::event::WelcomeSendSucceeded{std::string(peer), record->welcome_message.id.to_string(),
                                             record->group_id, record->attempt});
  send_confirmation_probe(peer, kTransportConfirmed);
  return {};
}

std::expected<void, protocol::ProtocolError> SessionManager::record_welcome_unreachable(std::string_view peer,
                                                                                       std::string_view message_id,
                                                                                       bool stored) {
  // Only a `stored` verdict on a Welcome already Failed stops here. Parking it again would raise
  // the park count and lengthen the wait for a single send.
  if (const auto* record = welcomes_.find(peer); stored && record && record->state == S::Failed) {
    KLOG_DEBUG(kVerdictSendTarget, "Held verdict for a Welcome this send already failed; not failing it twice",
               {"peer_id", std::string(peer)}, {"message_id", std::string(message_id)});
    return {};
  }
  return park_unreachable_welcome(peer, std::string(kRecipientUnreachableReason));
}

// Schedules another try for a Welcome whose recipient could not be reached, and reports it as
// failed with the time of that try. Nothing is done once the session is confirmed, or when the
// record is absent or Expired.
std::expected<void, protocol::ProtocolError> SessionManager::park_unreachable_welcome(
    std::string_view peer, std::optional<std::string> reason) {
  if (establishment_.is_confirmed(peer)) return {};
  auto* record = welcomes_.find(peer);
  if (!record || record->state == S::Expired) return {};
  // Created and Failed records skip this block: the table has no move from Created to Failed, and
  // a Failed one has already been through it.
  if (record->state == S::SendAttempted || record->state == S::Sent) {
    if (auto moved = welcomes_.transition(peer, S::Failed, kRecipientUnreachableReason); !moved) return moved;
    record = welcomes_.find(peer);
    // Gives the attempt back, so an unreachable recipient does not use one up: attempt 3 becomes
    // 2. The test keeps zero from wrapping round.
    if (record->attempt > 0) --record->attempt;
  }
  record->last_transport_error = std::move(reason);
  // The count is read before it is raised, so the first park waits the base 15 s and later ones
  // back off up to kUnreachableParkMaxSecs.
  const std::uint32_t parks = record->unreachable_parks;
  if (record->unreachable_parks != UINT32_MAX) ++record->unreachable_parks;
  const std::int64_t interval =
      doubling_backoff_secs(kUnreachableParkBaseSecs, parks, kUnreachableParkMaxSecs);
  if (auto parked = park_welcome_without_carrier(peer, core::TransportErrorCode::PeerUnreachable,
                                                 record->last_transport_error, interval);
      !parked) {
    return parked;
  }
  record = welcomes_.find(peer);
  std::optional<std::string> text;
  // The event carries the normalised code, while the record keeps the reason as given.
  if (record->last_transport_error) text = std::string(protocol::normalize_failure_code(*record->last_transport_error));
  std::optional<std::int64_t> next;
  if (record->next_retry_at) next = verdict_unix_ms(*record->next_retry_at);
  emit(protocol::event::WelcomeSendFailed{std::string(peer), record->welcome_message.id.to_string(), record->group_id,
                                          record->attempt, core::TransportErrorCode::PeerUnreachable, std::move(text),
                                          true, next});
  return {};
}

// Matches a verdict to a superseded probe by message id, drops that entry and backs off the peer's
// probing. Returns the peer, or nothing when the id belongs to no superseded probe.
std::optional<std::string> SessionManager::settle_session_control_verdict(const core::MessageId& id) {
  auto& superseded = establishment_.superseded_probe_ids();
  auto it = std::find_if(superseded.begin(), superseded.end(), [&](const auto& entry) { return entry.second == id; });
  if (it == superseded.end()) return std::nullopt;
  // Copied out first, because the erase below destroys the entry that holds the name.
  std::string peer = it->first;
  superseded.erase(it);
  establishment_.back_off_confirmation_probe(peer);
  return peer;
}

}  // namespace kestrane::session
