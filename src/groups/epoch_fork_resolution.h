#pragma once

// The maintenance pass over the suspected epoch forks: 30 s after a fork
// was recorded, it is dropped when the local epoch has moved on since;
// otherwise the member whose id sorts first (the leader) issues a key
// update and sends it to every other member. A key update cannot merge two
// diverged states, so this is an attempt and is reported as one: nothing
// here claims a fork resolved. Records go 300 whole seconds after detection.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "groups/epoch_forks.h"
#include "groups/roster_cache.h"

namespace kestrane::groups {

// A key update merged locally: its commit frame as it goes to the members
// (marker and record), and the epoch it opened.
struct ForkKeyUpdate {
  std::string content;
  std::uint64_t epoch = 0;
};

// What the pass needs from around it.
struct ForkResolutionPort {
  std::string local_user_id;
  // The group's MLS epoch now; none when it cannot be read.
  std::function<std::optional<std::uint64_t>(const std::string& group_id)> current_epoch;
  // The verified roster, else the cached one; none when neither is known.
  std::function<std::optional<Roster>(const std::string& group_id)> roster;
  // False when MLS is unavailable.
  std::function<bool()> mls_available;
  // The local member's key update, merged; the error text when it failed.
  std::function<std::expected<ForkKeyUpdate, std::string>(const std::string& group_id)> self_update;
  // One control frame to one member; the error text when it was refused.
  std::function<std::expected<void, std::string>(const std::string& member, const std::string& content)> send;
};

inline constexpr MonoNs kForkResolutionDelayNs = 30 * kNsPerSecond;
inline constexpr std::uint64_t kForkRecordLifetimeSeconds = 300;

void resolve_epoch_forks(EpochForks& forks, MonoNs now, const ForkResolutionPort& port);
void purge_epoch_forks(EpochForks& forks, MonoNs now);

}  // namespace kestrane::groups
