/*
 * Brings unconfirmed MLS sessions to confirmation and missing ones into being, by timed retries.
 * process_confirmation_retries drives a pass: it applies the confirmations that are due, scans the
 * sessions still unconfirmed and probes those whose wait is over, then pushes key packages to
 * recipients whose messages wait for a session. The probe tables in establishment_ hold a peer's
 * wait, round count and current message, while key_package_sent_at_ holds the push times and
 * counts. Waits between probes use the run clock in milliseconds, and those between pushes use the
 * monotonic clock in nanoseconds.
 */
#include <algorithm>
#include <set>

#include "base/log.h"
#include "session/confirmation_code.h"
#include "session/doubling_backoff.h"
#include "session/encrypted_payload.h"
#include "session/session_manager.h"
#include "session/session_tie_break.h"

namespace kestrane::session {
namespace {

constexpr const char* kProbeTarget = "protocol::session";
constexpr const char* kProbeSendTarget = "protocol::send";
constexpr std::string_view kProbeMarker = "__MLS_CONFIRM_PROBE__";
constexpr std::string_view kEncConfirmText = "__MLS_ENC_CONFIRM__";
constexpr std::string_view kCrossedSession = "peer_holds_another_session";
// A round of probes to a peer that answers none: 5 s to the second, the
// wait doubling up to 10 minutes, and no ninth: about ten and a half
// minutes, then the device stops asking until the peer shows itself (its
// key package, its Welcome, presence, a neighbour edge), a Welcome of ours
// leaves for it, a message is queued for it, or the device starts again.
constexpr std::int64_t kProbeSpacingSecs = 5;
constexpr std::int64_t kProbeSpacingMaxSecs = 600;
constexpr std::uint32_t kProbesPerRound = 8;
constexpr std::int64_t kRetryRescheduleMs = 5'000;
constexpr std::uint64_t kRetryPassSpacingNs = 2'000'000'000;
// Waits after successive pushes: 30, 60, 120, 240 and 480 s, then 600 s for each later one.
constexpr std::int64_t kRepushBaseSecs = 30;
constexpr std::int64_t kRepushMaxSecs = 600;

void scan_failed(std::string_view source, const protocol::ProtocolError& error) {
  KLOG_WARN(kProbeTarget, "session_confirmation_probe_scan_failed", {"event", "session_confirmation_probe_scan_failed"},
            {"source_event", std::string(source)}, {"error", error.display()});
}

template <class Table>
void drop_entry(Table& table, std::string_view peer) {
  if (auto it = table.find(peer); it != table.end()) table.erase(it);
}

}  // namespace

// Leaves the peer without a current probe: its message is retired and its id moves to the
// superseded table, which keeps just the latest one per peer. The id is copied out first because
// erasing the entry ends the iterator's life.
void SessionManager::retire_current_probe(std::string_view peer) {
  auto& current = establishment_.current_probe_ids();
  auto it = current.find(peer);
  if (it == current.end()) return;
  const core::MessageId probe = it->second;
  current.erase(it);
  around_.retire_message(probe);
  establishment_.superseded_probe_ids().insert_or_assign(std::string(peer), probe);
}

// Dropping the count lets the next probe start again from zero, but probe_not_before stays, so a
// wait already running is still served.
void SessionManager::start_probe_round(std::string_view peer) {
  auto& rounds = establishment_.probe_rounds();
  if (auto it = rounds.find(peer); it != rounds.end()) rounds.erase(it);
}

// Replaces the peer's current probe by a new one. The next allowed time is set before the send, so
// a failed send has to wait as well, while the round count rises only on success. With a count of
// 3 the next wait is 5 * 8 = 40 s.
void SessionManager::send_confirmation_probe(std::string_view peer, std::string_view source) {
  retire_current_probe(peer);
  std::uint32_t& round = establishment_.probe_rounds()[std::string(peer)];
  // Never moved earlier: a peer backed off after failures keeps its wait.
  const std::int64_t not_before =
      run_clock_.now_ms() + doubling_backoff_secs(kProbeSpacingSecs, round, kProbeSpacingMaxSecs) * 1000;
  auto& nb = establishment_.probe_not_before();
  if (auto it = nb.find(peer); it == nb.end()) {
    nb.emplace(std::string(peer), not_before);
  } else {
    it->second = std::max(it->second, not_before);
  }
  std::string content(kProbeMarker);
  // With no code to be had the bare marker still goes out; a receiver that judges it gets Nothing.
  if (auto code = confirmation_code_text(around_, peer, ConfirmationFrame::Probe)) content += *code;
  auto sent = around_.send_internal_message(peer, std::move(content), core::MessagePriority::High);
  if (sent) {
    if (round != UINT32_MAX) ++round;
    establishment_.current_probe_ids().insert_or_assign(std::string(peer), *sent);
    KLOG_INFO(kProbeTarget, "session_confirmation_probe_sent", {"event", "session_confirmation_probe_sent"},
              {"session_or_group_id", std::string(peer)}, {"source_event", std::string(source)});
    return;
  }
  // Nothing of this peer's probing is left to be retried.
  around_.retire_outbox_messages(peer, kProbeMarker);
  KLOG_WARN(kProbeTarget, "session_confirmation_probe_failed", {"event", "session_confirmation_probe_failed"},
            {"session_or_group_id", std::string(peer)}, {"source_event", std::string(source)},
            {"error", sent.error().display()});
}

// A false from clear_stale_session_state marks a session as unconfirmed, and those peers alone are
// candidates. The errors that end the scan do so before the tables are pruned, so a failed read
// cannot wipe the waits and counts of peers that still need them.
void SessionManager::scan_confirmation_probes(std::string_view source) {
  const std::int64_t now = run_clock_.now_ms();
  std::vector<std::string> peers;
  std::vector<std::string> candidates;
  std::optional<mls::MlsResult<std::vector<std::string>>> listed;
  auto ran = around_.with_mls([&](mls::MlsManager& m) { listed.emplace(m.list_session_peers()); });
  if (ran) {
    if (!*listed) return scan_failed(source, protocol::ProtocolError(listed->error()));
    peers = std::move(**listed);
  } else if (ran.error().kind() != protocol::ProtocolError::Kind::MlsNotInitialized) {
    // Only a missing MLS falls through: the peer list stays empty, and the pruning below then
    // clears the probe tables.
    return scan_failed(source, ran.error());
  }
  for (const auto& peer : peers) {
    auto consistent = establishment_.clear_stale_session_state(peer);
    if (!consistent) return scan_failed(source, consistent.error());
    if (!*consistent) candidates.push_back(peer);
  }
  const std::set<std::string, std::less<>> wanted(candidates.begin(), candidates.end());
  auto prune = [&](auto& table) {
    for (auto it = table.begin(); it != table.end();) it = wanted.contains(it->first) ? std::next(it) : table.erase(it);
  };
  prune(establishment_.probe_not_before());
  prune(establishment_.probe_attempts());
  prune(establishment_.probe_rounds());
  prune(establishment_.superseded_probe_ids());
  auto& current = establishment_.current_probe_ids();
  for (auto it = current.begin(); it != current.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    around_.retire_message(it->second);
    it = current.erase(it);
  }
  for (const auto& peer : candidates) {
    const auto& nb = establishment_.probe_not_before();
    if (auto it = nb.find(peer); it != nb.end() && it->second > now) continue;
    const auto& rounds = establishment_.probe_rounds();
    // Counts 0 to 7 may send; at 8 the peer is passed over until its count is dropped.
    if (auto it = rounds.find(peer); it != rounds.end() && it->second >= kProbesPerRound) continue;
    send_confirmation_probe(peer, source);
  }
}

// Runs at most one pass every 2 s, however often it is called, and leaves before reading the clock
// when no queue, probe wait or due retry exists.
void SessionManager::process_confirmation_retries(std::string_view source) {
  auto& due = establishment_.confirmation_retry_due();
  if (!around_.has_session_queues() && establishment_.probe_not_before().empty() && due.empty()) return;
  const std::uint64_t mono = env_.monotonic_ns();
  if (last_confirmation_retry_pass_ns_ && mono - *last_confirmation_retry_pass_ns_ < kRetryPassSpacingNs) return;
  last_confirmation_retry_pass_ns_ = mono;

  const std::int64_t now = run_clock_.now_ms();
  std::vector<std::string> ready;
  // Collected first, because the loop that follows inserts into and erases from the same table.
  for (const auto& [peer, at] : due)
    if (at <= now) ready.push_back(peer);
  for (const auto& peer : ready) {
    auto has = around_.has_mls_session(peer);
    if (!has) {
      KLOG_WARN(kProbeTarget, "session_confirmation_retry_scan_failed", {"event", "session_confirmation_retry_scan_failed"},
                {"session_or_group_id", peer}, {"error", has.error().display()});
      due.insert_or_assign(peer, now + kRetryRescheduleMs);
      continue;
    }
    if (!*has) {
      drop_entry(due, peer);
      continue;
    }
    if (!establishment_.session_confirmation_permitted(peer, reason::kConfirmationRetry)) {
      KLOG_DEBUG(kProbeTarget, "Skipping confirmation retry until welcome send is at least attempted", {"peer_id", peer});
      continue;
    }
    auto applied = establishment_.apply_session_confirmation(peer, reason::kConfirmationRetry);
    if (!applied) {
      KLOG_WARN(kProbeTarget, "session_confirmation_retry_failed", {"event", "session_confirmation_retry_failed"},
                {"session_or_group_id", peer}, {"error", applied.error().display()});
      due.insert_or_assign(peer, now + kRetryRescheduleMs);
      continue;
    }
    (void)around_.flush_pending_messages(peer);
    around_.drain_pending_decrypt(peer);
  }
  // Scanning comes after the retries, so that a peer confirmed in this pass is not probed as well.
  scan_confirmation_probes(source);
  for (const auto& recipient : around_.recipients_awaiting_session()) {
    // A recipient with no push on record gets its first. One on record is checked for having used
    // up its tries before it is pushed to again, or the last wait would be followed by one push
    // too many.
    if (!key_package_sent_at_.contains(recipient))
      start_key_exchange(recipient);
    else if (key_exchange_spent(recipient))
      give_up_key_exchange(recipient);
    else
      repush_key_package(recipient);
  }
}

// True once the last permitted push has had its wait and still no session exists. With max_retries
// 3, the third push has repushes 2, so its wait is 30 * 4 = 120 s, which ends at least 210 s after
// the first push (30 + 60 + 120).
bool SessionManager::key_exchange_spent(std::string_view peer) const {
  if (!settings_.encryption_enabled || !settings_.auto_key_exchange) return false;
  const KeyPackageSent* entry = key_package_sent_at_.find(peer);
  if (!entry || establishment_.is_confirmed(peer)) return false;
  // The first push and every re-push count as one try each; the last has
  // had its whole back-off to bring a session.
  const std::uint32_t pushes = entry->repushes == UINT32_MAX ? entry->repushes : entry->repushes + 1;
  // A max_retries of 0 is treated as 1, so that the first push still gets its wait.
  if (pushes < std::max<std::uint32_t>(settings_.max_retries, 1)) return false;
  const std::uint64_t wait_secs =
      static_cast<std::uint64_t>(doubling_backoff_secs(kRepushBaseSecs, entry->repushes, kRepushMaxSecs));
  const std::uint64_t mono = env_.monotonic_ns();
  const std::uint64_t elapsed_secs = mono >= entry->sent_at_ns ? (mono - entry->sent_at_ns) / 1'000'000'000 : 0;
  if (elapsed_secs < wait_secs) return false;
  // A failed lookup is not taken as a missing session; failing the waiting messages on it would be
  // premature.
  auto has = around_.has_mls_session(peer);
  return has && !*has;
}

// Forgetting the push record and failing the queue go together: with the messages still waiting,
// the next pass would find no record and start a fresh exchange.
void SessionManager::give_up_key_exchange(std::string_view peer) {
  KLOG_INFO(kProbeTarget, "Key package exchange brought no session; failing the messages waiting for it",
            {"peer_id", std::string(peer)});
  // A later message starts a new exchange.
  key_package_sent_at_.erase(peer);
  around_.fail_session_queue_on_key_exchange_exhausted(peer);
}

// Of two peers holding different sessions, only the side that does not give way acts, by sending
// its Welcome again; otherwise both could push their own at once.
void SessionManager::settle_crossed_session(std::string_view peer) {
  if (establishment_.is_confirmed(peer) || local_gives_way(around_.local_user_id(), peer)) return;
  KLOG_DEBUG(kProbeTarget, "The peer holds a session of its own; the tie-break keeps ours",
             {"peer_id", std::string(peer)});
  resend_welcome_the_peer_lacks(peer, kCrossedSession, 0);
}

void SessionManager::start_key_exchange(std::string_view peer) {
  if (!settings_.encryption_enabled || !settings_.auto_key_exchange) return;
  if (establishment_.is_confirmed(peer) || around_.is_blocked(peer)) return;
  auto has = around_.has_mls_session(peer);
  if (!has || *has) return;
  if (auto sent = send_key_package(peer, false); !sent)
    KLOG_DEBUG(kProbeTarget, "Key package for a recipient awaiting its session deferred", {"peer_id", std::string(peer)},
               {"error", sent.error().display()});
}

// Best effort: a failed step is logged and ends the attempt, with no error for the caller. The
// text is sealed under the session, so a peer that can open it holds the same session.
void SessionManager::send_proactive_session_confirm(std::string_view peer) {
  std::optional<mls::MlsResult<mls::EncryptedMessage>> sealed;
  auto ran = around_.with_mls(
      [&](mls::MlsManager& m) { sealed.emplace(m.encrypt_for_session(peer, base::as_bytes(kEncConfirmText))); });
  std::optional<protocol::ProtocolError> failure;
  if (!ran) failure = ran.error();
  else if (!*sealed) failure = protocol::ProtocolError(sealed->error());
  if (failure) {
    KLOG_DEBUG(kProbeSendTarget, "Skipped proactive session-confirm (encryption not ready); welcome retry remains",
               {"peer", std::string(peer)}, {"error", failure->display()});
    return;
  }
  std::string content(kEncryptedMarker);
  content += write_encrypted_message_json(**sealed);
  auto message = around_.plain_message(peer, std::move(content), core::MessagePriority::High);
  if (!message) {
    KLOG_WARN(kProbeSendTarget, "Failed to build session-confirm message", {"peer", std::string(peer)},
              {"error", message.error().display()});
    return;
  }
  auto sent = around_.send_direct(*message);
  if (!sent) {
    KLOG_DEBUG(kProbeSendTarget, "Proactive session-confirm deferred (will retry with welcome)", {"peer", std::string(peer)},
               {"error", sent.error().display()});
    return;
  }
  if (*sent) KLOG_INFO(kProbeSendTarget, "Sent proactive encrypted session-confirm to owner", {"peer", std::string(peer)});
}

void SessionManager::repush_key_package(std::string_view peer) {
  if (!settings_.encryption_enabled || !settings_.auto_key_exchange) return;
  if (establishment_.is_confirmed(peer) || around_.is_blocked(peer)) return;
  const KeyPackageSent* found = key_package_sent_at_.find(peer);
  if (!found) return;
  // Worked on as a copy, since both the put and the send below rewrite the table.
  KeyPackageSent entry = *found;
  const std::uint64_t wait_secs =
      static_cast<std::uint64_t>(doubling_backoff_secs(kRepushBaseSecs, entry.repushes, kRepushMaxSecs));
  const std::uint64_t mono = env_.monotonic_ns();
  const std::uint64_t elapsed_secs = mono >= entry.sent_at_ns ? (mono - entry.sent_at_ns) / 1'000'000'000 : 0;
  if (elapsed_secs < wait_secs) return;
  // Stamped before the lookup and the send, so a failure in either waits out the same interval
  // again instead of being tried in each pass.
  entry.sent_at_ns = mono;
  key_package_sent_at_.put(peer, entry);
  auto has = around_.has_mls_session(peer);
  if (has && !*has) {
    KLOG_DEBUG(kProbeTarget, "Key package produced no session, pushing it again", {"peer_id", std::string(peer)});
    // A reset the peer has not acted on yet is asked for again: without it
    // a peer that kept the old session answers no key package of ours.
    if (auto sent = send_key_package(peer, resets_sent_.contains(peer)); !sent) {
      KLOG_DEBUG(kProbeTarget, "Key package re-push deferred", {"peer_id", std::string(peer)},
                 {"error", sent.error().display()});
      // A push that failed is not counted as a try against max_retries.
      return;
    }
  }
  // The send stamped its own time; the count is carried over and raised here.
  if (const KeyPackageSent* now_entry = key_package_sent_at_.find(peer)) {
    // With repushes 1 before this push, the raise to 2 lengthens the next wait from 60 s to 120 s.
    KeyPackageSent raised = *now_entry;
    raised.repushes = entry.repushes == UINT32_MAX ? entry.repushes : entry.repushes + 1;
    key_package_sent_at_.put(peer, raised);
  }
}

}  // namespace kestrane::session
