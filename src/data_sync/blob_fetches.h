#pragma once

// The attachment questions in flight, in memory only: the fetches this
// device has put to peers (`BlobFetchTable`, at most 64, keyed by space,
// U+0001, hash) and the requests peers have put to it (`BlobRequestLedger`,
// at most 256, keyed by requester, U+0001, hash). Ids never hold control
// characters, so the text before the first U+0001 is the whole space or
// requester. Every call runs under the handle's inner lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"

namespace kestrane::data_sync {

inline constexpr std::size_t kBlobFetchBound = 64;
inline constexpr std::uint64_t kBlobWindowNs = 30'000'000'000ULL;
inline constexpr std::uint64_t kBlobFetchTimeoutNs = 900'000'000'000ULL;
inline constexpr std::size_t kBlobRequestBound = 256;
inline constexpr std::size_t kBlobRequestBudget = 32;
// Inside a group the bytes travel as chunk frames: at most 32 pieces of
// 32 KiB, so at most 1 MiB.
inline constexpr std::size_t kGroupChunkBytes = 32'768;
inline constexpr std::uint32_t kGroupChunkCount = 32;
inline constexpr std::size_t kGroupAttachmentCeiling = kGroupChunkBytes * kGroupChunkCount;
// Over a one-to-one session the bytes ride the media path. They reach the
// application whole, base64, in one event, so one attachment is at most
// 4 MiB there (about 5.6 MB of event text, which the poll queue's bound
// holds with room to spare).
inline constexpr std::size_t kCarriedAttachmentCeiling = 4'194'304;

inline constexpr std::string_view kUnavailableDeclined = "declined";
inline constexpr std::string_view kUnavailableEvicted = "evicted";
inline constexpr std::string_view kUnavailableTimeout = "timeout";
inline constexpr std::string_view kUnavailablePeerGone = "peer_gone";
inline constexpr std::string_view kUnavailableHashMismatch = "hash_mismatch";
inline constexpr std::string_view kUnavailableTooLarge = "too_large";

std::string blob_fetch_key(std::string_view space, std::string_view hash);

struct BlobAssembly {
  std::uint32_t total = 0;
  std::map<std::uint32_t, base::Bytes> chunks;
};

struct BlobFetch {
  // The group member asked; none over a one-to-one session, where the
  // space's peer answers.
  std::optional<std::string> member;
  std::uint64_t asked_at_ns = 0;
  std::optional<BlobAssembly> assembly;
};

// A fetch taken out of the table that ends without bytes.
struct EndedFetch {
  std::string key;
  std::optional<std::string> member;
  std::string_view reason;
};

class BlobFetchTable {
 public:
  BlobFetch* find(const std::string& key);
  std::optional<BlobFetch> take(const std::string& key);
  // A fetch of the key asked less than 30 s ago.
  bool asked_lately(const std::string& key, std::uint64_t now_ns) const;
  // Room for a key the full table does not hold: the first entry its
  // iteration yields goes, ended as evicted.
  std::optional<EndedFetch> make_room(const std::string& key);
  // Replaces an entry of the same key without ending it.
  void insert(const std::string& key, BlobFetch fetch);
  // The fetches of the peer's one-to-one space and those put to it as a
  // group member, taken out.
  std::vector<EndedFetch> take_peer(const std::string& peer);
  // Every fetch asked (or last answered by a chunk) 900 s ago or more.
  std::vector<EndedFetch> expire(std::uint64_t now_ns);
  std::size_t size() const { return fetches_.size(); }

 private:
  std::unordered_map<std::string, BlobFetch> fetches_;
};

class BlobRequestLedger {
 public:
  enum class Admit : std::uint8_t { Accepted, Repeated, OverBudget };
  // Drops entries 30 s old or more, then refuses a repeat inside its window
  // and a requester with 32 requests in it; a full ledger lets its oldest go.
  Admit admit(const std::string& requester, std::string_view hash, std::uint64_t now_ns);
  // Forgets what the requester asked (it went away).
  void forget(const std::string& requester);
  std::size_t size() const { return requests_.size(); }

 private:
  std::unordered_map<std::string, std::uint64_t> requests_;
};

}  // namespace kestrane::data_sync
