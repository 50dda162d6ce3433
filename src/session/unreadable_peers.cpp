/*
 * Counts each peer's unopened messages in a bounded table and tells the caller when a restart is
 * due; the caller reports the restart back through restarted(), which sets the earliest time for
 * the next.
 */
#include "session/unreadable_peers.h"

#include "session/doubling_backoff.h"

namespace kestrane::session {

bool UnreadablePeers::failed(std::string_view peer, std::int64_t now_ms) {
  const Entry* found = peers_.find(peer);
  Entry entry = found ? *found : Entry{};
  if (entry.failures == 0) entry.failing_since_ms = now_ms;
  if (entry.failures != UINT32_MAX) ++entry.failures;
  peers_.put(peer, entry);
  // Failures at 0, 60,000 and 120,000 ms make the third return true.
  return entry.failures >= kUnreadableFailures && now_ms - entry.failing_since_ms >= kUnreadableSpanMs &&
         now_ms >= entry.next_start_ms;
}

void UnreadablePeers::count_afresh(std::string_view peer) {
  const Entry* found = peers_.find(peer);
  if (!found || found->failures == 0) return;
  Entry entry = *found;
  entry.failures = 0;
  // Without starts there is no spacing to remember, so the entry frees its place.
  if (entry.starts == 0) {
    peers_.erase(peer);
    return;
  }
  peers_.put(peer, entry);
}

void UnreadablePeers::restarted(std::string_view peer, std::int64_t now_ms) {
  const Entry* found = peers_.find(peer);
  Entry entry = found ? *found : Entry{};
  entry.failures = 0;
  // Uses the count before it grows, so the first wait is 1,800 s.
  entry.next_start_ms =
      now_ms + doubling_backoff_secs(kUnreadableRestartSpacingSecs, entry.starts, kUnreadableRestartSpacingMaxSecs) * 1000;
  if (entry.starts != UINT32_MAX) ++entry.starts;
  peers_.put(peer, entry);
}

}  // namespace kestrane::session
