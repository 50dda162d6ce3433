/*
 * Checks how PeerTable remembers which warnings a peer has already caused: a repeat of a once-only
 * kind gets false, and the memory holds at most kSecurityWarnedPeerCap peers, dropping the oldest
 * to admit a new one.
 */
#include <gtest/gtest.h>

#include "protocol/peer_table.h"

namespace kestrane::protocol {
namespace {

constexpr std::uint8_t kSignatureInvalid = 2;
constexpr std::uint8_t kStaleFrame = 14;
constexpr std::uint8_t kPlaintextSend = 5;

TEST(SecurityWarningTable, OnceOnlyKindsArePerPeerAndAFullTableDropsItsOldestPeer) {
  PeerTable table("self");
  EXPECT_TRUE(table.note_security_warning("p", kSignatureInvalid));
  EXPECT_FALSE(table.note_security_warning("p", kSignatureInvalid));
  EXPECT_TRUE(table.note_security_warning("p", kStaleFrame));
  // Kinds with no once-only rule are never suppressed here.
  EXPECT_TRUE(table.note_security_warning("p", kPlaintextSend));
  EXPECT_TRUE(table.note_security_warning("p", kPlaintextSend));

  // Starts at 1 because "p" already holds one place, so the loop ends exactly at the cap.
  for (int i = 1; i < static_cast<int>(kSecurityWarnedPeerCap); ++i)
    EXPECT_TRUE(table.note_security_warning("peer" + std::to_string(i), kSignatureInvalid));
  ASSERT_EQ(table.security_warned_peers(), kSecurityWarnedPeerCap);
  // A new peer at capacity evicts only the oldest ("p"), never everyone.
  EXPECT_TRUE(table.note_security_warning("newcomer", kSignatureInvalid));
  EXPECT_EQ(table.security_warned_peers(), kSecurityWarnedPeerCap);
  EXPECT_FALSE(table.note_security_warning("peer1", kSignatureInvalid));
  // Needs a cap of at least 1000, since the loop's last peer is number cap minus 1.
  EXPECT_FALSE(table.note_security_warning("peer999", kSignatureInvalid));
  EXPECT_TRUE(table.note_security_warning("p", kSignatureInvalid));
}

}  // namespace
}  // namespace kestrane::protocol
