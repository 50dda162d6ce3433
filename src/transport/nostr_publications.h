#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/sync.h"

namespace kestrane::transport {

// Each queue holds one entry per key or username; these bound the number of
// distinct keys, so a caller that keeps inventing keys cannot grow them.
inline constexpr std::size_t kNostrKeyPackageQueueCap = 16;
inline constexpr std::size_t kNostrDiscoveryQueueCap = 16;
inline constexpr std::size_t kNostrDeletionQueueCap = 16;

struct QueuedKeyPackageRecord {
  std::string key;
  base::Bytes record;
};

enum class DiscoveryPublicationKind : std::uint8_t { Claim, Retraction };

struct QueuedDiscoveryPublication {
  std::string username;
  std::string record;
  DiscoveryPublicationKind kind = DiscoveryPublicationKind::Claim;
};

struct PreparedDeletion {
  std::string event_id;
  std::string relay_frame;
};

// The transport's own publications waiting for the host's drain, and what
// the relays made of those handed out: keys and tags that failed or landed
// since the owners last took them. The transport never republishes by
// itself; the owners take the sets in their upkeep and queue again.
// Each member has its own lock.
class NostrPublications {
 public:
  // Replaces a queued record of the same key (moving it to the back). False
  // when the queue already holds its bound of other keys: nothing queued.
  bool queue_key_package(std::string key, base::Bytes record);
  bool queue_discovery(QueuedDiscoveryPublication publication);
  // The oldest prepared deletion goes when the queue is full.
  void queue_deletion(PreparedDeletion deletion);

  std::optional<QueuedKeyPackageRecord> pop_key_package();
  std::optional<QueuedDiscoveryPublication> pop_discovery();
  std::optional<PreparedDeletion> pop_deletion();

  void note_key_package_failures(const std::vector<std::string>& keys);
  void note_discovery_failures(const std::vector<std::string>& tags);
  void note_discovery_landed(const std::string& tag);

  std::vector<std::string> take_failed_key_packages();
  std::vector<std::string> take_failed_discovery();
  std::vector<std::string> take_landed_discovery();

  std::size_t queued_key_packages() const { return base::lock_or_recover(key_packages_)->size(); }
  std::size_t queued_discovery() const { return base::lock_or_recover(discovery_)->size(); }
  std::size_t queued_deletions() const { return base::lock_or_recover(deletions_)->size(); }

 private:
  mutable base::Mutex<std::deque<QueuedKeyPackageRecord>> key_packages_;
  mutable base::Mutex<std::deque<QueuedDiscoveryPublication>> discovery_;
  mutable base::Mutex<std::deque<PreparedDeletion>> deletions_;
  base::Mutex<std::set<std::string>> failed_key_packages_;
  base::Mutex<std::set<std::string>> failed_discovery_;
  base::Mutex<std::set<std::string>> landed_discovery_;
};

}  // namespace kestrane::transport
