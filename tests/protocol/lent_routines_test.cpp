/*
 * Calls free helper functions directly, with no core behind them, and compares what they return.
 * The batch owner claims are the exception: they sit in one shared list behind a lock, so the test
 * that uses it fills the list first and empties it at the end, leaving nothing for a later test.
 */
#include "protocol/lent_routines.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace kestrane::protocol {
namespace {

TEST(LentRoutines, AckEvictedEvent) {
  const core::MessageId id = core::parse_message_id("0190a0b0-1111-7000-8000-00000000000a").value();
  ProtocolEvent e = ack_evicted_event(id, priority_display_name(core::MessagePriority::High), "capacity");
  const auto* ev = e.get<event::AckEvicted>();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->message_id, "0190a0b0-1111-7000-8000-00000000000a");
  EXPECT_EQ(ev->priority, "High");
  EXPECT_EQ(ev->reason, "capacity");
  EXPECT_EQ(priority_display_name(core::MessagePriority::Low), "Low");
  EXPECT_EQ(priority_display_name(core::MessagePriority::Critical), "Critical");
}

TEST(LentRoutines, UnknownRichMembers) {
  const std::unordered_set<std::string> none;
  const std::vector<std::string> only_me = {"me"};
  EXPECT_TRUE(unknown_rich_members(only_me, "me", none, none).empty());
  const std::vector<std::string> members = {"me", "a", "b", "a", "c", "d"};
  EXPECT_EQ(unknown_rich_members(members, "me", none, none), (std::vector<std::string>{"a", "b", "a", "c", "d"}));
  // Own id and the ids in either set drop out, while order and repeats stay: of me, a, b, a, c, d,
  // with b and d known, a, a, c remain.
  EXPECT_EQ(unknown_rich_members(members, "me", {"b"}, {"d"}), (std::vector<std::string>{"a", "a", "c"}));
}

TEST(LentRoutines, UsernameClaimFromEntry) {
  UsernameClaimEntry entry;
  entry.address.fill(0x11);
  // These bytes encode to both + and /, which shows that the standard Base64 alphabet is used and
  // not the URL one.
  entry.public_key = {0xfb, 0xff, 0x01};
  // A time before the epoch is carried over unchanged, neither clamped nor refused.
  entry.issued_at_ms = -5;
  const UsernameClaim c = username_claim_from_entry(entry);
  EXPECT_EQ(c.address, core::encode_address(entry.address));
  EXPECT_EQ(c.address.size(), core::kAddressTextSize);
  EXPECT_EQ(c.public_key, "+/8B");
  EXPECT_EQ(c.issued_at_ms, -5);
}

TEST(LentRoutines, DroppingABatchStoreReleasesItsClaimOnce) {
  // The same owner is listed twice, so the release below has to remove both entries and leave the
  // other owner alone.
  const BatchOwnerId mine = {1}, other = {2};
  *claimed_batch_owners().lock() = {mine, other, mine};
  // A store whose flag is zero holds no claim, so its release must not touch entries that carry
  // the same id.
  std::atomic<std::uint8_t> never_claimed{0};
  release_batch_owner_claim(never_claimed, mine);
  EXPECT_EQ(claimed_batch_owners().lock()->size(), 3u);

  std::atomic<std::uint8_t> claimed{1};
  release_batch_owner_claim(claimed, mine);
  EXPECT_EQ(*claimed_batch_owners().lock(), std::vector<BatchOwnerId>{other});
  EXPECT_EQ(claimed.load(), 0);
  claimed_batch_owners().lock()->push_back(mine);
  release_batch_owner_claim(claimed, mine);  // the flag is clear: nothing more happens
  EXPECT_EQ(claimed_batch_owners().lock()->size(), 2u);
  claimed_batch_owners().lock()->clear();
}

}  // namespace
}  // namespace kestrane::protocol
