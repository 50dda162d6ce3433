#pragma once

// What the host is told of sealed one-to-one messages that did not open.
// A frame's sender is a claim: anyone who knows two addresses can send
// frames in a peer's name that never open, as many as it likes. So the host
// hears of a claimed sender's failures at most once an interval: the first
// at once, those after it counted and told together, with their count and
// the latest of them, once the interval is over (by the tick, or with the
// next failure after it). Keyed by the claimed sender, bounded; a sender
// pushed out is told at once again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol_api/event/message_events.h"
#include "session/peer_table_lru.h"

namespace kestrane::session {

inline constexpr std::int64_t kDecryptionNoticeIntervalMs = 900'000;
inline constexpr std::size_t kDecryptionNoticeSenders = 1'000;

class DecryptionFailureNotices {
 public:
  // A message of `failure.sender` did not open at `now_ms` (run clock): the
  // notice to raise now, or nothing while the sender's interval holds it.
  std::optional<protocol::event::MessageDecryptionFailed> failed(protocol::event::MessageDecryptionFailed failure,
                                                                 std::int64_t now_ms);
  // The notices whose interval is over, to raise now.
  std::vector<protocol::event::MessageDecryptionFailed> due(std::int64_t now_ms);

 private:
  struct Entry {
    std::int64_t next_notice_ms = 0;
    // The latest failure not told yet, its count the failures since the last notice.
    std::optional<protocol::event::MessageDecryptionFailed> held;
  };
  PeerTableLru<Entry> senders_{kDecryptionNoticeSenders};
  // The senders whose entry held a failure when last written (one pushed
  // out since is dropped at the next look), so that a tick looks at them alone.
  std::set<std::string, std::less<>> holding_;
};

}  // namespace kestrane::session
