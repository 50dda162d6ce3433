/*
 * Keeps a bounded table of peer keys in which a hash map finds the entry and a linked list holds
 * the order of use. Each map entry stores an iterator to its list node, so set and lookup move a
 * node to the front without searching. The two must change together under the one lock, while the
 * session marks are a separate set that only steers eviction.
 */
#include "transport/nostr_peer_keys.h"

#include <algorithm>

#include "base/hex.h"
#include "base/log.h"

namespace kestrane::transport {
namespace {

constexpr const char* kPeerKeysLogTarget = "transport::nostr";
constexpr std::size_t kPeerKeyHexSize = 64;

bool well_formed_key(std::string_view key) {
  return key.size() == kPeerKeyHexSize &&
         std::all_of(key.begin(), key.end(), [](char c) { return base::hex_digit_value(c) >= 0; });
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Walks from the least recently used end to the first peer without a session. With order C, B, A
// (newest first) and a session for A, B goes. The list must not be empty, which holds because set
// calls this only at capacity.
void NostrPeerKeys::evict_one(PeerKeyTable& t) {
  auto victim = t.order.end();
  for (auto it = t.order.rbegin(); it != t.order.rend(); ++it) {
    if (!t.session_peers.contains(*it)) {
      // base() points one past the element a reverse iterator names, so prev gives the forward
      // iterator to that same element.
      victim = std::prev(it.base());
      break;
    }
  }
  if (victim == t.order.end()) victim = std::prev(t.order.end());
  KLOG_WARN(kPeerKeysLogTarget, "Nostr peer key map at capacity; evicting the least recently used",
            {"capacity", std::to_string(kNostrPeerKeyCapacity)});
  // The map entry goes first because the user id it is found by lives in the list node erased
  // next.
  t.by_user.erase(*victim);
  t.order.erase(victim);
}

void NostrPeerKeys::set(const std::string& user_id, const std::string& key) {
  if (user_id.empty() || !well_formed_key(key)) {
    KLOG_DEBUG(kPeerKeysLogTarget, "Ignoring malformed peer Nostr pubkey", {"user_id", user_id});
    return;
  }
  auto t = base::lock_or_recover(table_);
  if (auto it = t->by_user.find(user_id); it != t->by_user.end()) {
    it->second.key = ascii_lower(key);
    // splice relinks the node without copying it, so the stored iterator stays valid.
    t->order.splice(t->order.begin(), t->order, it->second.recency);
    return;
  }
  if (t->by_user.size() >= kNostrPeerKeyCapacity) evict_one(*t);
  // The node must exist before the map entry that stores its iterator.
  t->order.push_front(user_id);
  t->by_user.emplace(user_id, PeerKey{ascii_lower(key), t->order.begin()});
}

void NostrPeerKeys::remove(const std::string& user_id) {
  auto t = base::lock_or_recover(table_);
  auto it = t->by_user.find(user_id);
  if (it == t->by_user.end()) return;
  // The session mark is left in place, so it applies again if the peer announces a new key.
  t->order.erase(it->second.recency);
  t->by_user.erase(it);
}

std::optional<std::string> NostrPeerKeys::lookup(const std::string& user_id) {
  auto t = base::lock_or_recover(table_);
  auto it = t->by_user.find(user_id);
  if (it == t->by_user.end()) return std::nullopt;
  t->order.splice(t->order.begin(), t->order, it->second.recency);
  return it->second.key;
}

void NostrPeerKeys::set_holds_session(const std::string& user_id, bool holds) {
  auto t = base::lock_or_recover(table_);
  if (holds)
    t->session_peers.insert(user_id);
  else
    t->session_peers.erase(user_id);
}

std::size_t NostrPeerKeys::size() const { return base::lock_or_recover(table_)->by_user.size(); }

std::vector<std::string> NostrPeerKeys::user_ids() const {
  auto t = base::lock_or_recover(table_);
  std::vector<std::string> out;
  out.reserve(t->by_user.size());
  for (const auto& [user, entry] : t->by_user) out.push_back(user);
  return out;
}

}  // namespace kestrane::transport
