// What the peers of a space are known to hold, as the trimming of stored
// history reads it: only a version every peer is known to hold, and none
// while one is unknown or ahead of this replica.
#include "data_sync/peer_holdings.h"

#include <gtest/gtest.h>

namespace kestrane::data_sync {
namespace {

vorn::VersionVector holdings_vv(std::initializer_list<std::pair<vorn::PeerID, vorn::Counter>> entries) {
  vorn::VersionVector v;
  for (const auto& [peer, counter] : entries) v.set(peer, counter);
  return v;
}

TEST(PeerHoldings, TheAgreedVersionIsWhatEveryPeerIsKnownToHold) {
  PeerHoldings h;
  const vorn::VersionVector ours = holdings_vv({{1, 10}, {2, 5}});
  const std::vector<std::string> both = {"bob", "carol"};
  EXPECT_FALSE(h.agreed("g", "d", both, ours));  // nobody has said

  h.note_offer("g", "bob", {{"d", holdings_vv({{1, 8}, {2, 5}})}}, true);
  EXPECT_FALSE(h.agreed("g", "d", both, ours));  // Carol has not
  h.note_held("g", "carol", "d", holdings_vv({{1, 9}, {2, 2}}));
  EXPECT_EQ(*h.agreed("g", "d", both, ours), holdings_vv({{1, 8}, {2, 2}}));
  EXPECT_FALSE(h.agreed("g", "other", both, ours));

  // A change Carol sent adds to what she holds; a peer's next offer
  // replaces what it said before.
  h.note_held("g", "carol", "d", holdings_vv({{1, 10}}));
  h.note_offer("g", "bob", {{"d", holdings_vv({{1, 10}, {2, 5}})}}, false);
  EXPECT_EQ(*h.agreed("g", "d", both, ours), holdings_vv({{1, 10}, {2, 2}}));

  // A peer ahead of this replica may have built on anything here.
  EXPECT_FALSE(h.agreed("g", "d", both, holdings_vv({{1, 9}, {2, 5}})));

  // Holding nothing, or a full offer that leaves the document out, is not
  // knowing: the peer may get it from another member yet.
  h.note_offer("g", "bob", {{"d", holdings_vv({})}}, false);
  EXPECT_FALSE(h.agreed("g", "d", both, ours));
  h.note_offer("g", "bob", {{"d", ours}}, false);
  ASSERT_TRUE(h.agreed("g", "d", both, ours));
  h.note_offer("g", "bob", {}, true);
  EXPECT_FALSE(h.agreed("g", "d", both, ours));

  // A peer that went away is forgotten; a space of no other peer agrees at once.
  h.note_offer("g", "bob", {{"d", ours}}, true);
  h.forget_peer("carol");
  EXPECT_FALSE(h.agreed("g", "d", both, ours));
  EXPECT_EQ(*h.agreed("g", "d", {}, ours), ours);
  h.clear();
  EXPECT_FALSE(h.agreed("g", "d", {"bob"}, ours));
}

}  // namespace
}  // namespace kestrane::data_sync
