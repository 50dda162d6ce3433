#pragma once

// Which peers announced which data versions (1 to 7), as their key packages
// and stored capability records said. Each set holds at most 1,000 peers:
// a new peer arriving at a full set empties it first; when that set is the
// one of version 1 the whole data-layer peer state goes (reset()), as if
// every data peer had gone, and the peer is added after it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "base/bytes.h"

namespace kestrane::data_sync {

inline constexpr std::size_t kDataPeerSetCap = 1000;

class PeerDataVersions {
 public:
  // The peer's announced versions, the whole list counting. Returns true
  // when the version-1 set overflowed and the data-layer state was reset.
  bool note(const std::string& peer, base::ByteView versions);
  // The peer is forgotten in every set.
  void forget(const std::string& peer);
  void reset();
  bool announces(const std::string& peer, std::uint8_t version) const;

 private:
  static void add_bounded(std::unordered_set<std::string>& set, const std::string& peer);
  std::array<std::unordered_set<std::string>, 7> sets_;
};

}  // namespace kestrane::data_sync
