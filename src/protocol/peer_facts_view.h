#pragma once

// The peer facts every module shares, as a module reads and writes them:
// the local id, blocking, encryption capability, the peers seen lately and
// what carriers said of their reach. Over the peer directory, the
// installation and the Env, which outlive the view. Runs under the handle's
// inner lock.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/transport_type.h"

namespace kestrane::base {
class Env;
}  // namespace kestrane::base

namespace kestrane::peers {
class PeerDirectory;
}  // namespace kestrane::peers

namespace kestrane::protocol {

class Installation;

class PeerFactsView {
 public:
  PeerFactsView(base::Env& env, peers::PeerDirectory& peers, const Installation& installation)
      : env_(env), peers_(peers), installation_(installation) {}
  PeerFactsView(const PeerFactsView&) = delete;
  PeerFactsView& operator=(const PeerFactsView&) = delete;

  // The handle's one peer directory.
  const peers::PeerDirectory& peers() const;
  // The identity's address once MLS is initialised, the configured id before.
  const std::string& local_user_id() const;
  bool is_blocked(const std::string& peer) const;
  // The peer's sessions or key packages showed it speaks sealed content.
  bool is_encryption_capable(const std::string& peer) const;
  void mark_encryption_capable(const std::string& peer);
  // Peers seen on a link lately -> when (monotonic ns); a peer unseen for
  // 1,800 s drops out at the maintenance pass.
  const std::unordered_map<std::string, std::uint64_t>& known_peers() const;
  // What the carrier of that kind last said of the peer while it is fresh:
  // there (true) or gone (false); nothing when it said nothing lately.
  std::optional<bool> reachable(const std::string& peer, core::TransportType kind) const;
  // A carrier's or a presence report's word that the peer is there or gone.
  void note_peer_reachability(const std::string& peer, core::TransportType kind, bool present, bool from_presence);

 private:
  base::Env& env_;
  peers::PeerDirectory& peers_;
  const Installation& installation_;
};

}  // namespace kestrane::protocol
