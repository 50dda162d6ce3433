#include "session/frame_failure_notices.h"

#include <utility>

namespace kestrane::session {

template <class Notice>
std::optional<Notice> FrameNoticeTable<Notice>::failed(const std::string& key, Notice notice, std::int64_t now_ms) {
  const Entry* found = senders_.find(key);
  Entry entry = found ? *found : Entry{};
  const std::uint32_t earlier = entry.held ? entry.held->count : 0;
  notice.count = earlier == UINT32_MAX ? earlier : earlier + 1;
  if (found && now_ms < entry.next_notice_ms) {
    entry.held = std::move(notice);
    senders_.put(key, std::move(entry));
    holding_.insert(key);
    return std::nullopt;
  }
  entry.held.reset();
  entry.next_notice_ms = now_ms + kFrameNoticeIntervalMs;
  senders_.put(key, std::move(entry));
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
      Entry entry = *found;
      out.emplace_back(std::move(*entry.held));
      entry.held.reset();
      entry.next_notice_ms = now_ms + kFrameNoticeIntervalMs;
      senders_.put(*it, std::move(entry));
    }
    it = holding_.erase(it);
  }
}

template class FrameNoticeTable<protocol::event::MessageDecryptionFailed>;
template class FrameNoticeTable<protocol::event::SecurityWarning>;

namespace {

// The table key: the kind of failure, then the claimed sender.
std::string frame_notice_key(std::uint8_t kind, std::string_view sender) {
  std::string key(1, static_cast<char>(kind));
  key += sender;
  return key;
}

}  // namespace

std::optional<protocol::event::MessageDecryptionFailed> FrameFailureNotices::failed(
    protocol::event::MessageDecryptionFailed failure, protocol::event::UnopenedRoad road, std::int64_t now_ms) {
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
