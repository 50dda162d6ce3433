// What peers announced in their key packages: a bounded table that keeps a
// session peer's announcement whoever else announces.

#include "session/peer_capability_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kestrane::session {
namespace {

PeerAnnouncement announces_signing() {
  PeerAnnouncement said;
  said.ctrl_v2 = said.signs_acks = true;
  return said;
}

std::string table_stranger(int n) { return "stranger" + std::to_string(n); }

// A full table makes room by dropping the entry written longest ago, but
// not one whose peer holds a session: that one is set apart, and stays
// however many others come, until its session goes.
TEST(PeerCapabilityTable, ASessionPeersAnnouncementOutlastsAnyFloodOfOthers) {
  std::set<std::string> sessions = {"bob"};
  int asked = 0;
  const PeerCapabilityTable::HoldsSession holds = [&](std::string_view peer) {
    ++asked;
    return sessions.contains(std::string(peer));
  };
  PeerCapabilityTable table(3);
  table.put("bob", announces_signing(), holds);
  table.put("carol", announces_signing(), holds);
  for (int n = 0; n < 1'000; ++n) table.put(table_stranger(n), announces_signing(), holds);
  ASSERT_NE(table.find("bob"), nullptr);
  EXPECT_TRUE(table.find("bob")->signs_acks);
  EXPECT_EQ(table.find("carol"), nullptr) << "a peer without a session goes with the rest";
  EXPECT_EQ(table.find(table_stranger(996)), nullptr);
  EXPECT_NE(table.find(table_stranger(999)), nullptr);
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.session_peers(), 1u);
  EXPECT_EQ(asked, 999) << "one question for each entry that made room";

  // Its own key package still speaks for it, and may say nothing at all.
  PeerAnnouncement unsigned_acks = announces_signing();
  unsigned_acks.signs_acks = false;
  table.put("bob", unsigned_acks, holds);
  EXPECT_FALSE(table.find("bob")->signs_acks);
  EXPECT_EQ(table.session_peers(), 1u);
  table.put("bob", PeerAnnouncement{}, holds);
  EXPECT_EQ(table.find("bob"), nullptr);
  EXPECT_EQ(table.session_peers(), 0u);
}

// Once its session goes the entry is one like the others' again, the
// newest, and goes when its turn comes.
TEST(PeerCapabilityTable, AnEntryIsBoundedAgainOnceItsSessionGoes) {
  std::set<std::string> sessions = {"bob"};
  const PeerCapabilityTable::HoldsSession holds = [&](std::string_view peer) {
    return sessions.contains(std::string(peer));
  };
  PeerCapabilityTable table(2);
  table.put_session_peer("bob", announces_signing());
  table.put("carol", announces_signing(), holds);
  table.put("dave", announces_signing(), holds);
  EXPECT_EQ(table.size(), 3u);

  sessions.clear();
  table.session_ended("bob", holds);
  EXPECT_EQ(table.session_peers(), 0u);
  EXPECT_NE(table.find("bob"), nullptr) << "what it said still holds";
  EXPECT_EQ(table.find("carol"), nullptr) << "it took the place of the oldest";
  table.put(table_stranger(1), announces_signing(), holds);
  table.put(table_stranger(2), announces_signing(), holds);
  EXPECT_EQ(table.find("bob"), nullptr);
  EXPECT_EQ(table.size(), 2u);
  table.session_ended("nobody", holds);
  EXPECT_EQ(table.size(), 2u);

  // Erasing forgets it in either part, and a copy is a table of its own.
  table.put_session_peer("erin", announces_signing());
  const PeerCapabilityTable copy = table;
  table.erase("erin");
  table.erase(table_stranger(2));
  EXPECT_EQ(table.find("erin"), nullptr);
  EXPECT_EQ(table.find(table_stranger(2)), nullptr);
  EXPECT_NE(copy.find("erin"), nullptr);
  EXPECT_NE(copy.find(table_stranger(2)), nullptr);
}

}  // namespace
}  // namespace kestrane::session
