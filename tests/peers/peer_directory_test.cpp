/*
 * Checks two tables kept per peer and bounded by a cap. One decides whether a security warning
 * should be raised again, the other remembers for a limited time whether a peer could be reached
 * over a given carrier. Each is filled to its cap to see which peer has to go. The reachability
 * calls take the time as a nanosecond argument, so a test sets a record's age by arithmetic.
 */
#include <gtest/gtest.h>

#include "peers/peer_directory.h"

namespace kestrane::peers {
namespace {

constexpr std::uint8_t kSignatureInvalid = 2;
constexpr std::uint8_t kStaleFrame = 14;
constexpr std::uint8_t kPlaintextSend = 5;

// A true result means that the warning is to be raised, false that it repeats one already raised.
// The memory is kept by peer and kind, so a second once-only kind for "p" still counts as new.
TEST(SecurityWarningTable, OnceOnlyKindsArePerPeerAndAFullTableDropsItsOldestPeer) {
  PeerDirectory table("self");
  EXPECT_TRUE(table.note_security_warning("p", kSignatureInvalid));
  EXPECT_FALSE(table.note_security_warning("p", kSignatureInvalid));
  EXPECT_TRUE(table.note_security_warning("p", kStaleFrame));
  // Kinds with no once-only rule are never suppressed here.
  EXPECT_TRUE(table.note_security_warning("p", kPlaintextSend));
  EXPECT_TRUE(table.note_security_warning("p", kPlaintextSend));

  // Starts at 1 because "p" already holds a place, so the table ends exactly at its cap.
  for (int i = 1; i < static_cast<int>(kSecurityWarnedPeerCap); ++i)
    EXPECT_TRUE(table.note_security_warning("peer" + std::to_string(i), kSignatureInvalid));
  ASSERT_EQ(table.security_warned_peers(), kSecurityWarnedPeerCap);
  // A new peer at capacity evicts only the oldest ("p"), never everyone.
  EXPECT_TRUE(table.note_security_warning("newcomer", kSignatureInvalid));
  EXPECT_EQ(table.security_warned_peers(), kSecurityWarnedPeerCap);
  EXPECT_FALSE(table.note_security_warning("peer1", kSignatureInvalid));
  EXPECT_FALSE(table.note_security_warning("peer999", kSignatureInvalid));
  // True again because "p" was forgotten when it was evicted. This comes last, since taking it
  // back into a full table pushes out another peer.
  EXPECT_TRUE(table.note_security_warning("p", kSignatureInvalid));
}

constexpr std::uint64_t kSecondNs = 1'000'000'000ull;

TEST(PeerDirectoryReachability, ARecordSpeaksWhileFreshAndOnlyForItsCarrier) {
  struct Case {
    const char* what;
    bool from_presence;
    std::uint64_t age_secs;
    bool speaks;
  };
  // Both limits are exclusive, 600 s for a verdict and 300 s for a presence report. A verdict
  // recorded at 10 s is still given at 609 s and is gone at 610 s.
  const Case cases[] = {
      {"a verdict just made", false, 0, true},
      {"a verdict at 599 s", false, 599, true},
      {"a verdict at 600 s", false, 600, false},
      {"a presence report at 299 s", true, 299, true},
      {"a presence report at 300 s", true, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeerDirectory directory("self");
    directory.note_reachability("alice", TransportType::Internet, false, c.from_presence, 10 * kSecondNs);
    const auto r = directory.fresh_reachability("alice", TransportType::Internet, (10 + c.age_secs) * kSecondNs);
    EXPECT_EQ(r.has_value(), c.speaks);
    if (r) {
      // Having a record and being present are separate facts: this fresh record says that the peer
      // is not there.
      EXPECT_FALSE(r->present);
    }
    // Asked at the very moment of recording, so age cannot be the cause; the record is for another
    // carrier.
    EXPECT_FALSE(directory.fresh_reachability("alice", TransportType::Ble, 10 * kSecondNs));
  }
}

TEST(PeerDirectoryReachability, ANewPeerAtTheCapDropsStalePeersFirstThenTheOldest) {
  PeerReachability r;
  const std::uint64_t t0 = 1'000 * kSecondNs;
  // One stale peer (a verdict 700 s old by the time the table fills) and the rest fresh.
  r.insert_bounded("stale", TransportType::Internet, true, false, t0);
  const std::uint64_t now = t0 + 700 * kSecondNs;
  // Each peer is recorded one nanosecond after the last, which makes p1 the oldest of the fresh
  // ones.
  for (std::size_t i = 1; i < kReachabilityPeerCap; ++i)
    r.insert_bounded("p" + std::to_string(i), TransportType::Internet, true, false, now + i);
  ASSERT_EQ(r.size(), kReachabilityPeerCap);
  r.insert_bounded("newcomer", TransportType::Internet, true, false, now + kReachabilityPeerCap);
  EXPECT_EQ(r.size(), kReachabilityPeerCap);
  // Still here, since the stale peer, 700 s old against a limit of 600 s, made room for the
  // newcomer.
  EXPECT_TRUE(r.fresh_record("p1", TransportType::Internet, now + kReachabilityPeerCap));
  // With none stale, the peer recorded longest ago goes.
  r.insert_bounded("second newcomer", TransportType::Internet, true, false, now + kReachabilityPeerCap + 1);
  EXPECT_EQ(r.size(), kReachabilityPeerCap);
  EXPECT_FALSE(r.fresh_record("p1", TransportType::Internet, now + kReachabilityPeerCap + 1));
  EXPECT_TRUE(r.fresh_record("p2", TransportType::Internet, now + kReachabilityPeerCap + 1));
  // A known peer's new word replaces its record of that carrier, without eviction.
  r.insert_bounded("p2", TransportType::Internet, false, false, now + kReachabilityPeerCap + 2);
  EXPECT_EQ(r.size(), kReachabilityPeerCap);
  EXPECT_FALSE(r.fresh_record("p2", TransportType::Internet, now + kReachabilityPeerCap + 2)->present);
}

}  // namespace
}  // namespace kestrane::peers
