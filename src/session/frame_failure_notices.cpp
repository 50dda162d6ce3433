/*
 * Limits how often the host hears of failing frames, with one table for unopened messages and one
 * for security warnings. FrameFailureNotices builds a key from the failure kind and the claimed
 * sender, and the table behind it returns a notice at once or holds the latest with a running
 * count. due() drains both tables into one list, unopened messages first.
 */
#include "session/frame_failure_notices.h"

#include <utility>

namespace kestrane::session {

template <class Notice>
std::optional<Notice> FrameNoticeTable<Notice>::failed(const std::string& key, Notice notice, std::int64_t now_ms) {
  // Nothing of the old entry is copied but its stamp and count: its held
  // notice is replaced either way.
  const Entry* found = senders_.find(key);
  const std::uint32_t earlier = found && found->held ? found->held->count : 0;
  // The count includes this failure: with 2 held, the next is counted 3. It stops at UINT32_MAX
  // rather than wrapping to 0.
  notice.count = earlier == UINT32_MAX ? earlier : earlier + 1;
  if (found && now_ms < found->next_notice_ms) {
    // The old deadline is kept, so a steady stream of failures cannot push the held notice back
    // for ever.
    Entry entry{found->next_notice_ms, std::move(notice)};
    senders_.put(key, std::move(entry));
    holding_.insert(key);
    return std::nullopt;
  }
  senders_.put(key, Entry{now_ms + kFrameNoticeIntervalMs, std::nullopt});
  holding_.erase(key);
  return notice;
}

template <class Notice>
void FrameNoticeTable<Notice>::due(std::int64_t now_ms, std::vector<protocol::ProtocolEvent>& out) {
  for (auto it = holding_.begin(); it != holding_.end();) {
    const Entry* found = senders_.find(*it);
    if (found && found->held && now_ms < found->next_notice_ms) {
      ++it;
      continue;
    }
    if (found && found->held) {
      out.emplace_back(*found->held);
      // Telling a held notice starts a new interval, so the next failure is held again rather than
      // told at once.
      senders_.put(*it, Entry{now_ms + kFrameNoticeIntervalMs, std::nullopt});
    }
    // Also reached when the entry was pushed out of senders_ or holds nothing, which clears stale
    // keys.
    it = holding_.erase(it);
  }
}

// The template's members are defined in this source file, so each notice type used elsewhere needs
// its instantiation here.
template class FrameNoticeTable<protocol::event::MessageDecryptionFailed>;
template class FrameNoticeTable<protocol::event::SecurityWarning>;

namespace {

// The table key: the kind of failure, then the claimed sender.
std::string frame_notice_key(std::uint8_t kind, std::string_view sender) {
  // The kind takes exactly one byte, so no kind and sender can run together into another pair's
  // key.
  std::string key(1, static_cast<char>(kind));
  key += sender;
  return key;
}

}  // namespace

std::optional<protocol::event::MessageDecryptionFailed> FrameFailureNotices::failed(
    protocol::event::MessageDecryptionFailed failure, protocol::event::UnopenedRoad road, std::int64_t now_ms) {
  // Built before the move below, which may empty failure.sender.
  const std::string key = frame_notice_key(static_cast<std::uint8_t>(road), failure.sender);
  return unopened_.failed(key, std::move(failure), now_ms);
}

std::optional<protocol::event::SecurityWarning> FrameFailureNotices::warned(protocol::event::SecurityWarning warning,
                                                                           std::int64_t now_ms) {
  const std::string key = frame_notice_key(static_cast<std::uint8_t>(warning.reason_code), warning.peer_id);
  return warnings_.failed(key, std::move(warning), now_ms);
}

std::vector<protocol::ProtocolEvent> FrameFailureNotices::due(std::int64_t now_ms) {
  std::vector<protocol::ProtocolEvent> out;
  unopened_.due(now_ms, out);
  warnings_.due(now_ms, out);
  return out;
}

}  // namespace kestrane::session
