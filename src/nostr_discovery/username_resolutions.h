#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/bytes.h"
#include "base/env.h"
#include "mls/discovery_record.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/protocol_event.h"
#include "transport/nostr_transport.h"

namespace kestrane::nostr_discovery {

inline constexpr std::size_t kMaxOpenResolutions = 32;
inline constexpr std::size_t kMaxClaimsPerResolution = 32;
inline constexpr std::uint64_t kUsernameLookupTimeoutNs = 30'000'000'000;
inline constexpr std::string_view kUsernameDiscoveryDisabled =
    "Username discovery is disabled; enable nostr_username_discovery_enabled (which also requires "
    "nostr_cold_contact_enabled)";

// The registered Nostr transport, or null before MLS initialisation built it.
using NostrTransportLookup = std::function<std::shared_ptr<transport::NostrTransport>()>;
using EventSink = std::function<void(protocol::ProtocolEvent)>;

// The username lookups the host asked for, from the request to their one
// answer: pending until the host pulls the query, then open while the
// relays' records come in, answered when the host completes the query, 30 s
// after the query was minted, when a newer query displaces it, or at stop.
// A lookup the host never pulls is answered empty 30 s after the request.
// Bounds: the transport queues at most 64 lookups; at most 32 resolutions
// are open, each keeping at most 32 claims.
// Not thread-safe: it runs under the caller's lock, and raises its events
// through the sink it is given.
class UsernameResolutions {
 public:
  UsernameResolutions(std::shared_ptr<base::Env> env, NostrTransportLookup nostr, std::function<bool()> running,
                      EventSink events);

  // True when a lookup was queued, false when one for the same normal form
  // is under way.
  std::expected<bool, protocol::ProtocolError> resolve_username(std::string_view username);
  void note_discovery_query_minted(const std::string& query_id, const std::string& username);
  void emit_username_resolution(const std::string& query_id);
  void expire_username_lookups();
  // One opened record of a username query.
  void handle_discovery_record(const std::string& query_id, const std::string& author, base::ByteView plaintext);
  // The stop's part: every open resolution with what it has, every pending
  // lookup empty.
  void answer_all_at_stop();

  std::size_t pending_lookups() const { return pending_.size(); }
  std::size_t open_resolutions() const { return open_.size(); }

 private:
  struct Resolution {
    std::string username;
    std::uint64_t minted_at_ns = 0;
    std::map<std::string, mls::DiscoveryRecordV1> claims;
    std::set<std::string> retracted_authors;
    std::uint32_t rejected = 0;
    std::uint32_t truncated = 0;
  };

  void answer_pending(const std::string& username);
  void raise(protocol::event::UsernameResolved event) const;

  std::shared_ptr<base::Env> env_;
  NostrTransportLookup nostr_;
  std::function<bool()> running_;
  EventSink events_;
  std::unordered_map<std::string, std::uint64_t> pending_;  // username → requested at
  std::unordered_map<std::string, Resolution> open_;       // query id →
};

}  // namespace kestrane::nostr_discovery
