#pragma once

// The peers the host asked for a session with: it named the peer in a call
// that sends to it or sets up its session (a message or a file of its own,
// a connection request or its acceptance, establish_secure_session,
// mls_create_session). A session alone says nothing of that: with proactive
// key exchange the libraries of any two devices in reach make one with no
// word of either host, and an identity costs nothing. What a chosen peer
// signs may speak of this device's clock (protocol/clock_disagreement.h).
//
// Kept across restarts, one record per peer under `chosen_peers` holding
// the wall time it was last chosen, rewritten at most once a day. The
// writes are unawaited: a choice a crash loses is made again by the host's
// next call naming the peer. At most kChosenPeersCapacity peers are kept;
// past that the one chosen longest ago goes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "persistence/persist_context.h"

namespace kestrane::session {

inline constexpr std::string_view kChosenPeersKeyType = "chosen_peers";
inline constexpr std::size_t kChosenPeersCapacity = 1'000;
inline constexpr std::int64_t kChosenPeerRewriteMs = 86'400'000;

class ChosenPeers {
 public:
  bool chosen(std::string_view peer) const { return chosen_.contains(peer); }
  // The host named the peer now.
  void choose(const persistence::PersistContext& ctx, std::string_view peer);
  // What the stores kept, beside what this run chose already.
  void restore(const persistence::PersistContext& ctx);
  std::size_t size() const { return chosen_.size(); }

 private:
  // Makes room for one more, forgetting the peer chosen longest ago.
  void make_room(const persistence::PersistContext& ctx);

  struct Choice {
    std::int64_t at_ms = 0;  // when the host last named the peer
    bool stored = false;     // its record holds that (else the next naming writes it)
  };
  std::map<std::string, Choice, std::less<>> chosen_;
};

}  // namespace kestrane::session
