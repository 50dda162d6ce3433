#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/sync.h"

namespace kestrane::transport {

inline constexpr std::size_t kNostrPeerKeyCapacity = 1'000;

// The Nostr public keys that peers announced, by user id: at most 1,000.
// Anyone can announce a key (a signed throwaway key package is enough), so
// a full map never simply empties: it evicts the least recently used entry
// (set or looked up), skipping peers the protocol says hold a session; only
// when every entry holds one does the oldest of those go. The session marks
// are kept apart from the keys so a peer keeps its mark across key changes.
// Thread safety: one lock over the whole map.
class NostrPeerKeys {
 public:
  // Keys are 64 hex digits (either case, stored lower case) and the user id
  // is not empty; anything else is ignored with a debug line.
  void set(const std::string& user_id, const std::string& key);
  void remove(const std::string& user_id);
  // The key, marking the entry as just used.
  std::optional<std::string> lookup(const std::string& user_id);
  // Whether the protocol holds a session with the peer: such entries are
  // evicted last.
  void set_holds_session(const std::string& user_id, bool holds);
  std::size_t size() const;
  // Every user the map holds a key for, in no order.
  std::vector<std::string> user_ids() const;

 private:
  struct PeerKey {
    std::string key;
    std::list<std::string>::iterator recency;  // into `order`, newest first
  };
  struct PeerKeyTable {
    std::unordered_map<std::string, PeerKey> by_user;
    std::list<std::string> order;
    std::unordered_set<std::string> session_peers;
  };
  static void evict_one(PeerKeyTable& t);

  mutable base::Mutex<PeerKeyTable> table_;
};

}  // namespace kestrane::transport
