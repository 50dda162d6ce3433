#pragma once

// Peers whose one-to-one messages stopped opening under the session this
// side holds with them: the pair holds two different sessions (both made
// one at once and a Welcome was lost, or one side started over unheard),
// and nothing but a new session brings their messages through. A pair
// whose messages have failed for a while, none opening in between, starts
// again; the starts of one peer are spaced further apart each time, so a
// peer sending what never opens cannot make this side churn its session.
// Only a peer this side holds a session with reaches the table (without
// one its frames fail before any key is tried), and the table is bounded.

#include <cstdint>
#include <string_view>

#include "session/peer_table_lru.h"

namespace kestrane::session {

// A start is due once the peer's messages have failed this long and this
// often, none opening in between.
inline constexpr std::int64_t kUnreadableSpanMs = 120'000;
inline constexpr std::uint32_t kUnreadableFailures = 3;
// The wait after a start before the next may come: 30 minutes, doubling
// with each, up to 8 hours.
inline constexpr std::int64_t kUnreadableRestartSpacingSecs = 1'800;
inline constexpr std::int64_t kUnreadableRestartSpacingMaxSecs = 28'800;
inline constexpr std::size_t kUnreadablePeersCapacity = 1'000;

class UnreadablePeers {
 public:
  // A message of the peer did not open at `now_ms` (run clock); true when
  // the pair is due to start again.
  bool failed(std::string_view peer, std::int64_t now_ms);
  // A message of the peer opened, or the session with it went or was
  // replaced: its failures count afresh. The spacing of its starts stays.
  void count_afresh(std::string_view peer);
  // The pair started again at `now_ms`.
  void restarted(std::string_view peer, std::int64_t now_ms);

 private:
  struct Entry {
    // The first failure since a message last opened; none while nothing fails.
    std::int64_t failing_since_ms = 0;
    std::uint32_t failures = 0;
    std::int64_t next_start_ms = 0;
    std::uint32_t starts = 0;
  };
  PeerTableLru<Entry> peers_{kUnreadablePeersCapacity};
};

}  // namespace kestrane::session
