/*
 * Keeps, per peer, the failure count, the outstanding question and the spacing of new starts, and
 * decides from them when a peer is due a question. Nothing here sends, reads disk or resets a
 * session; the SessionManager does that and reports back. Each change copies the entry, edits the
 * copy and puts it back into the bounded table.
 */
#include "session/unreadable_peers.h"

#include <algorithm>

#include "crypto/constant_time.h"
#include "session/doubling_backoff.h"

namespace kestrane::session {

bool UnreadablePeers::failed(std::string_view peer, UnreadableCause cause, std::int64_t now_ms) {
  const Entry* found = peers_.find(peer);
  Entry entry = found ? *found : Entry{};
  // The span runs from the first failure of a row, so this must precede the increment. Failures at
  // 0, 60,000 and 120,000 ms make the third call return true: three failures, 120,000 ms apart.
  if (entry.failures == 0) entry.failing_since_ms = now_ms;
  if (entry.failures != UINT32_MAX) ++entry.failures;
  peers_.put(peer, entry);
  // Tested after the entry is stored, so failures during the wait still count. An epoch desync
  // skips the count and the span below, but not this wait.
  if (now_ms < entry.next_question_ms) return false;
  return cause == UnreadableCause::EpochDesync ||
         (entry.failures >= kUnreadableFailures && now_ms - entry.failing_since_ms >= kUnreadableSpanMs);
}

void UnreadablePeers::asked(std::string_view peer, const UnreadableChallenge& challenge, UnreadableCause cause,
                            std::int64_t now_ms) {
  const Entry* found = peers_.find(peer);
  Entry entry = found ? *found : Entry{};
  // Overwrites any earlier challenge, so only the latest question can still be answered.
  entry.challenge = challenge;
  entry.cause = cause;
  entry.next_question_ms =
      now_ms + doubling_backoff_secs(kUnreadableQuestionSpacingSecs, entry.questions, kUnreadableQuestionSpacingMaxSecs) *
                   1000;
  if (entry.questions != UINT32_MAX) ++entry.questions;
  peers_.put(peer, entry);
}

std::optional<UnreadableCause> UnreadablePeers::answered(std::string_view peer, base::ByteView challenge) {
  const Entry* found = peers_.find(peer);
  if (!found || !found->challenge || !crypto::constant_time_equal(challenge, *found->challenge)) return std::nullopt;
  Entry entry = *found;
  // Spends the challenge, so a second copy of the answer finds none; the question count and its
  // wait stay.
  entry.challenge.reset();
  peers_.put(peer, entry);
  return entry.cause;
}

void UnreadablePeers::holds_ours(std::string_view peer) {
  const Entry* found = peers_.find(peer);
  if (!found) return;
  Entry entry = *found;
  // The question count stays, which keeps spacing later questions further apart.
  entry.failures = 0;
  peers_.put(peer, entry);
}

void UnreadablePeers::opened(std::string_view peer) {
  const Entry* found = peers_.find(peer);
  if (!found || found->failures == 0) return;
  Entry entry = *found;
  entry.failures = 0;
  // Nothing else to keep: what disk holds is read again when it matters.
  if (!entry.challenge && entry.questions == 0 && entry.spacing.starts == 0) {
    peers_.erase(peer);
    return;
  }
  peers_.put(peer, entry);
}

void UnreadablePeers::session_changed(std::string_view peer) {
  const Entry* found = peers_.find(peer);
  if (!found) return;
  Entry entry = *found;
  // With no start recorded there is no spacing to preserve, so the whole entry can go.
  if (entry.spacing.starts == 0) {
    peers_.erase(peer);
    return;
  }
  entry.failures = 0;
  entry.challenge.reset();
  entry.questions = 0;
  entry.next_question_ms = 0;
  peers_.put(peer, entry);
}

bool UnreadablePeers::spacing_known(std::string_view peer) const {
  const Entry* found = peers_.find(peer);
  return found && found->spacing_known;
}

void UnreadablePeers::take_spacing(std::string_view peer, const RestartSpacing& stored, std::int64_t now_ms) {
  const Entry* found = peers_.find(peer);
  Entry entry = found ? *found : Entry{};
  entry.spacing_known = true;
  entry.spacing = stored;
  // A clock stepped back since it was written must not hold the peer's
  // next start off for longer than the longest spacing.
  entry.spacing.next_start_ms =
      std::min(stored.next_start_ms, now_ms + kUnreadableRestartSpacingMaxSecs * 1000);
  peers_.put(peer, entry);
}

bool UnreadablePeers::start_allowed(std::string_view peer, std::int64_t now_ms) const {
  const Entry* found = peers_.find(peer);
  // An unknown spacing also reads as allowed, so callers settle `spacing_known` first.
  return !found || now_ms >= found->spacing.next_start_ms;
}

RestartSpacing UnreadablePeers::restarted(std::string_view peer, std::int64_t now_ms) {
  const Entry* found = peers_.find(peer);
  Entry entry = found ? *found : Entry{};
  entry.failures = 0;
  entry.challenge.reset();
  entry.spacing_known = true;
  // The backoff takes the count before this start: the first passes 0 and waits 1,800 s, so
  // `next_start_ms` is now plus 1,800,000.
  entry.spacing.next_start_ms =
      now_ms + doubling_backoff_secs(kUnreadableRestartSpacingSecs, entry.spacing.starts,
                                     kUnreadableRestartSpacingMaxSecs) *
                   1000;
  if (entry.spacing.starts != UINT32_MAX) ++entry.spacing.starts;
  peers_.put(peer, entry);
  return entry.spacing;
}

}  // namespace kestrane::session
