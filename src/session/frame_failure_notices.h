#pragma once

// What the host is told of sealed frames in a peer's name that failed: one-
// to-one messages and file chunks that did not open, those dropped unopened
// from the queue waiting for their session, and frames whose group is not
// the claimed sender's session. A frame's sender is a claim: anyone
// who knows two addresses can send such frames in a peer's name, as many as
// it likes. So the host hears of each kind of failure of a claimed sender
// at most once an interval: the first at once, those after it counted and
// told together, with their count and the latest of them, once the
// interval is over (by the tick, or with the next failure after it). Kept
// per claimed sender and kind of failure, bounded; a sender pushed out is
// told at once again. Held in memory only: a restart forgets what was not
// told yet.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol_api/event/message_events.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol_api/event/service_events.h"
#include "session/peer_table_lru.h"

namespace kestrane::session {

inline constexpr std::int64_t kFrameNoticeIntervalMs = 900'000;
// Claimed senders and kinds held, for each of the two event kinds.
inline constexpr std::size_t kFrameNoticeSenders = 1'000;

// One kind of notice, keyed by its claimed sender and the kind of failure.
template <class Notice>
class FrameNoticeTable {
 public:
  std::optional<Notice> failed(const std::string& key, Notice notice, std::int64_t now_ms);
  void due(std::int64_t now_ms, std::vector<protocol::ProtocolEvent>& out);

 private:
  struct Entry {
    std::int64_t next_notice_ms = 0;
    // The latest failure not told yet, its count the failures since the last notice.
    std::optional<Notice> held;
  };
  PeerTableLru<Entry> senders_{kFrameNoticeSenders};
  // The keys whose entry held a failure when last written (one pushed out
  // since is dropped at the next look), so that a tick looks at them alone.
  std::set<std::string, std::less<>> holding_;
};

class FrameFailureNotices {
 public:
  // A frame of `failure.sender` did not open on `road` at `now_ms` (run
  // clock): the notice to raise now, or nothing while the sender's interval
  // on that road holds it.
  std::optional<protocol::event::MessageDecryptionFailed> failed(protocol::event::MessageDecryptionFailed failure,
                                                                 protocol::event::UnopenedRoad road,
                                                                 std::int64_t now_ms);
  // A frame in `warning.peer_id`'s name named a group that is not its
  // session: the same, for each kind of warning apart.
  std::optional<protocol::event::SecurityWarning> warned(protocol::event::SecurityWarning warning,
                                                         std::int64_t now_ms);
  // The notices whose interval is over, to raise now.
  std::vector<protocol::ProtocolEvent> due(std::int64_t now_ms);

 private:
  FrameNoticeTable<protocol::event::MessageDecryptionFailed> unopened_;
  FrameNoticeTable<protocol::event::SecurityWarning> warnings_;
};

}  // namespace kestrane::session
