#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/env.h"
#include "mls/mls_error.h"
#include "nostr_discovery/publication_backoff.h"
#include "nostr_discovery/username_resolutions.h"
#include "persistence/persist_context.h"

namespace kestrane::nostr_discovery {

inline constexpr std::string_view kDiscoveryClaimKeyType = "nostr_discovery_claim";
inline constexpr std::size_t kMaxOwedRetractions = 8;

// The persisted part of the claim: the username claimed now and the
// usernames whose withdrawal no relay has confirmed yet, oldest first.
struct DiscoveryClaimState {
  std::optional<std::string> claim;
  std::vector<std::string> retracting;

  bool operator==(const DiscoveryClaimState&) const = default;
};

// {"claim":…,"retracting":[…]}, no white space.
std::string write_discovery_claim_state(const DiscoveryClaimState& state);
// The object or array form, or the earlier form (a single username string
// or null); every username must already be in normal form.
base::json::Result<DiscoveryClaimState> read_discovery_claim_state(std::string_view text);

// What the claim needs of the install's identity; the two functions are
// empty until MLS initialisation has given the core its identity.
struct DiscoveryIdentity {
  std::function<std::optional<std::string>()> local_address;  // the own address text
  std::function<mls::MlsResult<base::Bytes>()> identity_public_key;
  std::function<mls::MlsResult<base::Bytes>(base::ByteView)> sign;
};

// The install's own username claim and the retractions it still owes,
// kept by one upkeep pass at most once a minute: the profile's username is
// claimed under the install's Nostr key, a username no longer wanted is
// withdrawn with a tombstone republished on every pass until a relay
// confirms it (at most 8 owed; the oldest is given up), and failures space
// out republication. The claim and the owed list survive restarts.
// Not thread-safe: it runs under the caller's lock.
class DiscoveryClaim {
 public:
  DiscoveryClaim(std::shared_ptr<base::Env> env, NostrTransportLookup nostr,
                 std::function<std::optional<std::string>()> profile_name, DiscoveryIdentity identity,
                 const persistence::PersistContext* persist);

  void maintain_discovery_claim();
  // The restore step of MLS initialisation.
  void restore();
  // Puts the state back as it was before `restore` (a failed initialisation).
  void roll_back_restore();

  void persist_discovery_claim();
  bool forget_owed_retraction(const std::string& username);
  bool discovery_publication_backing_off(const std::string& username, std::uint64_t now_ns) const;

  const std::optional<std::string>& claimed_username() const { return claimed_; }
  bool claim_published() const { return published_; }
  const std::vector<std::string>& owed_retractions() const { return owed_; }

 private:
  std::optional<std::string> desired_username(const std::shared_ptr<transport::NostrTransport>& nostr) const;
  std::expected<std::string, std::string> build_claim(const std::string& username,
                                                      const std::shared_ptr<transport::NostrTransport>& nostr) const;

  std::shared_ptr<base::Env> env_;
  NostrTransportLookup nostr_;
  std::function<std::optional<std::string>()> profile_name_;
  DiscoveryIdentity identity_;
  const persistence::PersistContext* persist_;
  std::optional<std::string> claimed_;
  bool published_ = false;
  std::vector<std::string> owed_;
  std::map<std::string, PublicationBackoff> backoff_;  // by discovery tag
  std::optional<std::uint64_t> last_pass_ns_;
  DiscoveryClaimState before_restore_;
};

}  // namespace kestrane::nostr_discovery
