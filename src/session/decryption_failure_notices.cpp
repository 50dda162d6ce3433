/*
 * Limits decryption failure notices to one per sender and interval. The first failure is returned
 * at once, and later ones replace each other in the sender's entry until due() or the next failure
 * past the interval releases them. Both methods update senders_ and holding_ together and must be
 * given times of the same clock.
 */
#include "session/decryption_failure_notices.h"

namespace kestrane::session {

std::optional<protocol::event::MessageDecryptionFailed> DecryptionFailureNotices::failed(
    protocol::event::MessageDecryptionFailed failure, std::int64_t now_ms) {
  const std::string sender = failure.sender;
  const Entry* found = senders_.find(sender);
  Entry entry = found ? *found : Entry{};
  const std::uint32_t earlier = entry.held ? entry.held->count : 0;
  // The count includes this failure: with 3 held, one after the interval is told with count 4. At
  // UINT32_MAX it stays put instead of wrapping.
  failure.count = earlier == UINT32_MAX ? earlier : earlier + 1;
  if (found && now_ms < entry.next_notice_ms) {
    entry.held = std::move(failure);
    senders_.put(sender, std::move(entry));
    holding_.insert(sender);
    return std::nullopt;
  }
  entry.held.reset();
  entry.next_notice_ms = now_ms + kDecryptionNoticeIntervalMs;
  senders_.put(sender, std::move(entry));
  holding_.erase(sender);
  return failure;
}

std::vector<protocol::event::MessageDecryptionFailed> DecryptionFailureNotices::due(std::int64_t now_ms) {
  std::vector<protocol::event::MessageDecryptionFailed> out;
  for (auto it = holding_.begin(); it != holding_.end();) {
    const Entry* found = senders_.find(*it);
    if (found && found->held && now_ms < found->next_notice_ms) {
      ++it;
      continue;
    }
    if (found && found->held) {
      Entry entry = *found;
      out.push_back(std::move(*entry.held));
      entry.held.reset();
      entry.next_notice_ms = now_ms + kDecryptionNoticeIntervalMs;
      senders_.put(*it, std::move(entry));
    }
    it = holding_.erase(it);
  }
  return out;
}

}  // namespace kestrane::session
