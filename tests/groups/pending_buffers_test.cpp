/*
 * Checks the limits of the two buffers that hold group commits and group messages for later. Both
 * keep a queue per group and bound the length of a queue, the number of groups, the entries
 * overall and the total bytes. Buffering returns the ids evicted to make room, or no value when
 * the entry itself is refused, so an empty list means success. Expiry works by age, and for
 * commits it also names the groups that lost one already retried.
 */
#include <gtest/gtest.h>

#include <string>

#include "groups/pending_commits.h"
#include "groups/pending_group_messages.h"

namespace kestrane::groups {
namespace {

// The payload length can be set because the byte budget counts it; the default of 10 keeps the
// other tests far below that budget.
PendingCommit buffered_commit(std::string id, MonoNs at, std::size_t bytes = 10) {
  return PendingCommit{"alice", std::move(id), std::string(bytes, 'c'), at, 0};
}

PendingGroupMessage buffered_message(std::string id, MonoNs at, std::size_t bytes = 10) {
  PendingGroupMessage m;
  m.sender = "alice";
  m.message_id = std::move(id);
  m.ciphertext = std::string(bytes, 'm');
  m.buffered_at = at;
  return m;
}

using Ids = std::vector<std::string>;

// A group's queue holds 8 commits or 16 messages. One more drops that group's own front entry, so
// the length stays at the limit.
TEST(PendingBuffers, FullGroupQueueDropsItsOldest) {
  PendingCommits commits;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(commits.buffer("g", buffered_commit("c" + std::to_string(i), i)), Ids{});
  EXPECT_EQ(commits.buffer("g", buffered_commit("c8", 8)), Ids{"c0"});
  EXPECT_EQ(commits.queues().queue("g")->size(), 8u);
  EXPECT_EQ(commits.queues().queue("g")->front().message_id, "c1");

  PendingGroupMessages messages;
  for (int i = 0; i < 16; ++i) ASSERT_EQ(messages.buffer("g", buffered_message("m" + std::to_string(i), i)), Ids{});
  EXPECT_EQ(messages.buffer("g", buffered_message("m16", 16)), Ids{"m0"});
  EXPECT_EQ(messages.queues().queue("g")->size(), 16u);
}

TEST(PendingBuffers, GroupCapacityEvictsTheLargestQueueWhole) {
  PendingCommits commits;
  // 16 groups of one entry; g03 and g07 hold two, g07's front is older.
  for (int g = 0; g < 16; ++g) {
    std::string group = "g" + std::string(g < 10 ? "0" : "") + std::to_string(g);
    MonoNs at = g == 7 ? 1 : 100 + static_cast<MonoNs>(g);
    // True for an accepted entry even if something was evicted; the exact evictions are compared
    // further down.
    ASSERT_TRUE(commits.buffer(group, buffered_commit(group + "a", at)));
    if (g == 3 || g == 7) {
      ASSERT_TRUE(commits.buffer(group, buffered_commit(group + "b", 500)));
    }
  }
  EXPECT_EQ(commits.buffer("g03", buffered_commit("g03c", 600)), Ids{});  // a known group evicts nothing
  // g03 now holds three: it is the largest.
  EXPECT_EQ(commits.buffer("new", buffered_commit("n", 700)), (Ids{"g03a", "g03b", "g03c"}));
  // Three entries of g03 went to admit one new group, so the group count is back at 16 although
  // the entry count fell.
  EXPECT_EQ(commits.queues().group_count(), 16u);
  // g07, with two entries, is now the largest.
  EXPECT_EQ(commits.buffer("new2", buffered_commit("n2", 800)), (Ids{"g07a", "g07b"}));

  PendingGroupMessages messages;
  // Times run backwards, from 50 for m0 down to 19 for m31, so the group added last has the oldest
  // entry and insertion order can't pass for age.
  for (int g = 0; g < 32; ++g) ASSERT_TRUE(messages.buffer("m" + std::to_string(g), buffered_message("x" + std::to_string(g), 50 - static_cast<MonoNs>(g))));
  // Equal lengths: the earliest front entry (m31, at 19) is evicted.
  EXPECT_EQ(messages.buffer("other", buffered_message("y", 60)), Ids{"x31"});
}

// Eight full queues of 8 make 64 entries while the groups stay below their own cap of 16, so only
// the entry cap acts. It takes a single entry rather than a whole queue; with equal lengths the
// oldest front, 0-0, goes.
TEST(PendingBuffers, EntryCapEvictsOneFrontEntryOfTheLargestQueue) {
  PendingCommits commits;
  MonoNs at = 0;
  for (int g = 0; g < 8; ++g)
    for (int i = 0; i < 8; ++i)
      ASSERT_TRUE(commits.buffer("g" + std::to_string(g), buffered_commit(std::to_string(g) + "-" + std::to_string(i), at++)));
  ASSERT_EQ(commits.queues().entry_count(), 64u);
  EXPECT_EQ(commits.buffer("fresh", buffered_commit("late", at++)), Ids{"0-0"});
  EXPECT_EQ(commits.queues().entry_count(), 64u);

  PendingGroupMessages messages;
  for (int g = 0; g < 16; ++g)
    for (int i = 0; i < 16; ++i)
      ASSERT_TRUE(messages.buffer("g" + std::to_string(g), buffered_message(std::to_string(g) + "-" + std::to_string(i), at++)));
  // The same for messages: 16 queues of 16 make 256, and a seventeenth group is still below the
  // cap of 32.
  EXPECT_EQ(messages.buffer("fresh", buffered_message("late", at++)), Ids{"0-0"});
  EXPECT_EQ(messages.queues().entry_count(), 256u);
}

TEST(PendingBuffers, ByteBudgetAtItsExactEdge) {
  const struct {
    std::size_t budget;
    bool commit;
  } cases[] = {{PendingCommits::kLimits.max_bytes, true}, {PendingGroupMessages::kLimits.max_bytes, false}};
  for (const auto& c : cases) {
    PendingCommits commits;
    PendingGroupMessages messages;
    // Both buffers return the same type, so one lambda can drive either and the same steps run
    // against each budget.
    auto buffer = [&](const std::string& group, std::string id, MonoNs at, std::size_t bytes) {
      return c.commit ? commits.buffer(group, buffered_commit(std::move(id), at, bytes))
                      : messages.buffer(group, buffered_message(std::move(id), at, bytes));
    };
    // Two small entries of 100 bytes wait here. The oversized one must leave both alone, as the
    // last step shows by evicting them. Dropping a1 alone would still leave the total 100 bytes
    // over the budget, so b1 has to go too.
    ASSERT_TRUE(buffer("a", "a1", 1, 100));
    ASSERT_TRUE(buffer("b", "b1", 2, 100));
    // One byte over: refused outright, nothing evicted, nothing to take back.
    EXPECT_EQ(buffer("c", "big", 3, c.budget + 1), std::nullopt) << c.budget;
    // Exactly the budget: everything else goes to make room.
    EXPECT_EQ(buffer("c", "edge", 4, c.budget), (Ids{"a1", "b1"})) << c.budget;
  }
}

// An entry expires at exactly 300 seconds, so one buffered at 0 goes and one buffered at 1 ns
// stays. Group g lost two retried commits but is named once; k lost one that was never retried and
// is not named.
TEST(PendingBuffers, SweepExpiryNamesGroupsThatLostARetriedCommit) {
  const MonoNs s = kNsPerSecond;
  PendingCommits commits;
  auto retried = buffered_commit("r1", 0);
  retried.retry_count = 1;
  auto retried2 = buffered_commit("r2", 0);
  retried2.retry_count = 3;
  ASSERT_TRUE(commits.buffer("g", retried));
  ASSERT_TRUE(commits.buffer("g", retried2));
  ASSERT_TRUE(commits.buffer("h", buffered_commit("fresh", 1)));
  ASSERT_TRUE(commits.buffer("k", buffered_commit("never-retried", 0)));
  auto result = commits.expire(300 * s);
  EXPECT_EQ(result.expired_ids, (Ids{"r1", "r2", "never-retried"}));
  EXPECT_EQ(result.fork_candidates, Ids{"g"});
  EXPECT_EQ(commits.queues().group_count(), 1u);  // only h, which is 299.99… s old

  PendingGroupMessages messages;
  ASSERT_TRUE(messages.buffer("g", buffered_message("old", 0)));
  ASSERT_TRUE(messages.buffer("g", buffered_message("young", 1)));
  // Expiry works entry by entry, not by whole queue: the younger message stays and becomes the
  // front.
  EXPECT_EQ(messages.expire(300 * s), Ids{"old"});
  EXPECT_EQ(messages.queues().queue("g")->front().message_id, "young");
}

}  // namespace
}  // namespace kestrane::groups
