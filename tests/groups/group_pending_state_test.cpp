/*
 * Checks how buffered commits and messages, the window of handled ids and the fork records affect
 * one another as time passes. The tests mark an id as handled and then buffer its entry; when that
 * entry is evicted or expires, the id leaves the window and goes to the forget port, so a later
 * copy can be accepted. A commit that expires after being retried also raises a fork for its
 * group, unless one is already recorded. Time moves only when a test advances the fake clock, so
 * ages at the limits are exact.
 */
#include "groups/group_pending_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fake_env.h"
#include "base/log.h"

namespace kestrane::groups {
namespace {

constexpr const char* kIdA = "6f1c1f4e-8a4a-4c39-9a2d-9f3f0b8f1a11";
constexpr const char* kIdB = "7f1c1f4e-8a4a-4c39-9a2d-9f3f0b8f1a12";

// The group pending state over fake time, with recording ports.
class GroupPendingStateTest : public ::testing::Test {
 protected:
  GroupPendingStateTest()
      : state_(env_, GroupPendingPorts{
                         [this](const core::MessageId& id) {
                           forgotten_.push_back(id.to_string());
                           return true;
                         },
                         [this](const std::string&) { return local_epoch_; },
                         [this](const std::string& group, std::optional<std::uint64_t> epoch) {
                           forks_raised_.emplace_back(group, epoch);
                         }}) {}

  // Stamps the entry with the current fake time, so its age is whatever the test advances
  // afterwards. A nonzero retries value stands for earlier failed attempts without running them.
  PendingCommit commit_entry(const std::string& id, std::uint32_t retries = 0) {
    return PendingCommit{"alice", id, "{}", env_.monotonic_ns(), retries};
  }

  // Members are initialised in declaration order, so env_ has to stay above state_, which is
  // constructed from it.
  base::FakeEnv env_;
  // The epoch port reads this on every call, so a test can change it after state_ has been built.
  std::optional<std::uint64_t> local_epoch_ = 4;
  std::vector<std::string> forgotten_;
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> forks_raised_;
  GroupPendingState state_;
};

TEST_F(GroupPendingStateTest, WindowKeepsIdsForLessThanThreeHundredSeconds) {
  ASSERT_TRUE(state_.mark_handled("early"));
  env_.advance_ns(100'000'000);  // 0.1 s
  ASSERT_TRUE(state_.mark_handled("late"));
  EXPECT_FALSE(state_.mark_handled("late"));
  env_.advance_ns(299'900'000'000);  // early is 300.0 s old, late 299.9 s
  // An id whose age equals the limit is already dropped here, so the comparison must not become a
  // strict "older than".
  state_.sweep_group_pending_state();
  EXPECT_FALSE(state_.handled_group_ids().contains("early"));
  EXPECT_TRUE(state_.handled_group_ids().contains("late"));
}

TEST_F(GroupPendingStateTest, WindowPastItsCapDropsExactlyTheEarliest) {
  for (std::size_t i = 0; i < HandledGroupIds::kMaxIds; ++i) {
    ASSERT_TRUE(state_.mark_handled("id" + std::to_string(i)));
    // Gives every id its own timestamp, which makes id0 the single earliest one and the choice of
    // what to drop unambiguous.
    env_.advance_ns(1000);
  }
  EXPECT_EQ(state_.handled_group_ids().size(), HandledGroupIds::kMaxIds);
  ASSERT_TRUE(state_.mark_handled("one-more"));  // triggers the sweep
  EXPECT_EQ(state_.handled_group_ids().size(), HandledGroupIds::kMaxIds);
  EXPECT_FALSE(state_.handled_group_ids().contains("id0"));
  EXPECT_TRUE(state_.handled_group_ids().contains("id1"));
  EXPECT_TRUE(state_.handled_group_ids().contains("one-more"));
}

TEST_F(GroupPendingStateTest, ForgettingTakesTheIdBackFromWindowAndDeduplicator) {
  ASSERT_TRUE(state_.mark_handled(kIdA));
  ASSERT_TRUE(state_.mark_handled("not-a-uuid"));
  state_.forget_buffered_group_message(kIdA);
  state_.forget_buffered_group_message("not-a-uuid");
  EXPECT_FALSE(state_.handled_group_ids().contains(kIdA));
  EXPECT_FALSE(state_.handled_group_ids().contains("not-a-uuid"));
  EXPECT_EQ(forgotten_, std::vector<std::string>{kIdA});  // the invalid id never reaches the deduplicator
  EXPECT_TRUE(state_.mark_handled(kIdA));                 // a later copy is accepted again
}

TEST_F(GroupPendingStateTest, EvictedEntriesAreForgotten) {
  // Eight entries fill the queue of "g", so the ninth, c8, pushes out the oldest. That one gets a
  // real UUID because forgotten_ records nothing for ids that do not parse.
  for (int i = 0; i < 8; ++i) {
    std::string id = i == 0 ? kIdA : "c" + std::to_string(i);
    state_.mark_handled(id);
    state_.buffer_commit("g", commit_entry(id));
  }
  state_.buffer_commit("g", commit_entry("c8"));
  EXPECT_EQ(forgotten_, std::vector<std::string>{kIdA});
  EXPECT_FALSE(state_.handled_group_ids().contains(kIdA));
}

TEST_F(GroupPendingStateTest, SweepDetectsOneForkPerGroupAndForgetsExpiredEntries) {
  state_.mark_handled(kIdA);
  state_.buffer_commit("g", commit_entry(kIdA, 1));
  // Both commits have been retried and expire in the same sweep, yet the group raises a single
  // fork. "second" is no UUID, so it is missing from forgotten_ below.
  state_.buffer_commit("g", commit_entry("second", 2));
  PendingGroupMessage message;
  message.message_id = kIdB;
  message.ciphertext = "AAAA";
  message.buffered_at = env_.monotonic_ns();
  state_.mark_handled(kIdB);
  state_.buffer_group_message("g", message);
  // At exactly 300 s the sweep already expires entries, whereas expire_pending_commits still
  // retries a commit of that age.
  env_.advance_ms(300'000);
  state_.sweep_group_pending_state();
  ASSERT_EQ(forks_raised_.size(), 1u);
  EXPECT_EQ(forks_raised_[0], (std::pair<std::string, std::optional<std::uint64_t>>{"g", 4}));
  EXPECT_EQ(forgotten_, (std::vector<std::string>{kIdA, kIdB}));  // commits first, then messages
  EXPECT_FALSE(state_.handled_group_ids().contains(kIdB));
  EXPECT_TRUE(state_.pending_commits().queues().empty());
  EXPECT_TRUE(state_.pending_group_messages().queues().empty());
}

TEST_F(GroupPendingStateTest, RetryAppliesInDependencyOrder) {
  state_.buffer_commit("g", commit_entry("older"));
  state_.buffer_commit("g", commit_entry("newer"));
  bool newer_applied = false;
  std::vector<std::string> tried;
  // The first pass tries older, which must wait, then newer, which applies. That progress earns a
  // second pass, where older arrives with a retry count of 1 and applies, and the emptied queue is
  // removed.
  state_.expire_pending_commits("g", [&](const PendingCommit& c) {
    tried.push_back(c.message_id + ":" + std::to_string(c.retry_count));
    if (c.message_id == "newer") {
      newer_applied = true;
      return GroupCommitOutcome::applied("g");
    }
    return newer_applied ? GroupCommitOutcome::applied("g") : GroupCommitOutcome::not_yet("g");
  });
  EXPECT_EQ(tried, (std::vector<std::string>{"older:0", "newer:0", "older:1"}));
  EXPECT_EQ(state_.pending_commits().queues().queue("g"), nullptr);
}

TEST_F(GroupPendingStateTest, RetryStopsAfterAPassThatAppliedNothing) {
  state_.buffer_commit("g", commit_entry("stuck"));
  int calls = 0;
  state_.expire_pending_commits("g", [&](const PendingCommit&) {
    ++calls;
    return GroupCommitOutcome::not_yet("g");
  });
  // A pass without progress has to end the loop, since repeating it would give the same answer
  // forever. The entry stays buffered with its count raised from 0 to 1, which later lets its
  // expiry count as a fork.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(state_.pending_commits().queues().queue("g")->front().retry_count, 1u);
  // A group with nothing buffered: nothing happens, no empty queue is left.
  state_.expire_pending_commits("none", [&](const PendingCommit&) { return GroupCommitOutcome::dropped(); });
  EXPECT_EQ(state_.pending_commits().queues().queue("none"), nullptr);
}

TEST_F(GroupPendingStateTest, RetryExpiryAndForkDetection) {
  // Past 300 s the commit is no longer handed to the handler. It then raises a fork only if it was
  // retried before and the group has no record yet: 301 s with 2 retries gives one fork and no
  // calls, while 0 retries gives neither.
  const struct {
    const char* name;
    std::uint32_t retries;
    MonoNs age_ms;
    bool fork_held_already;
    std::size_t forks_expected;
    int handler_calls;
  } cases[] = {
      {"exactly 300 s is still retried", 2, 300'000, false, 0, 1},
      {"301 s never retried: no fork", 0, 301'000, false, 0, 0},
      {"301 s after retries: one fork", 2, 301'000, false, 1, 0},
      {"fork already recorded", 2, 301'000, true, 0, 0},
  };
  for (const auto& c : cases) {
    // Each case needs its own clock and state, because a fork recorded by one case would suppress
    // the fork expected in another.
    base::FakeEnv env;
    std::size_t forks = 0;
    // The forget port can stay empty because the id "x" used below is not a UUID and so is not
    // passed on to it.
    GroupPendingState state(env, GroupPendingPorts{{}, [](const std::string&) { return std::nullopt; },
                                                   [&](const std::string&, std::optional<std::uint64_t> epoch) {
                                                     EXPECT_FALSE(epoch);
                                                     ++forks;
                                                   }});
    if (c.fork_held_already) state.epoch_forks().record("g", 1, env.monotonic_ns());
    state.buffer_commit("g", PendingCommit{"alice", "x", "{}", env.monotonic_ns(), c.retries});
    env.advance_ms(static_cast<std::int64_t>(c.age_ms));
    int calls = 0;
    state.expire_pending_commits("g", [&](const PendingCommit&) {
      ++calls;
      return GroupCommitOutcome::dropped();
    });
    EXPECT_EQ(forks, c.forks_expected) << c.name;
    EXPECT_EQ(calls, c.handler_calls) << c.name;
  }
}

// Failing to read the epoch costs only the epoch value: the fork is still recorded and raised,
// with an empty epoch, and both the read failure and the fork are logged.
TEST_F(GroupPendingStateTest, UnreadableEpochStillRecordsTheFork) {
  base::log::CaptureSink logs;
  local_epoch_ = std::nullopt;
  state_.detect_epoch_fork("g");
  ASSERT_EQ(forks_raised_.size(), 1u);
  EXPECT_EQ(forks_raised_[0].second, std::nullopt);
  ASSERT_NE(state_.epoch_forks().find("g"), nullptr);
  EXPECT_FALSE(state_.epoch_forks().find("g")->local_epoch);
  EXPECT_EQ(logs.with_message("Could not read local MLS epoch during fork detection — MLS unavailable or group not found").size(), 1u);
  EXPECT_EQ(logs.with_message("Potential epoch fork detected — buffered commits expired without resolution").size(), 1u);
}

TEST(EpochForkRecords, FullTableDropsTheEarliestDetection) {
  EpochForks forks;
  // Detection times fall as i grows, from 1000 for g0 to 969 for g31. The last record inserted is
  // therefore the earliest detected, which shows that eviction goes by time and not by insertion
  // order.
  for (int i = 0; i < 32; ++i) forks.record("g" + std::to_string(i), i, 1000 - static_cast<MonoNs>(i));
  forks.record("new", 7, 2000);
  EXPECT_EQ(forks.size(), 32u);
  EXPECT_FALSE(forks.contains("g31"));  // detected at 969, the earliest
  EXPECT_TRUE(forks.contains("g0"));
  // The table is full again here, holding g0 to g30 and new, with g30 at 970 now the earliest.
  forks.record("g0", 8, 3000);  // replacing a present record still drops the earliest first
  EXPECT_EQ(forks.find("g0")->local_epoch, 8u);
}

}  // namespace
}  // namespace kestrane::groups
