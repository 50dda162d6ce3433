#pragma once

// What each peer of a space is known to hold of its documents, from the
// version offers it sent and the changes it sent that applied whole: the
// data layer trims a document's stored history only up to a version every
// peer of the space is known to hold, so no peer's later change needs what
// was cut (a peer's change builds on all it held when it made it).
//
// A peer's offer names its version of each document it lists; a version is
// a lower bound, since a peer's holding only grows. A peer not known to
// hold a document (never said, said it holds nothing, or its last full
// offer left the document out) keeps the history whole: it may yet get the
// document from another member and build on an old version of it. Memory
// only: after a restart nothing is known until the peers offer again. The
// caller notes only documents this device holds, so the table stays within
// the documents times the peers of their spaces.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/version/version_vector.h"

namespace kestrane::data_sync {

class PeerHoldings {
 public:
  // A peer's offer of a space: the versions it lists (decoded), and whether
  // it lists everything the peer holds there.
  void note_offer(const std::string& space, const std::string& peer,
                  const std::map<std::string, vorn::VersionVector>& docs, bool full);
  // The peer holds at least `version` of the document (a change it sent).
  void note_held(const std::string& space, const std::string& peer, const std::string& doc,
                 const vorn::VersionVector& version);
  void forget_peer(const std::string& peer);
  void clear();

  // The version every member of `audience` is known to hold of the
  // document, each one's holding included in `ours`. None when some
  // member's holding is unknown or holds what this replica lacks.
  std::optional<vorn::VersionVector> agreed(const std::string& space, const std::string& doc,
                                            const std::vector<std::string>& audience,
                                            const vorn::VersionVector& ours) const;

 private:
  using Key = std::pair<std::string, std::string>;  // (space, peer)
  std::map<Key, std::map<std::string, vorn::VersionVector>> held_;
};

}  // namespace kestrane::data_sync
